"""The doctor (python3 -m pycloudmgr.doctor, and bin/pycloudmgr-doctor of the
tree): one line per check, a one-line cause per failure, exit status 1 when
a check failed, and the token never in its output."""

import os
import subprocess

import pytest

from e2esupport import PYTHON, STAGE, STAGE_PYTHON, copy_python_dir, make_store

NOT_A_LIBRARY = b"this is a text file, not a shared object\n" * 4
CHECKS = ("module", "library", "store", "sign-in")


def doctor(python_dir, env, *args, stdin=None):
    """Runs the doctor with the module of python_dir: (exit status, {check:
    line}, whole output)."""
    child_env = {k: v for k, v in os.environ.items()
                 if k not in ("CLOUDMGR_ROOT", "CLOUDMGR_ACCESS_TOKEN", "CLOUDMGR_CONTENT_TOKEN",
                              "CLOUDMGR_CATALOG", "CLOUDMGR_CA_FILE")}
    child_env.update(env, PYTHONPATH=str(python_dir))
    done = subprocess.run([PYTHON, "-m", "pycloudmgr.doctor"] + list(args), env=child_env,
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


@pytest.mark.parametrize("make_dir", [False, True])
def test_no_store_at_the_location(tmp_path, make_dir):
    where = tmp_path / "nothing"
    if make_dir:
        where.mkdir()
    rc, lines, out = doctor(STAGE_PYTHON, {"XDG_DATA_HOME": str(tmp_path)}, "--root", str(where))
    assert rc == 1
    assert statuses(lines) == {"module": "ok", "library": "ok", "store": "FAIL",
                               "sign-in": "skip"}
    assert lines["store"][1].startswith("store: %s (from --root): " % where)
    if not make_dir:
        assert "no such directory" in lines["store"][1]
    else:
        assert "cloudmgr-store show failed (exit 1)" in lines["store"][1]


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
