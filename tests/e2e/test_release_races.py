"""Releasing the wrapper (Uninitialize, or its deletion) while Python threads
call its operations, through the real library and one local store.

Each operation runs in a worker process of its own (a use after free may
crash it) under a watchdog: PCM_RACE_TRIALS times (default 3) for each way
of releasing, a signed-in wrapper gets three threads that call the operation
without pause while the main thread releases it. Nothing may crash, hang,
raise anything but the ValueError of a deleted wrapper, or (in a sanitizer
build) be reported.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from e2esupport import write

TRIALS = int(os.environ.get("PCM_RACE_TRIALS", "3"))
WATCHDOG = 60
E2E_DIR = str(Path(__file__).resolve().parent)

# (operation, arguments); the store holds /Base with b0..b2 and /Keep.
OPERATIONS = [
    ("InitMgr", "[support.INIT_INFO]"),
    ("MGRAuthorization", "[{'AccessToken': store.access_token}]"),
    ("HXAuthorization", "[{'RevisionAPI': '1', 'HXToken': store.content_token}]"),
    ("GetAccountInfoEmail", "[]"),
    ("GetAccountInfoStorage", "[]"),
    ("GetHowToURL", "[]"),
    ("CheckCloudServiceExpired", "[]"),
    ("GetTotalPageNum", "[0]"),
    ("GetTotalPageNumHX", "[0]"),
    ("GetChangesByPageIdx", "[{'idx': 1}]"),
    ("CheckFileExist", "['/Base/b0.bin']"),
    ("DeleteCloudFolder", "['/Gone/%d' % next(counter)]"),
    ("DeleteCloudSingleFile", "['/Gone/f%d' % next(counter)]"),
    ("HandleUploadComplete", "['Project', '/Keep']"),
    ("CopyFolderFiles", "['/Base', '/Copies/%s-%d' % (tag, next(counter)), {'k': 'v'}]"),
    ("UploadPreset", "[1, {'cloudpath': '/Up/%s-%d' % (tag, next(counter))}, {}, {}, "
                     "{'/Up/%s-%d/a.bin' % (tag, next(counter)): setup['source']}, {}]"),
    ("DownloadPreset", "[2, [('n', '/Base/b1.bin', target(), setup['size'])]]"),
    ("DownloadSetting", "[3, {'SettingDLSrcPath': '/Base/b2.bin', 'SettingDLToPath': target()}]"),
    ("DownloadProject", "[4, [(target(), '/Base/b0.bin')]]"),
    ("DownloadMedia", "[5, [(target(), '/Base/b1.bin')]]"),
]

WORKER = """
import faulthandler, itertools, json, os, sys
faulthandler.enable()
faulthandler.dump_traceback_later({watchdog}, exit=True)
sys.path.insert(0, {e2e!r})
import e2esupport as support
from fakecloud import poll_while_released
m = support._PyCloudMgrWrapper
setup = json.loads({setup!r})
store = support.Store(*setup["store"])
NAME, TRIALS = {name!r}, {trials!r}
counter = itertools.count()
targets = itertools.count()
problems = []
operation = getattr(m, "PyCloudMgrWrapper_" + NAME)

def target():
    return os.path.join(setup["downloads"], "%s-%d" % (NAME, next(targets)))

def signed_in():
    w = m.new_PyCloudMgrWrapper()
    m.PyCloudMgrWrapper_SetPyCallback(w, lambda *event: None)
    for name, args in (("InitMgr", [support.INIT_INFO]),
                       ("MGRAuthorization", [{{"AccessToken": store.access_token}}]),
                       ("HXAuthorization", [{{"RevisionAPI": "1",
                                              "HXToken": store.content_token}}])):
        result = getattr(m, "PyCloudMgrWrapper_" + name)(w, *args)
        if result not in (0, (0, 0)):
            problems.append("%s gave %r" % (name, result))
    return w

for how in ("uninitialize", "delete"):
    for trial in range(TRIALS):
        tag = "%s-%d" % (how, trial)
        print("CALL", how, trial, flush=True)
        w = signed_in()
        args = {args}
        poll_while_released(m, w, operation, args, how, problems)
        if how == "uninitialize":
            m.delete_PyCloudMgrWrapper(w)
faulthandler.cancel_dump_traceback_later()
print("RESULT " + json.dumps(problems), flush=True)
"""


@pytest.fixture
def shared(session, store, local):
    """The store's content for the workers, and their directories."""
    size = 200 * 1024
    files = {"/Base/b%d.bin" % k: write(local / ("b%d" % k), bytes([k]) * size)
             for k in range(3)}
    assert session.run(session.w.UploadPreset(
        1, {"cloudpath": "/Base"}, {}, {}, files, {}), 1) == 0
    assert session.run(session.w.UploadPreset(
        2, {"cloudpath": "/Keep"}, {}, {}, {}, {}), 2) == 0
    downloads = local / "downloads"
    downloads.mkdir()
    return {"store": [str(store.root), store.access_token, store.content_token],
            "source": files["/Base/b0.bin"], "size": size,
            "downloads": str(downloads)}


def test_release_waits_for_every_operation_in_the_library(shared, tmp_path):
    # Every worker is a process of its own; against a remote store each keeps
    # a pool of catalog connections, so they keep small ones to stay within
    # the test server's connection limit.
    env = dict(os.environ, CLOUDMGR_MAX_TRANSFERS="2")
    workers = []
    for name, args in OPERATIONS:
        code = textwrap.dedent(WORKER).format(
            watchdog=WATCHDOG, e2e=E2E_DIR, setup=json.dumps(shared), name=name,
            trials=TRIALS, args=args)
        # Standard error goes to a file: the workers are read one after
        # another, and a pipe that fills up (CLOUDMGR_DEBUG=1 traces a lot)
        # would stop a worker that is not read yet.
        err_file = open(tmp_path / ("%s.err" % name), "w+")
        workers.append((name, err_file, subprocess.Popen(
            [sys.executable, "-c", code], stdout=subprocess.PIPE,
            stderr=err_file, text=True, env=env)))
    failures = []
    for name, err_file, proc in workers:
        try:
            out, _ = proc.communicate(timeout=WATCHDOG + 30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        with err_file:
            err_file.seek(0)
            err = err_file.read()
        results = [line for line in out.splitlines() if line.startswith("RESULT ")]
        if proc.returncode != 0 or len(results) != 1:
            calls = [line for line in out.splitlines() if line.startswith("CALL")]
            failures.append("%s: rc=%s after %s\n    %s" % (
                name, proc.returncode, calls[-1] if calls else "(none)",
                "\n    ".join(err.splitlines()[-12:])))
            continue
        problems = json.loads(results[0][len("RESULT "):])
        if problems:
            failures.append("%s: %s" % (name, "; ".join(problems[:5])))
    assert not failures, "\n".join(failures)
