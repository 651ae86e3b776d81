"""Releasing the wrapper (Uninitialize, or its deletion) while other Python
threads are inside operations, against the recording fake library.

For each operation that calls the library, in a child interpreter of its
own (a use after free may crash it):
- held: one call is held inside the library (the fake holds it until told)
  while another thread releases the wrapper. The release must wait for the
  call, every call on an instance must come before that instance's release,
  and after an Uninitialize the operation gives its default without a
  library call;
- polled: PCM_RACE_TRIALS times (default 3), three threads call the
  operation without pause while the main thread releases the wrapper.

A fault shows as a problem line, a crash, or (in a sanitizer build) a
report. Every wait is bounded.
"""

import concurrent.futures
import json
import os
import textwrap

import pytest

TRIALS = int(os.environ.get("PCM_RACE_TRIALS", "3"))
WATCHDOG = 60
CHILD_TIMEOUT = WATCHDOG + 30

INIT = {"ProductName": "P", "Version": "1", "VersionType": "R",
        "BuildNumber": "1", "SR": "S", "Locale": "en"}
PRESET = [{"cloudpath": "/c/p"}, {"k": "v"}, {"h": "1"}, {"/c/p/a": "L:/a"},
          {"t": "2"}]
SETTING = [{"cloudpath": "/c/s", "settingsrcpath": "/c/s/x"},
           {"settingsrcpath": "L:/x"}]
PROJECT = [{"k": "v"}, {"L:/a": "/c/j/a"}, ["/c/j/sub"], "L:/j", "/c/j"]
MEDIA = [{"mediafoldercloudpath": "/c/m", "type": "Photo",
          "mediafilecloudpath": "/c/m/a", "mediafilelocalpath": "L:/a"},
         {"k": "v"}, None]
PAGE = {"page": {"entries": [{"text": "t", "meta": [["k", "v"]]}] * 3}}

# (operation, arguments, the library call that is held (one the operation
# makes without the interpreter lock), its scripted result)
OPERATIONS = [
    ("InitMgr", [INIT], "GetInitStatus", {}),
    ("MGRAuthorization", [{"AccessToken": "t"}], "Authorize", {}),
    ("HXAuthorization", [{"RevisionAPI": "r", "HXToken": "t"}], "AuthorizeHX", {}),
    ("GetAccountInfoEmail", [], "GetAccountInfo", {"out": {"email": "e@x"}}),
    ("GetAccountInfoStorage", [], "GetStorageInfo", {}),
    ("GetHowToURL", [], "GetInfoURLLength", {"result": 8}),
    ("CheckCloudServiceExpired", [], None, {}),
    ("GetTotalPageNum", [0], "GetChangePageCount", {}),
    ("GetTotalPageNumHX", [3], "GetChangePageCountHX", {}),
    ("GetChangesByPageIdx", [{"ap": "x"}], "GetChangePage", PAGE),
    ("CheckFileExist", ["/c/f"], "QueryCloudFileExist", {"hr": "0x80004005"}),
    ("DeleteCloudFolder", ["/c/d"], "DeleteCloudItem", {}),
    ("DeleteCloudSingleFile", ["/c/f"], "DeleteCloudItem", {}),
    ("HandleUploadComplete", ["Video", "/c/d"], "UpdateFolderMeta", {}),
    ("CopyFolderFiles", ["/c/s", "/c/d", {"k": "v"}], "CopyCloudFolder", {}),
    ("UploadPreset", [1] + PRESET, "CreateFolder", {}),
    ("DownloadPreset", [1, [("n", "/c/a", "L:/a", 3)]], "DownloadFiles", {}),
    ("DownloadThumbs", [1, [{"ThumbBDLSrcPath": "/c/b"}]], "DownloadFiles", {}),
    ("UploadSetting", [1] + SETTING, "UploadFolderFile", {}),
    ("DownloadSetting", [1, {"SettingDLSrcPath": "/c/x"}], "DownloadFiles", {}),
    ("UploadProject", [1] + PROJECT, "CreateFolder", {}),
    ("DownloadProject", [1, [("L:/a", "/c/a")]], "DownloadFiles", {}),
    ("UploadMedia", [1] + MEDIA, "UploadMediaFiles", {}),
    ("DownloadMedia", [1, [("L:/a", "/c/a")]], "DownloadFiles", {}),
    ("DownloadMediaThumbs", [1, [{"ThumbDLSrcPath": "/c/a"}]], "DownloadFiles", {}),
]

CHILD = """
import faulthandler, json, threading
from fakecloud import poll_while_released
faulthandler.enable()
faulthandler.dump_traceback_later({watchdog}, exit=True)
m = load_module()
NAME, ARGS, HELD, RESULT, TRIALS = {case}
WAIT = 20.0
problems = []
operation = getattr(m, "PyCloudMgrWrapper_" + NAME)

def release(w, how):
    if how == "uninitialize":
        m.PyCloudMgrWrapper_Uninitialize(w)
    else:
        m.delete_PyCloudMgrWrapper(w)

def check_nothing_left(what):
    if not fake.wait_idle(WAIT):
        problems.append("%s: fake threads still running" % what)
    state = fake.state()
    if state["instances"] or state["proxies"]:
        problems.append("%s: left in the library: %s" % (what, state))

def held(how):
    fake.reset()
    w = m.new_PyCloudMgrWrapper()
    fake.result(HELD, dict(RESULT, signal="inside", wait_signal="go"))
    out = {{}}
    caller = threading.Thread(target=lambda: out.setdefault("result", operation(w, *ARGS)))
    caller.start()
    if not fake.wait_signal("inside", WAIT):
        problems.append("held %s: the call never reached the library" % how)
    done = threading.Event()
    releaser = threading.Thread(target=lambda: (release(w, how), done.set()))
    releaser.start()
    if done.wait(0.05):
        problems.append("held %s: the release ended while a call was in the library" % how)
    fake.signal("go")
    caller.join(WAIT)
    releaser.join(WAIT)
    if caller.is_alive() or releaser.is_alive():
        problems.append("held %s: the call or the release did not end" % how)
        return
    journal = fake.journal()
    released = {{e["args"]["inst"]: e["seq"] for e in journal if e["op"] == "ReleaseOVCloudMgr"}}
    late = [e["op"] for e in journal
            if e["inst"] in released and e["seq"] > released[e["inst"]]]
    if late:
        problems.append("held %s: calls after the instance's release: %s" % (how, late))
    if "result" not in out:
        problems.append("held %s: the call raised" % how)
    if how == "uninitialize":
        before = len(fake.journal())
        operation(w, *ARGS)
        if fake.journal()[before:]:
            problems.append("after Uninitialize: library calls %s"
                            % [e["op"] for e in fake.journal()[before:]])
        m.delete_PyCloudMgrWrapper(w)
    check_nothing_left("held %s" % how)

def polled(how, trial):
    fake.reset()
    w = m.new_PyCloudMgrWrapper()
    poll_while_released(m, w, operation, ARGS, how, problems)
    if how == "uninitialize":
        m.delete_PyCloudMgrWrapper(w)
    check_nothing_left("polled %s %d" % (how, trial))

for how in ("uninitialize", "delete"):
    if HELD is not None:
        print("CALL held", how, flush=True)
        held(how)
    for trial in range(TRIALS):
        print("CALL polled", how, trial, flush=True)
        polled(how, trial)
faulthandler.cancel_dump_traceback_later()
print("RESULT " + json.dumps(problems), flush=True)
"""


def run_operation(run_child, case):
    name = case[0]
    code = CHILD.format(watchdog=WATCHDOG, case=repr(tuple(case) + (TRIALS,)))
    rc, out, err = run_child(code, timeout=CHILD_TIMEOUT)
    lines = out.splitlines()
    results = [line for line in lines if line.startswith("RESULT ")]
    if rc != 0 or len(results) != 1:
        calls = [line for line in lines if line.startswith("CALL")]
        tail = "\n    ".join(err.splitlines()[-12:])
        return "%s: rc=%s after %s\n    %s" % (name, rc, calls[-1] if calls else "(none)", tail)
    problems = json.loads(results[0][len("RESULT "):])
    return "%s: %s" % (name, "; ".join(problems[:5])) if problems else None


def test_release_waits_for_every_operation_in_the_library(run_child):
    first = run_operation(run_child, OPERATIONS[0])   # lays the child layout out
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        rest = list(pool.map(lambda case: run_operation(run_child, case), OPERATIONS[1:]))
    failures = [f for f in [first] + rest if f]
    assert not failures, "\n".join(failures)


# --- the release asked for by Python code that an operation runs -------------

FROM_INSIDE = """
import faulthandler, json
faulthandler.enable()
faulthandler.dump_traceback_later(30, exit=True)
m = load_module()
fake.reset()
w = m.new_PyCloudMgrWrapper()
HOW = {how!r}

class Releasing:
    # An integer whose __index__ releases the wrapper that reads it.
    def __index__(self):
        if HOW == "uninitialize":
            m.PyCloudMgrWrapper_Uninitialize(w)
        else:
            m.delete_PyCloudMgrWrapper(w)
        # The operation that runs this still holds the library.
        state = fake.state()
        print("INSIDE", json.dumps(len(state["instances"])), flush=True)
        return 7

fake.result("GetChangePage", {{"page": {{"entries": [{{"text": "t"}}]}}}})
print("RESULT", json.dumps({call}), flush=True)
state = fake.state()
print("AFTER", json.dumps([len(state["instances"]), len(state["proxies"]), state["abandoned"]]),
      flush=True)
try:
    print("LATER", json.dumps(m.PyCloudMgrWrapper_GetTotalPageNum(w, 0)), flush=True)
except ValueError as e:
    print("LATER", json.dumps(str(e)), flush=True)
"""


@pytest.mark.parametrize("how", ["uninitialize", "delete"])
@pytest.mark.parametrize("call, result", [
    ("m.PyCloudMgrWrapper_DownloadPreset(w, 3, [('n', '/c/a', 'L:/a', Releasing())])",
     [0, 1001]),
    ("m.PyCloudMgrWrapper_GetChangesByPageIdx(w, {'idx': Releasing()})",
     [0, {"0": [0, 0, {}, 0, "t", 0]}]),
])
def test_release_from_inside_an_operation_ends_with_it(run_child, how, call, result):
    rc, out, err = run_child(FROM_INSIDE.format(how=how, call=call), timeout=60)
    assert rc == 0, err[-3000:]
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    # The release (or deletion) asked for inside waits for the operation,
    # which finishes with the library ...
    assert json.loads(lines["INSIDE"]) == 2
    assert json.loads(lines["RESULT"]) == result
    # ... and the library is given back as the operation returns.
    assert json.loads(lines["AFTER"]) == [0, 0, 0]
    later = json.loads(lines["LATER"])
    if how == "uninitialize":
        assert later == [1, 0]
    else:
        assert "already deleted" in later
