"""Says why the cloud module does not work, as installed for this interpreter.

    python3 -m pycloudmgr.doctor [--root DIR] [--ask-token]
    pycloudmgr-doctor ...                (the same, as a command)

Checks, in order, each on one line ("ok", "FAIL" with its cause, or "skip"):

  module    _PyCloudMgrWrapper and its proxy import, and from where
  library   the cloud library the module loads (../Kernel/Misc/CloudMgr.dll
            from the module's directory) is there, loads (else the dynamic
            linker's reason) and has its factory export
  store     where the local store is (--root, CLOUDMGR_ROOT from the
            environment or the library's configuration files,
            XDG_DATA_HOME, ~/.local/share), whether `cloudmgr-store show`
            reads it and whether the library opens it
  sign-in   whether the access token of $CLOUDMGR_ACCESS_TOKEN (or, with
            --ask-token, typed at the prompt or read from standard input)
            signs in; the content token of $CLOUDMGR_CONTENT_TOKEN likewise

With CLOUDMGR_CATALOG set (the environment or the configuration files), the
cloud is remote, and `cloudmgr-store remote check` checks it with the
library's settings and code; in place of the local store's check:

  store             the library opens the remote cloud
  catalog           the catalog's server answers (else: unreachable)
  catalog TLS       its certificate verifies with CLOUDMGR_CA_FILE or the
                    system's CAs (else: refused, or not verified)
  sign-in           the access token signs in (else: refused, or the server
                    takes no connection without TLS)
  object store      it answers a request the catalog signed for the user
  object store TLS  its certificate verifies too
  bucket policy     the bucket refuses a request form the catalog did not
                    sign (else: set-storage did not apply its policy)

Tokens are never shown or logged. The exit status is 1 when a check failed.
"""

import argparse
import getpass
import json
import os
import shutil
import subprocess
import sys
from typing import Any, List, Optional, Tuple

from .codes import Code, code_name

__all__ = ["main"]

INIT_INFO = {"ProductName": "pycloudmgr-doctor", "Version": "1", "VersionType": "Release",
             "BuildNumber": "1", "SR": "doctor", "Locale": "en-US"}


class Report:
    def __init__(self) -> None:
        self.failed = 0

    def ok(self, check: str, detail: str) -> None:
        print("ok    %s: %s" % (check, detail))

    def fail(self, check: str, cause: str) -> None:
        self.failed += 1
        print("FAIL  %s: %s" % (check, " ".join(cause.split())))

    def skip(self, check: str, why: str) -> None:
        print("skip  %s: %s" % (check, why))


MACHINE_CONFIG = "/etc/cloudmgr/cloudmgr.conf"


def home() -> str:
    if os.environ.get("HOME"):
        return os.environ["HOME"]
    try:
        import pwd
        return pwd.getpwuid(os.getuid()).pw_dir
    except (ImportError, KeyError):
        return ""


def config_file_value(path: str, name: str) -> Optional[str]:
    """The last NAME=VALUE line for name in a configuration file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read(64 * 1024 + 1)
    except OSError:
        return None
    value = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, _, rest = line.partition("=")
        if key.strip() == name:
            value = rest.strip()
    return value


def library_setting(name: str) -> Tuple[Optional[str], str]:
    """(value, where from) of one of the library's settings, looked up as
    the library does: the environment, the user's configuration file, the
    machine's."""
    if name in os.environ:
        return os.environ[name], name
    config_home = os.environ.get("XDG_CONFIG_HOME", "")
    user = (os.path.join(config_home, "CloudMgr", "cloudmgr.conf") if config_home.startswith("/")
            else os.path.join(home(), ".config", "CloudMgr", "cloudmgr.conf") if home() else "")
    for path in (user, MACHINE_CONFIG):
        value = config_file_value(path, name) if path else None
        if value is not None:
            return value, path
    return None, ""


def store_location(root: Optional[str]) -> Tuple[str, str]:
    """(store directory, where the location came from), as the library
    finds it."""
    if root:
        return os.path.abspath(root), "--root"
    value, source = library_setting("CLOUDMGR_ROOT")
    if value:
        return value, source
    data_home = os.environ.get("XDG_DATA_HOME", "")
    if data_home.startswith("/"):
        return os.path.join(data_home, "CloudMgr"), "XDG_DATA_HOME"
    return os.path.join(home() or ".", ".local", "share", "CloudMgr"), "the default"


def read_token(variable: str, ask: bool, prompt: str) -> Optional[str]:
    token = os.environ.get(variable)
    if token:
        return token
    if not ask:
        return None
    if sys.stdin is not None and sys.stdin.isatty():
        return getpass.getpass(prompt) or None
    line = sys.stdin.readline() if sys.stdin is not None else ""
    return line.strip() or None


def check_module(report: Report) -> Optional[Tuple[Any, Any]]:
    try:
        import _PyCloudMgrWrapper
        import PyCloudMgrWrapper
    except ImportError as e:
        report.fail("module", "cannot import it with %s: %s" % (sys.executable, e))
        return None
    report.ok("module", "%s (Python %s, %s)" % (
        _PyCloudMgrWrapper.__file__, sys.version.split()[0], sys.executable))
    return _PyCloudMgrWrapper, PyCloudMgrWrapper


def check_library(report: Report, proxy: Any) -> bool:
    path = proxy.cloud_library_path()
    shown = os.path.realpath(path)
    problem = proxy.cloud_library_problem(path)
    if problem is None:
        report.ok("library", "%s loads and has its factory" % shown)
        return True
    report.fail("library", "%s: %s (the module loads ../Kernel/Misc/CloudMgr.dll from %s)"
                % (shown, problem, os.path.abspath(proxy.cloud_library_base())))
    return False


def store_tool(proxy: Any) -> Optional[str]:
    """The tree's own cloudmgr-store, else the one on PATH."""
    tree = os.path.realpath(os.path.join(proxy.cloud_library_base(), ".."))
    tool = os.path.join(tree, "bin", "cloudmgr-store")
    return tool if os.access(tool, os.X_OK) else shutil.which("cloudmgr-store")


def check_store(report: Report, flat: Any, proxy: Any, wrapper: Any,
                root: Optional[str], library_ok: bool) -> bool:
    where, source = store_location(root)
    if root:
        os.environ["CLOUDMGR_ROOT"] = where  # the library reads it at InitMgr
    label = "%s (from %s)" % (where, source)
    if not os.path.isdir(where):
        report.fail("store", "%s: no such directory; `cloudmgr-store --root %s init` makes "
                    "a store" % (label, where))
        return False
    tool = store_tool(proxy)
    if tool is not None:
        shown = subprocess.run([tool, "--root", where, "show"], capture_output=True,
                               text=True, timeout=60)
        if shown.returncode != 0:
            lines = (shown.stderr or shown.stdout).strip().splitlines() or ["no output"]
            report.fail("store", "%s: cloudmgr-store show failed (exit %d): %s"
                        % (label, shown.returncode, lines[-1]))
            return False
    if not library_ok:
        report.skip("store", "%s: not opened, the library is missing" % label)
        return False
    code = flat.PyCloudMgrWrapper_InitMgr(wrapper, dict(INIT_INFO))
    if code != Code.S_CLOUNDMGR_OK:
        report.fail("store", "%s: the library does not open it: %s (%d)"
                    % (label, code_name(code), code))
        return False
    report.ok("store", "%s opens" % label)
    return True


def check_remote(report: Report, flat: Any, proxy: Any, wrapper: Any, source: str,
                 library_ok: bool, ask: bool) -> None:
    """The remote cloud: the tool's checks of the catalog, its TLS, the
    sign-in and the object store, and whether the library opens it."""
    tool = store_tool(proxy)
    token = read_token("CLOUDMGR_ACCESS_TOKEN", ask, "access token: ")
    label = "the remote cloud (CLOUDMGR_CATALOG from %s)" % (
        "the environment" if source == "CLOUDMGR_CATALOG" else source)
    checks: List[Tuple[str, str, str]] = []
    if tool is None:
        report.skip("catalog", "no cloudmgr-store to check it with")
    else:
        done = subprocess.run([tool, "remote", "check", "--json"], input=(token or "") + "\n",
                              capture_output=True, text=True, timeout=180)
        try:
            checks = [(c["check"], c["status"], c["detail"])
                      for c in json.loads(done.stdout)["checks"]]
        except (ValueError, KeyError, TypeError):
            lines = (done.stderr or done.stdout).strip().splitlines() or ["no output"]
            report.fail("catalog", "cloudmgr-store remote check failed (exit %d): %s"
                        % (done.returncode, lines[-1]))
    reached = all(status != "FAIL" for name, status, _ in checks
                  if name in ("catalog", "catalog TLS"))
    if not library_ok:
        report.skip("store", "%s: not opened, the library is missing" % label)
    elif not reached:
        report.skip("store", "%s: the library cannot reach the catalog (below)" % label)
    else:
        code = flat.PyCloudMgrWrapper_InitMgr(wrapper, dict(INIT_INFO))
        if code == Code.S_CLOUNDMGR_OK:
            report.ok("store", "%s opens" % label)
        else:
            report.fail("store", "%s: the library does not open it: %s (%d)"
                        % (label, code_name(code), code))
    for name, status, detail in checks:
        {"ok": report.ok, "FAIL": report.fail}.get(status, report.skip)(name, detail)
    if tool is None and library_ok:
        check_sign_in(report, flat, wrapper, ask, token)
    elif library_ok and reached:
        check_content_sign_in(report, flat, wrapper)


def check_sign_in(report: Report, flat: Any, wrapper: Any, ask: bool,
                  token: Optional[str] = None) -> None:
    if token is None:
        token = read_token("CLOUDMGR_ACCESS_TOKEN", ask, "access token: ")
    if token is None:
        report.skip("sign-in", "no token (set CLOUDMGR_ACCESS_TOKEN, or use --ask-token)")
    else:
        code, server = flat.PyCloudMgrWrapper_MGRAuthorization(wrapper, {"AccessToken": token})
        if code == Code.S_CLOUNDMGR_OK:
            report.ok("sign-in", "the access token signs in")
        else:
            report.fail("sign-in", "the access token does not sign in: %s (%d), server code %d"
                        % (code_name(code), code, server))
    check_content_sign_in(report, flat, wrapper)


def check_content_sign_in(report: Report, flat: Any, wrapper: Any) -> None:
    content = os.environ.get("CLOUDMGR_CONTENT_TOKEN")
    if content:
        code = flat.PyCloudMgrWrapper_HXAuthorization(
            wrapper, {"RevisionAPI": "1", "HXToken": content})
        if code == Code.S_CLOUNDMGR_OK:
            report.ok("content sign-in", "the content token signs in")
        else:
            report.fail("content sign-in", "the content token does not sign in: %s (%d)"
                        % (code_name(code), code))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="pycloudmgr-doctor", description="Says why the cloud module does not work.")
    parser.add_argument("--root", help="the store directory (default: as the library finds it)")
    parser.add_argument("--ask-token", action="store_true",
                        help="ask for the access token when CLOUDMGR_ACCESS_TOKEN is not set")
    args = parser.parse_args(argv)
    report = Report()
    modules = check_module(report)
    if modules is None:
        report.skip("library", "the module does not import")
        report.skip("store", "the module does not import")
        report.skip("sign-in", "the module does not import")
        return 1
    flat, proxy = modules
    wrapper = flat.new_PyCloudMgrWrapper()  # the flat call: no warning of its own
    try:
        library_ok = check_library(report, proxy)
        catalog, source = library_setting("CLOUDMGR_CATALOG")
        if catalog is not None:  # the library uses it, whatever --root says
            check_remote(report, flat, proxy, wrapper, source, library_ok, args.ask_token)
        elif check_store(report, flat, proxy, wrapper, args.root, library_ok):
            check_sign_in(report, flat, wrapper, args.ask_token)
        else:
            report.skip("sign-in", "no store to sign in to")
    finally:
        flat.delete_PyCloudMgrWrapper(wrapper)
    if report.failed:
        print("%d check%s failed; CLOUDMGR_DEBUG=1 makes the library trace its failures"
              % (report.failed, "" if report.failed == 1 else "s"), file=sys.stderr)
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
