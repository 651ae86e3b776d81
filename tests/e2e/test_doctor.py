"""The doctor (python3 -m pycloudmgr.doctor, and bin/pycloudmgr-doctor of the
tree): one line per check, a one-line cause per failure, exit status 1 when
a check failed, and the token never in its output."""

import os
import pwd
import shutil
import subprocess
from pathlib import Path

import pytest

from e2esupport import PYTHON, STAGE, STAGE_PYTHON, copy_python_dir, make_store

NOT_A_LIBRARY = b"this is a text file, not a shared object\n" * 4
CHECKS = ("module", "library", "store", "sign-in")


def doctor(python_dir, env, *args, stdin=None, as_user=None):
    """Runs the doctor with the module of python_dir (as_user: as that user,
    the process running as root): (exit status, {check: line}, whole
    output)."""
    child_env = {k: v for k, v in os.environ.items()
                 if k not in ("CLOUDMGR_ROOT", "CLOUDMGR_ACCESS_TOKEN", "CLOUDMGR_CONTENT_TOKEN",
                              "CLOUDMGR_CATALOG", "CLOUDMGR_CA_FILE")}
    child_env.update(env, PYTHONPATH=str(python_dir))
    command = [PYTHON, "-m", "pycloudmgr.doctor"] + list(args)
    if as_user is not None:
        command = ["setpriv", "--reuid", as_user, "--regid", "nogroup", "--clear-groups",
                   "--"] + command
    done = subprocess.run(command, env=child_env,
                          input=stdin, capture_output=True, text=True, timeout=60)
    lines = {}
    for line in done.stdout.splitlines():
        status, rest = line[:6].strip(), line[6:]
        lines[rest.split(": ", 1)[0]] = (status, rest)
    return done.returncode, lines, done.stdout + done.stderr


def statuses(lines):
    return {check: lines[check][0] for check in CHECKS if check in lines}


def test_a_working_tree_passes_every_check(store):
    rc, lines, out = doctor(STAGE_PYTHON, {"CLOUDMGR_ROOT": str(store.root),
                                           "CLOUDMGR_ACCESS_TOKEN": store.access_token,
                                           "CLOUDMGR_CONTENT_TOKEN": store.content_token})
    assert rc == 0, out
    assert statuses(lines) == dict.fromkeys(CHECKS, "ok")
    assert lines["content sign-in"][0] == "ok"
    assert str(STAGE_PYTHON) in lines["module"][1]
    assert "%s (from CLOUDMGR_ROOT) opens" % store.root in lines["store"][1]
    assert store.access_token not in out and store.content_token not in out


@pytest.mark.parametrize("library, cause", [
    (None, "no such file"),
    (NOT_A_LIBRARY, "it cannot be loaded: %(python_dir)s/../Kernel/Misc/CloudMgr.dll: "
                    "invalid ELF header"),
])
def test_a_module_without_its_library(tmp_path, store, library, cause):
    python_dir = copy_python_dir(tmp_path / "moved", library)
    rc, lines, out = doctor(python_dir, {"CLOUDMGR_ROOT": str(store.root),
                                         "CLOUDMGR_ACCESS_TOKEN": store.access_token})
    assert rc == 1
    assert statuses(lines) == {"module": "ok", "library": "FAIL", "store": "skip",
                               "sign-in": "skip"}
    library_path = tmp_path / "moved" / "Kernel" / "Misc" / "CloudMgr.dll"
    assert lines["library"][1] == (
        "library: %s: %s (the module loads ../Kernel/Misc/CloudMgr.dll from %s)"
        % (library_path, cause % {"python_dir": python_dir}, python_dir))


def settings_gone(root):
    (root / "settings.json").unlink()


def settings_cut(root):
    (root / "settings.json").write_text('{"email": ')


def catalog_cut(root):
    (root / "catalog.db").write_bytes(b"not a database" * 100)


# (what is at the location, the store line's words after "(from --root): ")
STORE_STATES = [
    (None, "no cloud store: no such directory; `cloudmgr-store --root %(root)s init` "
           "makes one"),
    ("empty", "no cloud store: no settings.json: not a store; `cloudmgr-store --root "
              "%(root)s init` makes one"),
    (settings_gone, "damaged: settings.json is missing (%(root)s/catalog.db is there); "
                    "restore the store from a backup"),
    (settings_cut, "damaged: settings.json: not valid JSON"),
    (catalog_cut, "damaged: "),
]


@pytest.mark.parametrize("made, words", STORE_STATES,
                         ids=["absent", "empty", "no-settings", "cut-settings", "cut-catalog"])
def test_no_store_or_a_damaged_one(tmp_path, made, words):
    where = tmp_path / "store"
    if made == "empty":
        where.mkdir()
    elif made is not None:
        make_store(where)
        made(where)
    rc, lines, out = doctor(STAGE_PYTHON, {"XDG_DATA_HOME": str(tmp_path)}, "--root", str(where))
    assert rc == 1, out
    assert statuses(lines) == {"module": "ok", "library": "ok", "store": "FAIL",
                               "sign-in": "skip"}
    assert lines["store"][1].startswith(
        "store: %s (from --root): %s" % (where, words % {"root": where})), out


def test_a_store_this_user_may_not_read(tmp_path):
    """Another user's 0700 store: as root, the doctor runs as nobody; as
    anyone else, the store is made unreadable to its owner."""
    import tempfile
    base = Path(tempfile.mkdtemp(prefix="doctor-"))  # not below root's 0700 tmp_path
    try:
        base.chmod(0o755)
        where = make_store(base / "store").root
        where.chmod(0o700)
        env = {"HOME": str(base), "XDG_CONFIG_HOME": str(base / "config")}
        if os.geteuid() == 0:
            rc, lines, out = doctor(STAGE_PYTHON, env, "--root", str(where), as_user="nobody")
            who, owner = "nobody", "root"
        else:
            where.chmod(0)
            rc, lines, out = doctor(STAGE_PYTHON, env, "--root", str(where))
            who = owner = pwd.getpwuid(os.geteuid()).pw_name
        mode = oct(where.stat().st_mode & 0o7777)[2:].zfill(4)
        assert rc == 1, out
        assert lines["store"] == ("FAIL", "store: %s (from --root): not permitted: the directory "
                                          "may not be read by %s (it belongs to %s, mode %s); "
                                          "run as the store's owner, or name a store of your "
                                          "own with --root or CLOUDMGR_ROOT"
                                  % (where, who, owner, mode)), out
    finally:
        (base / "store").chmod(0o700)
        shutil.rmtree(base)


def test_a_configuration_file_past_64_kib_is_not_read(tmp_path):
    """As the library: the doctor looks for the store where the library does."""
    config = tmp_path / "config" / "CloudMgr" / "cloudmgr.conf"
    config.parent.mkdir(parents=True)
    configured = make_store(tmp_path / "configured").root
    config.write_text("#" * (64 * 1024) + "\nCLOUDMGR_ROOT=%s\n" % configured)
    env = {"XDG_DATA_HOME": str(tmp_path / "data"), "XDG_CONFIG_HOME": str(tmp_path / "config")}
    rc, lines, out = doctor(STAGE_PYTHON, env)
    assert rc == 1
    assert lines["store"][1].startswith("store: %s (from XDG_DATA_HOME): no cloud store: no such "
                                        "directory" % (tmp_path / "data" / "CloudMgr")), out


@pytest.mark.parametrize("configured", [False, True])
def test_the_store_where_the_library_finds_it(tmp_path, configured):
    """From the data home, or from CLOUDMGR_ROOT in the user's configuration
    file, which comes first."""
    data = tmp_path / "data"
    data.mkdir()
    make_store(data / "CloudMgr")
    env = {"XDG_DATA_HOME": str(data), "XDG_CONFIG_HOME": str(tmp_path / "config")}
    where, source = data / "CloudMgr", "XDG_DATA_HOME"
    if configured:
        conf = tmp_path / "config" / "CloudMgr" / "cloudmgr.conf"
        conf.parent.mkdir(parents=True)
        where = make_store(tmp_path / "configured").root
        conf.write_text("# the store\nCLOUDMGR_ROOT = /nowhere\nCLOUDMGR_ROOT=%s\n" % where)
        source = str(conf)
    rc, lines, out = doctor(STAGE_PYTHON, env)
    assert rc == 0, out
    assert lines["store"][1] == "store: %s (from %s) opens" % (where, source)
    assert lines["sign-in"][0] == "skip"


@pytest.mark.parametrize("how", ["environment", "prompt"])
def test_a_wrong_token(store, how):
    token = "wrong-token-%s" % how
    env = {"CLOUDMGR_ROOT": str(store.root)}
    if how == "environment":
        rc, lines, out = doctor(STAGE_PYTHON, dict(env, CLOUDMGR_ACCESS_TOKEN=token))
    else:
        rc, lines, out = doctor(STAGE_PYTHON, env, "--ask-token", stdin=token + "\n")
    assert rc == 1
    assert lines["sign-in"] == ("FAIL", "sign-in: the access token does not sign in: "
                                        "E_CLOUDMGR_INVALID_ACCESSTOKEN (3), server code 401")
    assert token not in out


def test_the_trees_launcher_runs_the_doctor(store):
    done = subprocess.run([str(STAGE / "bin" / "pycloudmgr-doctor"), "--root", str(store.root)],
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, CLOUDMGR_ACCESS_TOKEN=store.access_token))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "ok    sign-in: the access token signs in" in done.stdout.splitlines()


def test_a_module_that_does_not_import(tmp_path):
    import shutil
    shutil.copytree(STAGE_PYTHON / "pycloudmgr", tmp_path / "pycloudmgr")
    rc, lines, out = doctor(tmp_path, {})
    assert rc == 1
    assert lines["module"][1].startswith(
        "module: cannot import it with %s: No module named '_PyCloudMgrWrapper'" % PYTHON)
    assert statuses(lines) == {"module": "FAIL", "library": "skip", "store": "skip",
                               "sign-in": "skip"}
