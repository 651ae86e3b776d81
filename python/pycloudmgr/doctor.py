"""Says why the cloud module does not work, as installed for this interpreter.

    python3 -m pycloudmgr.doctor [--root DIR] [--ask-token]
    pycloudmgr-doctor ...                (the same, as a command)

Checks, in order, each on one line ("ok", "FAIL" with its cause, or "skip"):

  module    _PyCloudMgrWrapper and its proxy import, and from where
  library   the cloud library the module loads (../Kernel/Misc/CloudMgr.dll
            from the module's directory) is there, loads (else the dynamic
            linker's reason) and has its factory export
  store     where the local store is and where that came from, as the
            library finds it (`cloudmgr-store [--root DIR] config --json`
            asks the library's own code), and whether the library opens it;
            else whether there is no store there, one this user may not
            read, or a damaged one
  sign-in   whether the access token of $CLOUDMGR_ACCESS_TOKEN (or, with
            --ask-token, typed at the prompt or read from standard input)
            signs in; the content token of $CLOUDMGR_CONTENT_TOKEN likewise

With CLOUDMGR_CATALOG set (the environment or the configuration files, as
`cloudmgr-store config` reports them), the cloud is remote, and
`cloudmgr-store remote check` checks it with the library's settings and
code; in place of the local store's check:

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
  content directory for a store whose content is on a shared mount, in
                    place of the object store's checks: the shared backend
                    is chosen and CLOUDMGR_CONTENT_DIR is a directory it
                    opens (setgid, writable by its owner and group only)

Tokens are never shown or logged. The exit status is 1 when a check failed.
"""

import argparse
import getpass
import json
import os
import shutil
import subprocess
import sys
from typing import Any, Dict, List, Optional, Tuple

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


def store_tool(proxy: Any) -> Optional[str]:
    """The tree's own cloudmgr-store, else the one on PATH."""
    tree = os.path.realpath(os.path.join(proxy.cloud_library_base(), ".."))
    tool = os.path.join(tree, "bin", "cloudmgr-store")
    return tool if os.access(tool, os.X_OK) else shutil.which("cloudmgr-store")


def library_config(tool: str, root: Optional[str]) -> Tuple[Optional[Dict[str, Any]], str]:
    """`cloudmgr-store config --json`: the library's settings as the library
    resolves them, where the store is and whether the library opens it; or
    (None, why not)."""
    args = [tool] + (["--root", root] if root else []) + ["config", "--json"]
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        return None, "%s does not run: %s" % (tool, e)
    try:
        return json.loads(done.stdout), ""
    except ValueError:
        pass
    lines = done.stderr.strip().splitlines() or ["no output"]
    try:
        why = json.loads(lines[-1])["error"]
    except (ValueError, KeyError, TypeError):
        why = lines[-1]
    return None, "cloudmgr-store config failed (exit %d): %s" % (done.returncode, why)


def source_label(source: str, name: str) -> str:
    """How the doctor names where a setting came from."""
    return {"environment": name, "default": "the default"}.get(source, source)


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


# What the doctor adds to each state of a local store that does not open.
STATE_HINTS = {
    "none": "no cloud store: %(detail)s; `cloudmgr-store --root %(root)s init` makes one",
    "not permitted": "not permitted: %(detail)s; run as the store's owner, or name a "
                     "store of your own with --root or CLOUDMGR_ROOT",
    "damaged": "damaged: %(detail)s; restore the store from a backup "
               "(`cloudmgr-store --root %(root)s verify` checks its content)",
}


def check_store(report: Report, flat: Any, wrapper: Any, config: Dict[str, Any],
                library_ok: bool) -> bool:
    store = config["store"]
    where, state = store["root"], store["state"]
    label = "%s (from %s)" % (where, source_label(store["source"], "CLOUDMGR_ROOT"))
    if state != "ok":
        hint = STATE_HINTS.get(state, state + ": %(detail)s")
        report.fail("store", "%s: %s" % (label, hint % {"detail": store["detail"],
                                                        "root": where}))
        return False
    if not library_ok:
        report.skip("store", "%s: not opened, the library is missing" % label)
        return False
    os.environ["CLOUDMGR_ROOT"] = where  # the library reads it at InitMgr
    code = flat.PyCloudMgrWrapper_InitMgr(wrapper, dict(INIT_INFO))
    if code != Code.S_CLOUNDMGR_OK:
        report.fail("store", "%s: the library does not open it: %s (%d)"
                    % (label, code_name(code), code))
        return False
    report.ok("store", "%s opens" % label)
    return True


def check_remote(report: Report, flat: Any, tool: str, wrapper: Any, source: str,
                 library_ok: bool, ask: bool) -> None:
    """The remote cloud: the tool's checks of the catalog, its TLS, the
    sign-in and the object store, and whether the library opens it."""
    token = read_token("CLOUDMGR_ACCESS_TOKEN", ask, "access token: ")
    label = "the remote cloud (CLOUDMGR_CATALOG from %s)" % (
        "the environment" if source == "environment" else source)
    checks: List[Tuple[str, str, str]] = []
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
    if library_ok and reached:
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
        tool = store_tool(proxy)
        config, why = library_config(tool, args.root) if tool else (None, "")
        if tool is None or config is None:
            if tool is None and not library_ok:
                report.skip("store", "no library and no cloudmgr-store to find it with")
            elif tool is None:
                report.fail("store", "no cloudmgr-store beside the library or on PATH "
                            "to ask where the library finds the store")
            else:
                report.fail("store", why)
            report.skip("sign-in", "no store to sign in to")
        elif config["cloud"] == "remote":  # whatever --root says
            source = config["settings"]["CLOUDMGR_CATALOG"]["source"]
            check_remote(report, flat, tool, wrapper, source, library_ok, args.ask_token)
        elif check_store(report, flat, wrapper, config, library_ok):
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
