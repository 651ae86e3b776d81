"""cloudmgr-store as an operator uses it: help and version, exit statuses,
the checks of its arguments, sizes with units, --json, verify, and the
manual page and bash completion staged beside it."""

import fcntl
import hashlib
import json
import os
import re
import sqlite3
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from e2esupport import (REPO, STAGE, STORE_TOOL, Session, Store, make_store,
                        pattern, write)

VERSION = (REPO / "VERSION").read_text().strip()
COMMANDS = ["init", "add-token", "revoke-token", "set-link", "set-email",
            "set-quota", "set-expires", "show", "ls", "du", "config", "verify", "gc",
            "backup", "remote", "help"]
REMOTE_COMMANDS = ["migrate", "set-storage", "create-store", "add-member",
                   "new-token", "revoke", "set-email", "set-quota", "set-expires",
                   "set-link", "gc", "verify", "move-local", "check", "ls", "du"]


def tool(*args):
    return subprocess.run([str(STORE_TOOL)] + [str(a) for a in args],
                          capture_output=True, text=True)


def ok(*args):
    done = tool(*args)
    assert done.returncode == 0, (args, done.stderr)
    return done.stdout


def show(store):
    return json.loads(ok("--root", store.root, "show", "--json"))


# --- help, version ---------------------------------------------------------

@pytest.mark.parametrize("args, usage", [
    (["--help"], "Usage: cloudmgr-store [OPTIONS] COMMAND"),
    (["-h"], "Usage: cloudmgr-store [OPTIONS] COMMAND"),
    (["help"], "Usage: cloudmgr-store [OPTIONS] COMMAND"),
    (["init", "--help"], "Usage: cloudmgr-store init [OPTIONS]"),
    (["help", "init"], "Usage: cloudmgr-store init [OPTIONS]"),
    (["set-link", "--help"], "Usage: cloudmgr-store set-link [OPTIONS] TYPE TEXT"),
    # Help comes first, even before a value that would be refused.
    (["set-link", "9", "--help"], "Usage: cloudmgr-store set-link"),
    (["remote", "--help"], "Usage: cloudmgr-store remote [OPTIONS] COMMAND"),
    (["help", "remote"], "Usage: cloudmgr-store remote [OPTIONS] COMMAND"),
    (["remote", "set-link", "--help"],
     "Usage: cloudmgr-store remote set-link [OPTIONS] ID TYPE TEXT"),
    (["help", "remote", "set-link"],
     "Usage: cloudmgr-store remote set-link [OPTIONS] ID TYPE TEXT"),
    (["remote", "verify", "x", "--help"], "Usage: cloudmgr-store remote verify"),
])
def test_help_on_stdout(args, usage):
    done = tool(*args)
    assert (done.returncode, done.stderr) == (0, "")
    assert usage in done.stdout


def test_help_lists_every_command():
    text = ok("--help")
    listed = re.findall(r"^  ([a-z-]+) ", text.split("Commands:")[1].split("\n\n")[0], re.M)
    assert listed == COMMANDS
    text = ok("remote", "--help")
    listed = re.findall(r"^  ([a-z-]+) ", text.split("Commands:")[1].split("\n\n")[0], re.M)
    assert listed == REMOTE_COMMANDS


def test_version():
    done = tool("--version")
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "cloudmgr-store %s\n" % VERSION, "")


# --- usage errors ----------------------------------------------------------

TOO_BIG = str(1 << 64)

# (arguments, the one line on stderr); each runs against a store named by
# CLOUDMGR_ROOT, so that a command that slipped through would change it.
USAGE_ERRORS = [
    ([], "cloudmgr-store: a command is required (see cloudmgr-store --help)"),
    (["frobnicate"], "cloudmgr-store: unknown command 'frobnicate'"),
    (["--bogus"], "cloudmgr-store: unknown option '--bogus'"),
    (["init", "--bogus"], "cloudmgr-store init: unknown option '--bogus'"),
    (["show", "extra"], "cloudmgr-store show: unexpected argument 'extra'"),
    (["help", "nope"], "cloudmgr-store help: COMMAND: unknown command 'nope'"),
    # An empty --root is refused, not replaced by CLOUDMGR_ROOT.
    (["--root", "", "set-email", "x"],
     "cloudmgr-store set-email: --root: must not be empty"),
    (["set-email", "x", "--root="],
     "cloudmgr-store set-email: --root: must not be empty"),
    (["--root"], "cloudmgr-store: --root needs a value"),
    (["set-link", "8", "x"],
     "cloudmgr-store set-link: TYPE: not a link type: '8' (0-7 or a name)"),
    (["set-link", "9", "x"],
     "cloudmgr-store set-link: TYPE: not a link type: '9' (0-7 or a name)"),
    (["set-link", "100", "x"],
     "cloudmgr-store set-link: TYPE: not a link type: '100' (0-7 or a name)"),
    (["set-link", "-1", "x"],
     "cloudmgr-store set-link: TYPE: not a link type: '-1' (0-7 or a name)"),
    (["set-link", "Account", "x"],
     "cloudmgr-store set-link: TYPE: not a link type: 'Account' (0-7 or a name)"),
    (["set-link", "account"], "cloudmgr-store set-link: TEXT is required"),
    (["set-quota", "10X"], "cloudmgr-store set-quota: SIZE: not a size: '10X' "
     "(digits with an optional K, M, G or T)"),
    (["set-quota", "-5"], "cloudmgr-store set-quota: SIZE: not a size: '-5' "
     "(digits with an optional K, M, G or T)"),
    (["set-quota", "1.5G"], "cloudmgr-store set-quota: SIZE: not a size: "
     "'1.5G' (digits with an optional K, M, G or T)"),
    (["set-quota", TOO_BIG], "cloudmgr-store set-quota: SIZE: too large: "
     "'%s' (at most 18446744073709551615 bytes)" % TOO_BIG),
    (["set-quota", "17179869184G"], "cloudmgr-store set-quota: SIZE: too "
     "large: '17179869184G' (at most 18446744073709551615 bytes)"),
    (["set-quota", "99999999999999999999X"], "cloudmgr-store set-quota: SIZE: "
     "not a size: '99999999999999999999X' (digits with an optional K, M, G or T)"),
    (["set-quota"], "cloudmgr-store set-quota: SIZE is required"),
    (["set-expires", "4294967296"], "cloudmgr-store set-expires: EPOCH|never: "
     "not a time: '4294967296' (seconds since 1970 up to 4294967295, or never)"),
    (["set-expires", "soon"], "cloudmgr-store set-expires: EPOCH|never: "
     "not a time: 'soon' (seconds since 1970 up to 4294967295, or never)"),
    (["set-expires", "1e9"], "cloudmgr-store set-expires: EPOCH|never: "
     "not a time: '1e9' (seconds since 1970 up to 4294967295, or never)"),
    (["add-token"], "cloudmgr-store add-token: --kind is required"),
    (["add-token", "--kind", "admin"],
     "cloudmgr-store add-token: --kind: must be access or content, not 'admin'"),
    (["add-token", "--kind=access", "extra"],
     "cloudmgr-store add-token: unexpected argument 'extra'"),
    (["revoke-token", "--kind", "access"],
     "cloudmgr-store revoke-token: TOKEN_OR_DIGEST is required"),
    (["init", "--email"], "cloudmgr-store init: --email needs a value"),
    (["init", "--email", "a@b@c"],
     "cloudmgr-store init: --email: not an e-mail address: 'a@b@c'"),
    (["set-email", "not an email"],
     "cloudmgr-store set-email: EMAIL: not an e-mail address: 'not an email'"),
    (["remote", "set-email", "1", "x@-bad.example"], "cloudmgr-store remote "
     "set-email: EMAIL: not an e-mail address: 'x@-bad.example'"),
    (["remote", "create-store", "--email", "@example.org"], "cloudmgr-store "
     "remote create-store: --email: not an e-mail address: '@example.org'"),
    (["init", "--quota", "lots"], "cloudmgr-store init: --quota: not a size: "
     "'lots' (digits with an optional K, M, G or T)"),
    (["init", "--expires", "-1"], "cloudmgr-store init: --expires: not a "
     "time: '-1' (seconds since 1970 up to 4294967295, or never)"),
    (["show", "--email", "x"], "cloudmgr-store show: unknown option '--email'"),
    (["help", "remote", "nope"], "cloudmgr-store help: COMMAND: unknown command 'nope'"),
    # The remote commands: their values are checked before any connection.
    (["remote"], "cloudmgr-store remote: a command is required "
     "(see cloudmgr-store remote --help)"),
    (["remote", "frob"], "cloudmgr-store remote: unknown command 'frob'"),
    (["remote", "migrate", "--bogus"],
     "cloudmgr-store remote migrate: unknown option '--bogus'"),
    (["remote", "migrate"], "cloudmgr-store remote migrate: no catalog: give "
     "--admin CONNINFO or set CLOUDMGR_ADMIN_CATALOG"),
    (["remote", "check"], "cloudmgr-store remote check: CLOUDMGR_CATALOG is not set"),
    (["remote", "--admin", "host=/run password=secret", "migrate"],
     "cloudmgr-store remote migrate: --admin: holds a password: give it in "
     "PGPASSWORD, ~/.pgpass or at the prompt, never on the command line"),
    (["remote", "migrate", "--admin", "host='open"],
     "cloudmgr-store remote migrate: --admin: not a connection string: "
     "unterminated quoted string in connection info string"),
    (["remote", "gc", "--ca-file", "/nonexistent.pem"],
     "cloudmgr-store remote gc: --ca-file: no such file: '/nonexistent.pem'"),
    (["remote", "gc", "--limit", "0"],
     "cloudmgr-store remote gc: --limit: not a number from 1 to 1000000: '0'"),
    (["remote", "gc", "--content-dir", "/nonexistent", "--store", "2"],
     "cloudmgr-store remote gc: --content-dir: no such directory: '/nonexistent'"),
    (["remote", "gc", "--content-dir", "/"],
     "cloudmgr-store remote gc: --content-dir requires --store"),
    (["remote", "create-store", "--content", "webdav"],
     "cloudmgr-store remote create-store: --content: neither s3 nor directory: "
     "'webdav'"),
    (["remote", "verify", "0"], "cloudmgr-store remote verify: ID: not a number "
     "from 1 to 9223372036854775807: '0'"),
    (["remote", "verify", "-3"], "cloudmgr-store remote verify: ID: not a number "
     "from 1 to 9223372036854775807: '-3'"),
    (["remote", "set-quota", "1", "1.5G"], "cloudmgr-store remote set-quota: "
     "SIZE: not a size: '1.5G' (digits with an optional K, M, G or T)"),
    (["remote", "set-quota", "1", "8E"], "cloudmgr-store remote set-quota: "
     "SIZE: not a size: '8E' (digits with an optional K, M, G or T)"),
    (["remote", "set-quota", "1", "9223372036854775808"],
     "cloudmgr-store remote set-quota: SIZE: not a number from 0 to "
     "9223372036854775807: '9223372036854775808'"),
    (["remote", "create-store", "--expires", "soon"],
     "cloudmgr-store remote create-store: --expires: not a time: 'soon' "
     "(seconds since 1970 up to 4294967295, or never)"),
    (["remote", "set-link", "1", "9", "x"], "cloudmgr-store remote set-link: "
     "TYPE: not a link type: '9' (0-7 or a name)"),
    (["remote", "add-member", "alice"],
     "cloudmgr-store remote add-member: --store is required"),
    (["remote", "add-member", "Alice", "--store", "1"],
     "cloudmgr-store remote add-member: ROLE: not a role name: 'Alice' (a "
     "lower-case letter, then letters, digits and _, at most 55 in all; not "
     "cloud_* or pg_*)"),
    (["remote", "add-member", "cloud_owner", "--store", "1"],
     "cloudmgr-store remote add-member: ROLE: not a role name: 'cloud_owner' (a "
     "lower-case letter, then letters, digits and _, at most 55 in all; not "
     "cloud_* or pg_*)"),
    (["remote", "add-member", "a" * 56, "--store", "1"],
     "cloudmgr-store remote add-member: ROLE: not a role name: '%s' (a "
     "lower-case letter, then letters, digits and _, at most 55 in all; not "
     "cloud_* or pg_*)" % ("a" * 56)),
    (["remote", "set-storage", "ftp://s3.example.org", "r", "bucket"],
     "cloudmgr-store remote set-storage: ENDPOINT: not an endpoint: "
     "'ftp://s3.example.org' (https://host or https://host:port)"),
    (["remote", "set-storage", "https://s3.example.org/path", "r", "bucket"],
     "cloudmgr-store remote set-storage: ENDPOINT: not an endpoint: "
     "'https://s3.example.org/path' (https://host or https://host:port)"),
    (["remote", "set-storage", "https://s3.example.org", "r", "Bucket_1"],
     "cloudmgr-store remote set-storage: BUCKET: not a bucket name: 'Bucket_1'"),
    (["remote", "move-local", "/nonexistent", "--store", "1",
      "--desktop-catalog", "host=x"],
     "cloudmgr-store remote move-local: ROOT: no such directory: '/nonexistent'"),
]


@pytest.mark.parametrize("args, message", USAGE_ERRORS,
                         ids=[" ".join(a) or "nothing" for a, _ in USAGE_ERRORS])
def test_usage_error(store, args, message, monkeypatch):
    monkeypatch.delenv("CLOUDMGR_ADMIN_CATALOG", raising=False)
    monkeypatch.delenv("CLOUDMGR_CATALOG", raising=False)
    before = (store.root / "settings.json").read_bytes()
    done = tool(*args)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", message + "\n")
    assert (store.root / "settings.json").read_bytes() == before


@pytest.mark.parametrize("address, taken", [
    ("a@example.org", True), ("first.last+tag@sub.example-1.org", True),
    ("x@localhost", True), ("", True), ("é@exämple.org", True),
    ("not an email", False), ("a@b@example.org", False), ("@example.org", False),
    ("a@", False), ("a@example..org", False), ("a@.example.org", False),
    ("a@example.org.", False), ("a@exa_mple.org", False), ("<a@example.org>", False),
    ("a@example.org\n", False), ("a" * 250 + "@b.org", False),
])
def test_set_email_takes_a_plain_address(store, address, taken):
    done = tool("--root", store.root, "set-email", address)
    assert done.returncode == (0 if taken else 2), done.stderr
    assert show(store)["email"] == (address if taken else "e2e@example.invalid")


def test_usage_errors_and_failures_under_json_are_one_document(tmp_path, store,
                                                               monkeypatch):
    """The same one line, as {"command", "error", "status"}, on stderr."""
    monkeypatch.delenv("CLOUDMGR_CATALOG", raising=False)
    for args, command, status, error in [
        (["set-email", "not an email", "--json"], "cloudmgr-store set-email", 2,
         "EMAIL: not an e-mail address: 'not an email'"),
        (["--json", "frobnicate"], "cloudmgr-store", 2, "unknown command 'frobnicate'"),
        (["--json", "--root", tmp_path / "missing", "show"], "cloudmgr-store show", 1,
         "no cloud store at %s" % (tmp_path / "missing")),
        (["--json", "--root", store.root, "revoke-token", "--kind", "access", "x"],
         "cloudmgr-store revoke-token", 1, "no such access_token"),
        (["--json", "remote", "check"], "cloudmgr-store remote check", 2,
         "CLOUDMGR_CATALOG is not set"),
    ]:
        done = tool(*args)
        assert (done.returncode, done.stdout) == (status, ""), args
        assert json.loads(done.stderr) == {"command": command, "error": error,
                                           "status": status}, args


@pytest.mark.parametrize("args", [["init"], ["set-email"], ["show"], ["remote", "check"],
                                  ["remote", "set-quota"]])
def test_a_commands_help_lists_the_global_options(args):
    text = ok(*args, "--help")
    assert text.count("--root DIR") == 1 and "--json" in text
    assert ("Options of remote:\n  --admin CONNINFO" in text) == (args[0] == "remote")
    assert ok("help", *args) == text


def test_usage_error_creates_no_store(tmp_path):
    root = tmp_path / "new"
    done = tool("--root", root, "init", "--quota", "10X")
    assert done.returncode == 2
    assert not root.exists()


# --- failures of the store -------------------------------------------------

def test_store_failures(tmp_path, store):
    missing = tmp_path / "missing"
    for args in (["show"], ["verify"], ["set-quota", "1G"],
                 ["add-token", "--kind", "access"]):
        done = tool("--root", missing, *args)
        assert (done.returncode, done.stdout, done.stderr) == (
            1, "", "cloudmgr-store: no cloud store at %s\n" % missing), args
    assert not missing.exists()

    before = (store.root / "settings.json").read_bytes()
    done = tool("--root", store.root, "init")
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "cloudmgr-store: a store already exists at %s\n" % store.root)
    assert (store.root / "settings.json").read_bytes() == before


def test_revoke_token(store):
    digest = show(store)["access_token_sha256"][0]
    assert ok("--root", store.root, "revoke-token", "--kind", "access",
              digest.upper()) == "revoked one access_token\n"
    assert show(store)["access_token_sha256"] == []
    # Revoking it again (as the token itself) finds nothing: status 1.
    done = tool("--root", store.root, "revoke-token", "--kind", "access",
                store.access_token)
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "cloudmgr-store: no such access_token\n")
    # The other kind's list is its own.
    assert ok("--root", store.root, "revoke-token", "--kind", "content",
              store.content_token) == "revoked one content_token\n"


def test_revoke_token_that_starts_with_a_dash(store):
    # New tokens never start with "-"; one that does (from an older tool) is
    # given after "--".
    settings = json.loads((store.root / "settings.json").read_text())
    settings["access_token_sha256"].append(
        hashlib.sha256(b"-old-token").hexdigest())
    (store.root / "settings.json").write_text(json.dumps(settings))
    assert ok("--root", store.root, "revoke-token", "--kind", "access", "--",
              "-old-token") == "revoked one access_token\n"
    assert show(store)["access_token_sha256"] == [
        hashlib.sha256(store.access_token.encode()).hexdigest()]
    tokens = [ok("--root", store.root, "add-token", "--kind", "content")
              .split("=", 1)[1].strip() for _ in range(250)]
    assert not [t for t in tokens if t.startswith("-")]


# --- values ----------------------------------------------------------------

@pytest.mark.parametrize("text, size", [
    ("1024", 1024), ("4k", 4096), ("500M", 500 << 20), ("10G", 10 << 30),
    ("2GiB", 2 << 30), ("1T", 1 << 40), ("0", 0),
    ("18446744073709551615", (1 << 64) - 1),
])
def test_sizes_with_units(tmp_path, text, size):
    store = make_store(tmp_path / "s", "--quota", text)
    assert show(store)["quota_bytes"] == size
    ok("--root", store.root, "set-quota", text if size else "7")
    assert show(store)["quota_bytes"] == (size if size else 7)


def test_links_by_name_and_number(store):
    root = ["--root", store.root]
    ok(*root, "set-link", "howto", "https://example.org/howto")
    ok(*root, "set-link", "7", "https://example.org/media")
    ok(*root, "set-link", "subscription-signin", "https://example.org/in")
    assert show(store)["links"] == {"2": "https://example.org/howto",
                                    "6": "https://example.org/in",
                                    "7": "https://example.org/media"}
    ok(*root, "set-link", "2", "")
    assert show(store)["links"] == {"6": "https://example.org/in",
                                    "7": "https://example.org/media"}
    assert "link.6=https://example.org/in\n" in ok(*root, "show")


@pytest.mark.parametrize("given, stored, shown", [
    ("never", 4294967295, "never"), ("0", 0, "0"),
    ("4294967294", 4294967294, "4294967294"),
])
def test_expires(store, given, stored, shown):
    ok("--root", store.root, "set-expires", given)
    assert show(store)["expiration_time"] == stored
    assert "expiration_time=%s\n" % shown in ok("--root", store.root, "show")


# --- --json ----------------------------------------------------------------

def test_init_json_gives_working_tokens(tmp_path, monkeypatch):
    root = tmp_path / "not" / "yet" / "j"  # the folders above are made too
    done = tool("--json", "--root", root, "init", "--email", "j@example.invalid",
                "--quota", "2G", "--expires", "2000000000")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert list(out) == ["root", "access_token", "content_token"]
    assert out["root"] == str(root)
    # A relative root is printed absolute, as show prints it.
    done = subprocess.run([str(STORE_TOOL), "--json", "--root", "rel/k", "init"],
                          cwd=str(tmp_path), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    printed = json.loads(done.stdout)["root"]
    assert printed == str(tmp_path.resolve() / "rel" / "k")
    assert printed == json.loads(ok("--root", tmp_path / "rel" / "k", "show", "--json"))["root"]
    store = Store(root, out["access_token"], out["content_token"])
    # The settings name the catalog they were made with.
    uri = "file:%s?mode=ro" % (root / "catalog.db")
    with sqlite3.connect(uri, uri=True) as db:
        (catalog_id,) = db.execute(
            "SELECT value FROM store_meta WHERE key = 'store_id'").fetchone()
    settings = json.loads((root / "settings.json").read_text())
    assert settings["store_id"] == catalog_id
    # The tokens are the store's: a session signs in with both.
    monkeypatch.setenv("CLOUDMGR_ROOT", str(root))
    Session(store).close()
    settings = show(store)
    assert (settings["email"], settings["quota_bytes"],
            settings["expiration_time"]) == ("j@example.invalid", 2 << 30,
                                             2000000000)


def test_token_commands_json(store):
    root = ["--root", store.root]
    added = json.loads(ok(*root, "--json", "add-token", "--kind", "content"))
    assert list(added) == ["content_token"]
    assert json.loads(ok(*root, "revoke-token", "--json", "--kind", "content",
                         added["content_token"])) == {"revoked": "content_token"}


def test_show_json_and_text_never_print_a_token(store):
    root = ["--root", store.root]
    extra = ok(*root, "add-token", "--kind", "access").split("=", 1)[1].strip()
    out = show(store)
    assert list(out) == ["root", "email", "quota_bytes", "used_bytes",
                         "expiration_time", "latest_revision",
                         "access_token_sha256", "content_token_sha256", "links"]
    assert out["email"] == "e2e@example.invalid"
    assert (out["used_bytes"], out["latest_revision"]) == (0, 0)
    assert len(out["access_token_sha256"]) == 2
    text = ok(*root, "show")
    for token in (store.access_token, store.content_token, extra):
        assert token not in text and token not in json.dumps(out)


def test_setters_print_nothing(store):
    for args in (["set-email", "a@example.invalid"], ["set-quota", "3G"],
                 ["set-expires", "never"], ["set-link", "0", "x"]):
        assert ok("--root", store.root, "--json", *args) == ""


# --- config ----------------------------------------------------------------

def config(tmp_path, env, *args):
    """`cloudmgr-store [ARGS] config --json` with only `env` of the library's
    settings and places: the JSON document."""
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith(("CLOUDMGR_", "XDG_"))}
    clean.update({"HOME": str(tmp_path / "home"), "XDG_CONFIG_HOME": str(tmp_path / "config")},
                 **env)
    done = subprocess.run([str(STORE_TOOL)] + [str(a) for a in args] + ["config", "--json"],
                          env=clean, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def user_config(tmp_path, text):
    path = tmp_path / "config" / "CloudMgr" / "cloudmgr.conf"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def test_config_says_where_the_store_and_each_setting_come_from(tmp_path):
    made = make_store(tmp_path / "s").root
    conf = user_config(tmp_path, "CLOUDMGR_ROOT=%s\nCLOUDMGR_RATE_LIMIT=4M\n" % made)
    cases = [  # (environment, arguments, root, its source)
        ({}, ["--root", made], made, "--root"),
        ({"CLOUDMGR_ROOT": str(made)}, [], made, "environment"),
        ({}, [], made, str(conf)),
    ]
    for env, args, root, source in cases:
        out = config(tmp_path, env, *args)
        assert out["cloud"] == "local"
        assert out["store"] == {"root": str(root), "source": source, "state": "ok",
                                "detail": "the library opens it"}, (env, args)
    out = config(tmp_path, {"CLOUDMGR_MAX_TRANSFERS": "3", "CLOUDMGR_DEBUG": "",
                            "CLOUDMGR_IDLE_TIMEOUT": "5"})
    settings = out["settings"]
    assert settings["CLOUDMGR_MAX_TRANSFERS"] == {"value": "3", "source": "environment"}
    assert settings["CLOUDMGR_IDLE_TIMEOUT"] == {"value": "5", "source": "environment"}
    assert settings["CLOUDMGR_DEBUG"] == {"value": "", "source": "environment"}
    assert settings["CLOUDMGR_RATE_LIMIT"] == {"value": "4M", "source": str(conf)}
    assert settings["CLOUDMGR_CATALOG"] == {"value": None, "source": "default"}
    assert out["files"][0] == {"role": "user", "path": str(conf), "state": "read"}
    assert out["files"][1]["role"] == "machine"
    # Without CLOUDMGR_ROOT: the data home, else the home directory's.
    conf.unlink()
    out = config(tmp_path, {"XDG_DATA_HOME": str(tmp_path / "data")})
    assert out["store"]["root"] == str(tmp_path / "data" / "CloudMgr")
    assert (out["store"]["source"], out["store"]["state"]) == ("XDG_DATA_HOME", "none")
    assert out["files"][0]["state"] == "absent"
    out = config(tmp_path, {})
    assert out["store"]["root"] == str(tmp_path / "home" / ".local" / "share" / "CloudMgr")
    assert out["store"]["source"] == "default"


def test_config_skips_a_file_the_library_skips(tmp_path):
    made = make_store(tmp_path / "s").root
    conf = user_config(tmp_path, "#" * (64 * 1024) + "\nCLOUDMGR_ROOT=%s\n" % made)
    out = config(tmp_path, {"XDG_DATA_HOME": str(tmp_path / "data")})
    assert out["files"][0] == {"role": "user", "path": str(conf), "state": "larger than 64 KiB"}
    assert out["settings"]["CLOUDMGR_ROOT"] == {"value": None, "source": "default"}
    assert out["store"]["source"] == "XDG_DATA_HOME"


@pytest.mark.skipif(os.geteuid() != 0, reason="runs the tool as nobody")
@pytest.mark.parametrize("closed, what", [
    ("store", "the directory"), ("base", "the folder %(base)s"),
    ("settings.json", "%(store)s/settings.json"),
])
def test_config_tells_a_store_this_user_may_not_read(closed, what):
    import shutil
    import tempfile
    base = Path(tempfile.mkdtemp(prefix="config-"))  # not below root's 0700 tmp_path
    try:
        root = make_store(base / "store").root
        base.chmod(0o755)
        root.chmod(0o755)
        {"store": root, "base": base, "settings.json": root / "settings.json"}[closed].chmod(
            0o700 if closed != "settings.json" else 0o600)
        done = subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup",
                               "--clear-groups", "--", str(STORE_TOOL), "--root", str(root),
                               "config", "--json"], capture_output=True, text=True,
                              env=dict(os.environ, HOME=str(base)))
        assert done.returncode == 0, done.stderr
        store = json.loads(done.stdout)["store"]
        closed_path = {"store": root, "base": base}.get(closed, root / "settings.json")
        mode = oct(closed_path.stat().st_mode & 0o7777)[2:].zfill(4)
        assert (store["state"], store["detail"]) == (
            "not permitted", "%s may not be read by nobody (it belongs to root, mode %s)"
            % (what % {"base": base, "store": root}, mode))
    finally:
        shutil.rmtree(base)


def test_config_of_a_remote_cloud_never_shows_a_password(tmp_path):
    out = config(tmp_path, {"CLOUDMGR_CATALOG": "host=db.example user=me password=sekrit",
                            "CLOUDMGR_FEED_REPLICA": "host=ro.example password=sekrit2"})
    assert out["cloud"] == "remote" and out["store"]["state"] == "remote"
    for name in ("CLOUDMGR_CATALOG", "CLOUDMGR_FEED_REPLICA"):
        assert out["settings"][name]["value"] == "(hidden: it holds a password)"
    assert "sekrit" not in json.dumps(out)


def test_config_names_the_backend_the_library_opens(tmp_path):
    catalog = "host=db.example user=me"
    cases = [  # (environment, backend, catalog kind, content kind, cloud)
        ({}, "local", "sqlite", "directory", "local"),
        ({"CLOUDMGR_CATALOG": catalog}, "remote", "postgresql", "s3", "remote"),
        ({"CLOUDMGR_CATALOG": catalog, "CLOUDMGR_BACKEND": "local"},
         "local", "sqlite", "directory", "local"),
        ({"CLOUDMGR_BACKEND": "remote"}, "remote", "postgresql", "s3", "remote"),
    ]
    for env, name, catalog_kind, content_kind, cloud in cases:
        out = config(tmp_path, env)
        assert out["cloud"] == cloud, env
        assert (out["backend"]["name"], out["backend"]["catalog"],
                out["backend"]["content"]) == (name, catalog_kind, content_kind), env
    out = config(tmp_path, {"CLOUDMGR_BACKEND": "nfs"})
    assert out["cloud"] == "unknown"
    assert out["backend"]["catalog"] is None
    assert out["store"]["state"] == "unknown backend"
    assert out["backend"]["reason"] == (
        'CLOUDMGR_BACKEND is "nfs", which names no backend (it is one of local, remote or shared)')
    assert out["settings"]["CLOUDMGR_BACKEND"] == {"value": "nfs", "source": "environment"}


def test_config_as_text(tmp_path):
    made = make_store(tmp_path / "s").root
    done = subprocess.run([str(STORE_TOOL), "--root", str(made), "config"],
                          env=dict(os.environ, CLOUDMGR_NET_TIMEOUT="5"),
                          capture_output=True, text=True)
    lines = done.stdout.splitlines()
    assert lines[:2] == ["cloud=local",
                         "store=%s  # from --root; ok: the library opens it" % made]
    assert "CLOUDMGR_NET_TIMEOUT=5  # from environment" in lines
    assert "CLOUDMGR_CONTENT_USER: not set" in lines


# --- verify ----------------------------------------------------------------

def upload(store, local, files):
    """Uploads {cloud path: bytes} through the library."""
    session = Session(store)
    try:
        paths = {cloud: write(local / cloud.replace("/", "_"), data)
                 for cloud, data in files.items()}
        assert session.run(session.w.UploadPreset(
            1, {"cloudpath": "/Presets/V"}, {"Title": "v"}, {}, paths, {}),
            1) == 0
    finally:
        session.close()


def content_file(store, cloud):
    uri = "file:%s?mode=ro" % (store.root / "catalog.db")
    with sqlite3.connect(uri, uri=True) as db:
        (blob,) = db.execute("SELECT blob FROM items WHERE path = ?",
                             (cloud,)).fetchone()
    return store.root / "content" / blob[:2] / blob, blob


FILES = {"/Presets/V/a.bin": pattern(70000, seed=1),
         "/Presets/V/b.bin": pattern(5000, seed=2),
         "/Presets/V/c.bin": pattern(12345, seed=3),
         "/Presets/V/d.bin": b""}


def test_verify_good_store(store, local):
    assert ok("--root", store.root, "verify") == \
        "0 files (0 bytes) checked, 0 problems\n"
    upload(store, local, FILES)
    total = sum(len(d) for d in FILES.values())
    assert ok("--root", store.root, "verify") == \
        "4 files (%d bytes) checked, 0 problems\n" % total
    assert json.loads(ok("--root", store.root, "verify", "--json")) == {
        "root": str(store.root), "files": 4, "bytes": total, "problems": []}


def test_verify_finds_missing_corrupted_and_cut_content(store, local):
    upload(store, local, FILES)
    missing, missing_id = content_file(store, "/Presets/V/a.bin")
    corrupted, corrupted_id = content_file(store, "/Presets/V/b.bin")
    cut, cut_id = content_file(store, "/Presets/V/c.bin")
    missing.unlink()
    data = bytearray(corrupted.read_bytes())
    data[100] ^= 0xFF
    corrupted.write_bytes(bytes(data))
    cut.write_bytes(FILES["/Presets/V/c.bin"][:-1])
    before = sorted(p.read_bytes() for p in store.blobs())

    done = tool("--root", store.root, "verify")
    good_md5 = _md5(FILES["/Presets/V/b.bin"])
    bad_md5 = _md5(bytes(data))
    total = sum(len(d) for d in FILES.values())
    assert (done.returncode, done.stderr) == (1, "")
    assert done.stdout.splitlines() == [
        "/Presets/V/a.bin: content missing (content/%s/%s)"
        % (missing_id[:2], missing_id),
        "/Presets/V/b.bin: MD5 %s, recorded %s" % (bad_md5, good_md5),
        "/Presets/V/c.bin: size 12344, recorded 12345",
        "4 files (%d bytes) checked, 3 problems" % total]

    done = tool("--root", store.root, "--json", "verify")
    assert done.returncode == 1
    out = json.loads(done.stdout)
    assert (out["files"], out["bytes"]) == (4, total)
    assert [(p["path"], p["content"], p["problem"]) for p in out["problems"]] == [
        ("/Presets/V/a.bin", missing_id, "missing"),
        ("/Presets/V/b.bin", corrupted_id, "md5"),
        ("/Presets/V/c.bin", cut_id, "size")]
    # verify only reads.
    assert sorted(p.read_bytes() for p in store.blobs()) == before


def test_verify_checks_the_used_bytes_the_catalog_keeps(store, local):
    upload(store, local, FILES)
    total = sum(len(d) for d in FILES.values())

    def catalog(sql):
        with sqlite3.connect(str(store.root / "catalog.db")) as db:
            db.executescript(sql)

    catalog("UPDATE used_bytes SET value = value + 7")
    done = tool("--root", store.root, "verify")
    assert (done.returncode, done.stderr) == (1, "")
    assert done.stdout.splitlines() == [
        "used_bytes: recorded %d, counted %d" % (total + 7, total),
        "4 files (%d bytes) checked, 1 problem" % total]
    done = tool("--root", store.root, "--json", "verify")
    assert done.returncode == 1
    assert json.loads(done.stdout)["problems"] == [
        {"path": "used_bytes", "content": "", "problem": "count",
         "detail": "recorded %d, counted %d" % (total + 7, total)}]
    # A catalog from before the count has nothing to check it against.
    catalog("DROP TRIGGER used_bytes_insert; DROP TRIGGER used_bytes_delete;"
            "DROP TRIGGER used_bytes_update; DROP TABLE used_bytes;"
            "PRAGMA user_version = 2")
    assert ok("--root", store.root, "verify") == \
        "4 files (%d bytes) checked, 0 problems\n" % total


@pytest.mark.parametrize("planted", ["file", "folder"])
def test_verify_does_not_follow_a_planted_link(store, local, tmp_path, planted):
    upload(store, local, {"/Presets/V/a.bin": b"abc"})
    path, blob = content_file(store, "/Presets/V/a.bin")
    # The same bytes outside the store, reached through a link.
    outside = tmp_path / "outside"
    outside.mkdir()
    write(outside / blob, b"abc")
    if planted == "file":
        path.unlink()
        path.symlink_to(outside / blob)
    else:
        path.unlink()
        path.parent.rmdir()
        path.parent.symlink_to(outside)
    done = tool("--root", store.root, "verify")
    assert done.returncode == 1
    assert done.stdout.splitlines()[0] == (
        "/Presets/V/a.bin: content is not a regular file (content/%s/%s)"
        % (blob[:2], blob))


def test_gc_removes_only_what_gone_writers_left(store, local):
    upload(store, local, {"/kept": b"kept"})
    (store.root / "tmp" / "gone.part").write_bytes(b"half an upload")
    orphan = store.root / "content" / "ab" / ("ab" + "c" * 30)
    orphan.parent.mkdir(exist_ok=True)
    orphan.write_bytes(b"never committed")
    live = store.root / "tmp" / "live.part"
    live.write_bytes(b"in progress")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        done = json.loads(ok("--root", store.root, "gc", "--json"))
    assert (done["files"], done["bytes"], done["complete"]) == (2, 29, True)
    assert not orphan.exists() and not (store.root / "tmp" / "gone.part").exists()
    assert live.exists()
    # Its writer gone (the lock let go), the next gc takes it as well.
    assert ok("--root", store.root, "gc") == "1 leftover files (11 bytes) removed\n"
    assert not live.exists()
    assert ok("--root", store.root, "gc") == "0 leftover files (0 bytes) removed\n"
    assert tool("--root", store.root, "verify").returncode == 0


UPLOADER = """
import os, sys
sys.path.insert(0, %r)
import e2esupport as support
from pathlib import Path
root, access, content, local, stop = sys.argv[1:6]
session = support.Session(support.Store(root, access, content))
print("ready", flush=True)
i = 0
while not os.path.exists(stop):
    path = support.write(Path(local) / ("u%%d" %% (i %% 4)),
                         support.pattern(30000 + i, seed=i))
    assert session.run(session.w.UploadPreset(
        1, {"cloudpath": "/Presets/W"}, {"Title": "w"}, {},
        {"/Presets/W/r%%d.bin" %% (i %% 3): str(path)}, {}), 1) == 0
    i += 1
session.close()
print(i, flush=True)
""" % str(Path(__file__).resolve().parent)


def store_id(root):
    return json.loads((Path(root) / "settings.json").read_text())["store_id"]


def test_backup_of_a_store_in_use(store, local, tmp_path):
    upload(store, local, FILES)
    (local / "up").mkdir()
    stop = tmp_path / "stop"
    child = subprocess.Popen(
        [sys.executable, "-c", UPLOADER, str(store.root), store.access_token,
         store.content_token, str(local / "up"), str(stop)],
        stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        made = []
        for n in range(3):
            target = tmp_path / ("backup%d" % n)
            out = ok("--root", store.root, "backup", target,
                     *(["--keep-id"] if n == 2 else []))
            made.append((target, dict(line.split("=", 1)
                                      for line in out.splitlines())))
    finally:
        stop.touch()
        uploads = child.communicate(timeout=60)[0].split()
    assert child.returncode == 0 and int(uploads[-1]) > 0
    original = store_id(store.root)
    for n, (target, out) in enumerate(made):
        assert out["backup"] == str(target.resolve())
        # Consistent: every file of its catalog has its whole content.
        checked = tool("--root", target, "verify")
        assert checked.returncode == 0, checked.stdout
        assert (store_id(target) == original) == (n == 2)
        assert out["store_id"] == store_id(target)
        assert stat.S_IMODE(target.stat().st_mode) == 0o700
        assert stat.S_IMODE((target / "settings.json").stat().st_mode) == 0o600
    # A backup is a store of its own, signed in to with the same tokens.
    copy = Store(made[0][0], store.access_token, store.content_token)
    session = Session(copy)
    try:
        assert session.exists("/Presets/V/a.bin") == (True, 70000)
    finally:
        session.close()
    assert store_id(made[0][0]) != original


def test_backup_refuses_a_folder_in_use(store, local, tmp_path):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "x").write_text("x")
    for target, why in ((tmp_path / "full", "not an empty folder"),
                        (store.root, "not an empty folder"),
                        (store.root / "inside", "inside the store")):
        done = tool("--root", store.root, "backup", target)
        assert done.returncode == 1 and why in done.stderr, done.stderr
    assert (tmp_path / "full" / "x").read_text() == "x"
    # Content that is not a plain file is refused, and nothing is left.
    upload(store, local, {"/f": b"abc"})
    path, _ = content_file(store, "/f")
    path.unlink()
    path.symlink_to(tmp_path / "full" / "x")
    (tmp_path / "empty").mkdir()
    done = tool("--root", store.root, "backup", tmp_path / "empty")
    assert done.returncode == 1 and "not a regular file" in done.stderr
    assert list((tmp_path / "empty").iterdir()) == []
    assert not (tmp_path / "new").exists()
    assert tool("--root", store.root, "backup", tmp_path / "new").returncode == 1
    assert not (tmp_path / "new").exists()


DOWNLOADER = """
import sys, time
sys.path.insert(0, %r)
import e2esupport as support
root, access, content, cloud, local, size = sys.argv[1:7]
session = support.Session(support.Store(root, access, content))
code, tid = session.w.DownloadPreset(5, [("p", cloud, local, int(size))])
assert code == 0, code
time.sleep(120)
""" % str(Path(__file__).resolve().parent)


def test_gc_removes_the_partial_download_of_a_killed_downloader(
        store, local, tmp_path):
    data = pattern(8 << 20)
    upload(store, local, {"/Presets/V/big.bin": data})
    dest = tmp_path / "elsewhere"
    dest.mkdir()
    (dest / ".cloudmgr-0123456789ab.part.keep").write_bytes(b"not ours")
    child = subprocess.Popen(
        [sys.executable, "-c", DOWNLOADER, str(store.root), store.access_token,
         store.content_token, "/Presets/V/big.bin", str(dest / "big.bin"),
         str(len(data))], env=dict(os.environ, CLOUDMGR_RATE_LIMIT="1M"))
    try:
        for _ in range(400):
            partials = list(dest.glob(".cloudmgr-*.part"))
            if partials and partials[0].stat().st_size > 0:
                break
            time.sleep(0.025)
        assert partials, "no partial download appeared"
        assert len(list((store.root / "downloads").iterdir())) == 1
        # A live download's partial stays.
        assert json.loads(ok("--root", store.root, "gc", "--json"))["files"] == 0
        assert partials[0].exists()
    finally:
        child.kill()
        child.wait()
    done = json.loads(ok("--root", store.root, "gc", "--json"))
    assert done["files"] == 1 and done["bytes"] > 0
    assert not partials[0].exists() and not (dest / "big.bin").exists()
    assert (dest / ".cloudmgr-0123456789ab.part.keep").read_bytes() == b"not ours"
    assert list((store.root / "downloads").iterdir()) == []


def test_a_finished_download_leaves_no_record(store, local, tmp_path):
    upload(store, local, {"/Presets/V/a.bin": b"abc"})
    session = Session(store)
    try:
        assert session.run(session.w.DownloadPreset(
            6, [("p", "/Presets/V/a.bin", str(tmp_path / "a.bin"), 3)]), 6) == 0
        assert session.run(session.w.DownloadPreset(
            7, [("p", "/Presets/V/a.bin", str(tmp_path / "no" / "a.bin"), 3)]),
            7) != 0
    finally:
        session.close()
    assert (tmp_path / "a.bin").read_bytes() == b"abc"
    assert list((store.root / "downloads").iterdir()) == []


def _md5(data):
    return hashlib.md5(data).hexdigest()


# --- manual page and completion --------------------------------------------

def test_manual_page():
    page = (STAGE / "share" / "man" / "man1" / "cloudmgr-store.1").read_text()
    assert re.search(r'^\.TH CLOUDMGR-STORE "1" .*"cloudmgr-store %s"'
                     % re.escape(VERSION), page, re.M)
    # One subsection per command, with its options.
    for command in COMMANDS + ["remote " + c for c in REMOTE_COMMANDS]:
        assert re.search(r'^\.SS "cloudmgr-store %s( |:)' % command, page,
                         re.M), command
    assert "\\-\\-quota" in page and ".SH \"EXIT STATUS\"" in page


COMPLETION = STAGE / "share" / "bash-completion" / "completions" / "cloudmgr-store"


def complete(line):
    """The words bash completion offers at the end of `line`."""
    words = line.split(" ")
    script = ('source "$1"; shift; COMP_WORDS=("$@"); '
              'COMP_CWORD=$(($# - 1)); _cloudmgr_store; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    done = subprocess.run(["bash", "-c", script, "bash", str(COMPLETION)]
                          + words, capture_output=True, text=True, check=True)
    return sorted(w for w in done.stdout.splitlines() if w)


@pytest.mark.parametrize("line, words", [
    ("cloudmgr-store ", sorted(COMMANDS)),
    ("cloudmgr-store --json set-", ["set-email", "set-expires", "set-link",
                                    "set-quota"]),
    ("cloudmgr-store add-token --kind ", ["access", "content"]),
    ("cloudmgr-store --root /x revoke-token --kind c", ["content"]),
    ("cloudmgr-store set-link ", sorted(
        ["account", "support", "howto", "uploaded-preset", "privacy", "terms",
         "subscription-signin", "uploaded-media"]
        + [str(i) for i in range(8)])),
    ("cloudmgr-store set-link howto ", []),
    ("cloudmgr-store init --", ["--email", "--expires", "--help", "--help-all",
                                "--json", "--quota", "--root", "--version"]),
    ("cloudmgr-store init --expires ", ["never"]),
    ("cloudmgr-store help ", sorted(c for c in COMMANDS if c != "help")),
    ("cloudmgr-store remote ", sorted(REMOTE_COMMANDS)),
    ("cloudmgr-store --json remote --admin x set-", [
        "set-email", "set-expires", "set-link", "set-quota", "set-storage"]),
    ("cloudmgr-store remote gc --", ["--admin", "--ca-file", "--content-dir", "--help",
                                     "--help-all", "--json", "--limit", "--root",
                                     "--store", "--version"]),
    ("cloudmgr-store remote create-store --content ", ["directory", "s3"]),
    ("cloudmgr-store remote create-store --expires ", ["never"]),
    ("cloudmgr-store remote verify 3 ", []),
    ("cloudmgr-store ls -", ["--help", "--help-all", "--json", "--recursive", "--root",
                             "--version", "-R", "-h"]),
])
def test_completion(line, words):
    assert complete(line) == words


def test_completion_of_root_offers_directories(tmp_path):
    (tmp_path / "dir").mkdir()
    write(tmp_path / "file", b"")
    assert complete("cloudmgr-store --root %s/" % tmp_path) == [
        "%s/dir" % tmp_path]
