"""Events from many library threads at once: cancellation and retry answers
from Python threads, answers of concurrent retry questions kept apart,
transfers that finish before their start call returns, and interpreter exit
while library threads still report. Every wait is bounded: a fault fails the
test instead of hanging it."""
import collections
import json
import threading

import pytest

from fakecloud import CR
from recorder import Recorder

SETTING = {"SettingDLSrcPath": "cloud/s.cfg", "SettingDLToPath": "/tmp/s.cfg"}
WAIT = 20.0


def answers(fake, op):
    return {e["args"]["thread_id"]: e["answer"] for e in fake.calls(op)}


def test_many_threads_with_python_cancelling_and_answering(mod, fake, w):
    tids = list(range(3001, 3017))
    cancelled = set(tids[::2])
    retry = {tid: tid % 3 == 0 for tid in tids}

    def react(event):
        if event[0] == "BGUD_Retry":
            mod.PyCloudMgrWrapper_SetRetry(w, retry[event[2]])

    rec = Recorder(react)
    mod.PyCloudMgrWrapper_SetPyCallback(w, rec)
    for tid in tids:
        tail = [["wait_cancel", 15000]] if tid in cancelled else [["check_cancel"]]
        events = ([["wait_signal", "go"], ["begin"],
                   ["progress64", "f%d" % tid, 1, 2, 3, tid, 2 ** 40 + tid, 5, 6],
                   ["check_retry", "f%d" % tid],
                   ["check_cancel"],
                   ["signal", "ready-%d" % tid]]
                  + tail
                  + [["progress64", "f%d" % tid, 2, 2, 0, 2 * tid, 2 ** 40 + tid, 0, 6],
                     ["complete", 0]])
        assert fake.start_thread(1, events, thread_id=tid) == tid

    failures = []

    def canceller(mine):
        for tid in mine:
            if not fake.wait_signal("ready-%d" % tid, WAIT):
                failures.append(tid)
            mod.PyCloudMgrWrapper_CancelThread(w, tid)
            mod.PyCloudMgrWrapper_CheckCancel(w, tid)

    ordered = sorted(cancelled)
    workers = [threading.Thread(target=canceller, args=(ordered[i::3],)) for i in range(3)]
    for t in workers:
        t.start()
    fake.signal("go")
    for t in workers:
        t.join(WAIT)
    assert not any(t.is_alive() for t in workers)
    assert fake.wait_idle(WAIT)
    assert failures == []

    counts = collections.Counter((e[0], e[2] if e[0] != "BGUD_Progress" else None) for e in rec.events)
    assert counts[("BGUD_Progress", None)] == 2 * len(tids) - len(cancelled)
    for tid in tids:
        assert counts[("BGUD_Retry", tid)] == 1
        assert counts[("BGUD_Done", tid)] == 1
    done = {e[2]: e[1] for e in rec.events if e[0] == "BGUD_Done"}
    assert done == {tid: 2 if tid in cancelled else 0 for tid in tids}
    assert answers(fake, "sink.CheckRetry") == retry
    assert answers(fake, "sink.CheckCancel") == {tid: tid in cancelled for tid in tids}
    # Completion removed every id again.
    assert not any(mod.PyCloudMgrWrapper_CheckCancel(w, tid) for tid in tids)


@pytest.mark.parametrize("second_answer", [None, False])
def test_concurrent_retry_questions_keep_their_answers(mod, fake, w, second_answer):
    first, second = 3101, 3102
    first_answered = threading.Event()
    second_done = threading.Event()
    overlap = {}

    def react(event):
        name, tid = event[0], event[2]
        if name == "BGUD_Retry" and tid == first:
            mod.PyCloudMgrWrapper_SetRetry(w, True)
            first_answered.set()
            # Stay inside this question until the other one has been answered
            # and its transfer has completed.
            overlap["first"] = second_done.wait(WAIT)
        elif name == "BGUD_Retry" and tid == second:
            overlap["second"] = first_answered.wait(WAIT)
            if second_answer is not None:
                mod.PyCloudMgrWrapper_SetRetry(w, second_answer)
        elif name == "BGUD_Done" and tid == second:
            second_done.set()

    mod.PyCloudMgrWrapper_SetPyCallback(w, Recorder(react))
    for tid in (first, second):
        fake.start_thread(1, [["wait_signal", "go"], ["check_retry", "p%d" % tid], ["complete", 0]],
                          thread_id=tid)
    fake.signal("go")
    assert fake.wait_idle(WAIT)
    assert overlap == {"first": True, "second": True}
    assert answers(fake, "sink.CheckRetry") == {first: True, second: False}


def test_shared_answer_reaches_a_question_from_a_library_thread(mod, fake, w):
    mod.PyCloudMgrWrapper_SetPyCallback(w, Recorder())
    mod.PyCloudMgrWrapper_SetRetry(w, True)
    fake.start_thread(1, [["check_retry", "a"], ["check_retry", "a"]], thread_id=3150)
    assert fake.wait_idle(WAIT)
    assert [e["answer"] for e in fake.calls("sink.CheckRetry")] == [True, False]


@pytest.mark.parametrize("events, expected", [
    ([["complete", CR.kCancelled]], [("BGUD_Done", 2, 3201, 41)]),
    ([["check_retry", "s.cfg"], ["complete", 0]], [("BGUD_Retry", 19, 3201, 41), ("BGUD_Done", 0, 3201, 41)]),
])
def test_transfer_finishing_before_its_start_returns(mod, fake, w, ptr_text, events, expected):
    # The start call returns a while after the transfer has begun its first
    # report, so that report runs before the thread id is registered.
    fake.result("DownloadFiles", {"out": {"thread_id": 3201},
                                  "transfer": {"events": events, "return_after_event": 0,
                                               "return_delay_ms": 200}})
    rec = Recorder()
    mod.PyCloudMgrWrapper_SetPyCallback(w, rec)
    assert mod.PyCloudMgrWrapper_DownloadSetting(w, 41, SETTING) == (0, 3201)
    assert fake.wait_idle(WAIT)
    assert rec.events == expected
    # No entry is left behind for the finished transfer.
    mod.PyCloudMgrWrapper_CheckRetry(w, 3201, ptr_text)
    assert rec.events[-1] == ("BGUD_Retry", 19, 3201, 0)


def test_unregistered_library_thread_is_not_held_up_without_a_start(mod, fake, w):
    rec = Recorder()
    mod.PyCloudMgrWrapper_SetPyCallback(w, rec)
    fake.start_thread(1, [["check_retry", "a"], ["complete", 0]], thread_id=3301)
    assert fake.wait_idle(WAIT)
    assert rec.events == [("BGUD_Retry", 19, 3301, 0), ("BGUD_Done", 0, 3301, 0)]


@pytest.fixture
def ptr_text(ptr):
    return ptr.new_lpctstr("s.cfg")


EXIT_CHILD = """
import atexit, json, sys, threading
def after_module_exit():
    state = fake.state()
    ends = [e["args"]["stopped"] for e in fake.calls("transfer.end")]
    print("AFTER", json.dumps({"transfers": [t["done"] for t in state["transfers"]],
                               "ends": ends}), flush=True)
atexit.register(after_module_exit)   # runs after the module's own handler
import _PyCloudMgrWrapper as m
fake.reset()
fake.script(journal_sink=False)
w = m.new_PyCloudMgrWrapper()
seen = []
def callback(*event):
    seen.append(event[0])
    if event[0] == "BGUD_Retry":
        m.PyCloudMgrWrapper_SetRetry(w, len(seen) % 2 == 0)
if USE_CALLABLE:
    m.PyCloudMgrWrapper_SetPyCallback(w, callback)
loop = [["progress64", "p", 1, 2, 3, 4, 5, 6, 7], ["check_cancel"], ["check_retry", "p"]]
for inst in (1, 1, 1, 2, 2):
    tid = fake.start_thread(inst, [["signal", "running"], ["repeat", -1, loop]], on_release="complete")
    assert tid
assert fake.wait_signal("running", 10000)
EXTRA
print("EXITING", flush=True)
"""


@pytest.mark.parametrize("use_callable, extra", [
    (True, ""),
    (False, ""),
    (True, "threading.Thread(target=lambda: [m.PyCloudMgrWrapper_CancelThread(w, 1001) for _ in iter(int, 1)], daemon=True).start()"),
    (True, "sys.exit(4)"),
])
def test_interpreter_exit_while_library_threads_report(run_child, use_callable, extra):
    rc, out, err = run_child(EXIT_CHILD.replace("USE_CALLABLE", str(use_callable)).replace("EXTRA", extra), timeout=60)
    assert rc is not None, err
    assert rc == (4 if "exit(4)" in extra else 0), err
    assert "Fatal" not in err and "Traceback" not in err, err
    after = [line for line in out.splitlines() if line.startswith("AFTER ")]
    assert len(after) == 1, out
    state = json.loads(after[0][len("AFTER "):])
    # The module's exit handler released the library, which stopped and
    # joined all five transfers.
    assert state["transfers"] == []
    assert state["ends"] == ["release"] * 5
    if "exit(4)" not in extra:
        assert "EXITING" in out
