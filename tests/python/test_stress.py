"""Stress against the recording fake library: many transfers at once on the
fake's own threads, with progress, cancel polls, retry questions and
completions; Python threads that cancel and answer; callables that replace
or clear themselves; the wrapper deleted mid-transfer; the interpreter
exiting mid-transfer.

Every scenario runs in a child interpreter under a watchdog
(faulthandler's dump_traceback_later with exit=True, and the child's own
timeout), so a crash or a deadlock fails the test with the threads' stacks
instead of hanging or ending the run. Counts are fixed and every wait is
bounded. The child prints one line "RESULT <json>" with the problems it
found; the parent asserts that there are none.

What "every transfer ends with exactly one BGUD_Done" means where the
callable is gone:
- a callable cleared (SetPyCallback None) before a transfer completes never
  sees that completion; the transfer's registry entry is still removed;
- a callable cleared by itself while events flow sees each completion at
  most once;
- at interpreter exit the module stops delivering events before it releases
  the library, so the completions that the release causes are not delivered.
"""

import json
import textwrap

import pytest

WATCHDOG = 60          # seconds; the child dumps every thread's stack and exits
CHILD_TIMEOUT = WATCHDOG + 30

LIB = """
import collections, faulthandler, json, sys, threading, time
faulthandler.dump_traceback_later({watchdog}, exit=True)
{load}
fake.reset()
problems = []
WAIT = 30.0

def problem(text):
    problems.append(text)

class Events:
    \"\"\"Every event that reached this callable, with a condition to wait on.\"\"\"
    def __init__(self, react=None):
        self.items = []
        self.cond = threading.Condition()
        self.react = react
    def __call__(self, *event):
        with self.cond:
            self.items.append(event)
            self.cond.notify_all()
        if self.react is not None:
            self.react(event)
    def wait(self, predicate, timeout=WAIT):
        with self.cond:
            return self.cond.wait_for(lambda: predicate(self.items), timeout)

def done_count(items):
    return sum(1 for e in items if e[0] == "BGUD_Done")

def counts(items, name):
    \"\"\"name -> Counter of thread ids (of paths for progress).\"\"\"
    key = 5 if name == "BGUD_Progress" else 2
    return collections.Counter(e[key] for e in items if e[0] == name)

def progress(path, k=1):
    return ["progress64", path, k, 10, 1, k, 10, 1, 100]

def result(**extra):
    faulthandler.cancel_dump_traceback_later()
    print("RESULT " + json.dumps(dict(extra, problems=problems)), flush=True)
"""


def run_scenario(run_child, body, expect_rc=0, timeout=CHILD_TIMEOUT, load=True):
    code = LIB.format(watchdog=WATCHDOG, load="m = load_module()" if load else "")
    code += textwrap.dedent(body)
    rc, out, err = run_child(code, timeout=timeout)
    tail = "\n".join(err.splitlines()[-40:])
    assert rc == expect_rc, "child rc=%s (None: killed at the timeout)\n%s" % (rc, tail)
    results = [line for line in out.splitlines() if line.startswith("RESULT ")]
    assert len(results) == 1, "no RESULT line\nstdout: %s\nstderr: %s" % (out[-2000:], tail)
    assert "Fatal Python error" not in err, tail
    data = json.loads(results[0][len("RESULT "):])
    assert data["problems"] == [], "\n".join(data["problems"][:30])
    return data, err


# --- many transfers at once ---------------------------------------------------

MANY = """
S_TIDS = list(range(5001, 5033))            # started by FakeCloud_StartThread
CANCEL = lambda tid: tid % 3 == 0
ANSWERED = lambda tid: tid % 4 != 0         # the callable answers these retries
ANSWER = lambda tid: tid % 3 == 1
PROGRESS = 10

def plan(tid):
    path = "f-%d" % tid
    events = [["begin"], ["file_begin", path],
              ["repeat", PROGRESS, [progress(path), ["check_cancel"]]],
              ["check_retry", path]]
    if CANCEL(tid):
        events += [["signal", "ready-%d" % tid], ["wait_cancel", 20000]]
    events += [progress(path, 10), ["file_complete", path, 0], ["complete", 0]]
    return events

w = m.new_PyCloudMgrWrapper()

def react(event):
    if event[0] == "BGUD_Retry" and ANSWERED(event[2]):
        m.PyCloudMgrWrapper_SetRetry(w, ANSWER(event[2]))

events = Events(react)
m.PyCloudMgrWrapper_SetPyCallback(w, events)

# Scripted transfers of the module's start calls, eight per library start.
STARTS = {"DownloadFiles": 6001, "UploadFolderFile": 6101, "DownloadFilesHX": 6201,
          "UploadMediaFiles": 6301}
script = {}
for op, first in STARTS.items():
    script[op] = [{"out": {"thread_id": t}, "transfer": {"events": plan(t)}}
                  for t in range(first, first + 16)]
fake.script(results=script)

MEDIA = {"mediafoldercloudpath": "/c/m", "type": "Photo",
         "mediafilecloudpath": "/c/m/a", "mediafilelocalpath": "L:/a"}
CALLS = [
    lambda n: m.PyCloudMgrWrapper_DownloadSetting(w, n, {"SettingDLSrcPath": "/c/s",
                                                        "SettingDLToPath": "L:/s"}),
    lambda n: m.PyCloudMgrWrapper_DownloadMedia(w, n, [("L:/a", "/c/a")]),
    lambda n: m.PyCloudMgrWrapper_UploadSetting(w, n, {"cloudpath": "/c/s"},
                                                {"settingsrcpath": "L:/s"}),
    lambda n: m.PyCloudMgrWrapper_DownloadPreset(w, n, [("n", "/c/a", "L:/a", 5)], True),
    lambda n: m.PyCloudMgrWrapper_UploadMedia(w, n, MEDIA, {}, {}),
]

mids = {}            # thread id -> nMid, for the module's starts
started = threading.Condition()
start_failures = []

def starter(k):
    for j in range(8):
        n = 100 + 8 * k + j
        code, tid = CALLS[(k + j) % len(CALLS)](n)
        with started:
            if code != 0 or tid == 0 or tid in mids:
                start_failures.append((n, code, tid))
            else:
                mids[tid] = n
            started.notify_all()

stop = threading.Event()

def canceller(tids):
    for tid in tids:
        if tid not in S_TIDS:
            with started:
                if not started.wait_for(lambda: tid in mids, WAIT):
                    problem("start of %d never returned" % tid)
        if not fake.wait_signal("ready-%d" % tid, WAIT):
            problem("transfer %d never got ready to be cancelled" % tid)
        m.PyCloudMgrWrapper_CancelThread(w, tid)
        m.PyCloudMgrWrapper_CheckCancel(w, tid)

def noise():
    # The shared retry flag, set from a thread that asked nothing: it must
    # not reach the questions that the callable answers.
    k = 0
    while not stop.is_set():
        m.PyCloudMgrWrapper_SetRetry(w, k % 2 == 0)
        m.PyCloudMgrWrapper_CheckCancel(w, 5001 + k % 32)
        k += 1
        time.sleep(0.0005)

for t in S_TIDS:
    if fake.start_thread(1 + t % 2, plan(t), thread_id=t) != t:
        problem("fake did not start %d" % t)
starters = [threading.Thread(target=starter, args=(k,)) for k in range(4)]
for t in starters:
    t.start()
for t in starters:
    t.join(WAIT)
all_tids = S_TIDS + sorted(mids)
cancelled = sorted(t for t in all_tids if CANCEL(t))
workers = [threading.Thread(target=canceller, args=(cancelled[k::3],)) for k in range(3)]
workers.append(threading.Thread(target=noise))
for t in workers:
    t.start()
if not events.wait(lambda items: done_count(items) >= len(all_tids)):
    problem("only %d of %d completions arrived" % (done_count(events.items), len(all_tids)))
stop.set()
for t in workers:
    t.join(WAIT)
if not fake.wait_idle(WAIT):
    problem("fake threads still running")
time.sleep(0.05)

if start_failures or len(mids) != 32:
    problem("start calls: %d started, failures %s" % (len(mids), start_failures))
items = list(events.items)
done = counts(items, "BGUD_Done")
retry = counts(items, "BGUD_Retry")
prog = counts(items, "BGUD_Progress")
for tid in all_tids:
    mid = mids.get(tid, 0)
    codes = [(e[1], e[3]) for e in items if e[0] == "BGUD_Done" and e[2] == tid]
    if codes != [(2 if CANCEL(tid) else 0, mid)]:
        problem("tid %d: completions (code, nMid) %s, expected one %s"
                % (tid, codes, (2 if CANCEL(tid) else 0, mid)))
    mids_seen = [e[3] for e in items if e[0] == "BGUD_Retry" and e[2] == tid]
    if mids_seen != [mid]:
        problem("tid %d: retry questions with nMid %s, expected [%d]" % (tid, mids_seen, mid))
    want = PROGRESS + (0 if CANCEL(tid) else 1)
    if prog["f-%d" % tid] != want:
        problem("tid %d: %d progress events, expected %d" % (tid, prog["f-%d" % tid], want))
    if m.PyCloudMgrWrapper_CheckCancel(w, tid):
        problem("tid %d still registered as cancelled after its completion" % tid)
strays = set(done) - set(all_tids)
if strays:
    problem("completions of unknown thread ids %s" % sorted(strays))
for e in fake.calls("sink.CheckRetry"):
    tid = e["args"]["thread_id"]
    if ANSWERED(tid) and e["answer"] != ANSWER(tid):
        problem("retry of %d answered %s, the callable said %s" % (tid, e["answer"], ANSWER(tid)))
m.delete_PyCloudMgrWrapper(w)
state = fake.state()
if state["instances"] or state["proxies"] or state["transfers"]:
    problem("left in the library after deletion: %s" % state)
result(transfers=len(all_tids), events=len(items))
"""


def test_many_transfers_with_cancels_retries_and_completions(run_child):
    data, _ = run_scenario(run_child, MANY)
    assert data["transfers"] == 64


# --- callables that replace or clear themselves -------------------------------

CHAIN = """
LAST = {last!r}
TIDS = list(range(7001, 7033))
PROGRESS = 30
w = m.new_PyCloudMgrWrapper()
lock = threading.Lock()
seen = []                    # (link index, event)

class Link:
    def __init__(self, index):
        self.index = index
        self.calls = 0
    def __call__(self, *event):
        with lock:
            seen.append((self.index, event))
            self.calls += 1
            replace = self.calls == 25
        if replace and self.index + 1 < len(links):
            m.PyCloudMgrWrapper_SetPyCallback(w, links[self.index + 1])
        elif replace and LAST == "clears":
            m.PyCloudMgrWrapper_SetPyCallback(w, None)

links = [Link(k) for k in range(40)]
baseline = [sys.getrefcount(link) for link in links]
m.PyCloudMgrWrapper_SetPyCallback(w, links[0])
for t in TIDS:
    path = "p-%d" % t
    plan = [["wait_signal", "go"], ["begin"],
            ["repeat", PROGRESS, [progress(path), ["check_cancel"]]],
            ["check_retry", path], ["complete", 0]]
    fake.start_thread(1 + t % 2, plan, thread_id=t)
fake.signal("go")
if not fake.wait_idle(WAIT):
    problem("fake threads still running")
m.PyCloudMgrWrapper_SetPyCallback(w, None)
items = [e for _, e in seen]
done = counts(items, "BGUD_Done")
prog = counts(items, "BGUD_Progress")
retry = counts(items, "BGUD_Retry")
used = len(set(i for i, _ in seen))
if LAST == "keeps":
    for t in TIDS:
        if (done[t], retry[t], prog["p-%d" % t]) != (1, 1, PROGRESS):
            problem("tid %d: %d completions, %d retries, %d progress events"
                    % (t, done[t], retry[t], prog["p-%d" % t]))
    if used != len(links):
        problem("only %d of %d callables were reached" % (used, len(links)))
else:
    for t in TIDS:
        if done[t] > 1 or retry[t] > 1 or prog["p-%d" % t] > PROGRESS:
            problem("tid %d delivered twice: %d completions, %d retries, %d progress"
                    % (t, done[t], retry[t], prog["p-%d" % t]))
    if links[-1].calls == 0:
        problem("the chain never reached its last callable")
if set(done) - set(TIDS):
    problem("completions of unknown ids %s" % sorted(set(done) - set(TIDS)))
for t in TIDS:
    if m.PyCloudMgrWrapper_CheckCancel(w, t):
        problem("tid %d left registered" % t)
# The module holds no reference to any callable of the chain any more.
after = [sys.getrefcount(link) for link in links]
if after != baseline:
    problem("reference counts changed: %s"
            % [(k, b, a) for k, (b, a) in enumerate(zip(baseline, after)) if a != b])
m.delete_PyCloudMgrWrapper(w)
result(events=len(items))
"""


@pytest.mark.parametrize("last", ["keeps", "clears"])
def test_callable_replacing_itself_mid_stream(run_child, last):
    run_scenario(run_child, CHAIN.format(last=last))


BARRIER = """
MODE = {mode!r}
TIDS = list(range(8001, 8025))
CANCEL = lambda tid: tid % 4 == 0
w = m.new_PyCloudMgrWrapper()
first, second = Events(), Events()
m.PyCloudMgrWrapper_SetPyCallback(w, first)
for t in TIDS:
    path = "b-%d" % t
    plan = [["begin"], progress(path), ["check_retry", path], ["signal", "parked-%d" % t],
            ["wait_signal", "resume", 20000]]
    if CANCEL(t):
        plan.append(["wait_cancel", 20000])
    plan += [progress(path, 2), ["check_retry", path], ["complete", 0]]
    fake.start_thread(1 + t % 2, plan, thread_id=t)
for t in TIDS:
    if not fake.wait_signal("parked-%d" % t, WAIT):
        problem("tid %d never parked" % t)
before = len(first.items)
m.PyCloudMgrWrapper_SetPyCallback(w, second if MODE == "replace" else None)
for t in TIDS:
    if CANCEL(t):
        m.PyCloudMgrWrapper_CancelThread(w, t)
fake.signal("resume")
if not fake.wait_idle(WAIT):
    problem("fake threads still running")
if before != 2 * len(TIDS) or len(first.items) != before:
    problem("first callable: %d events before the switch (expected %d), %d after"
            % (before, 2 * len(TIDS), len(first.items) - before))
if counts(first.items, "BGUD_Done"):
    problem("the first callable saw completions")
done = counts(second.items, "BGUD_Done")
for t in TIDS:
    codes = [e[1] for e in second.items if e[0] == "BGUD_Done" and e[2] == t]
    if MODE == "replace":
        want = [2 if CANCEL(t) else 0]
        more = len([e for e in second.items if e[0] != "BGUD_Done"
                    and (e[2] == t or e[-1] == "b-%d" % t)])
        if codes != want or more != (0 if CANCEL(t) else 2):
            problem("tid %d: completions %s (expected %s), %d other events"
                    % (t, codes, want, more))
    if m.PyCloudMgrWrapper_CheckCancel(w, t):
        problem("tid %d left registered" % t)
if MODE == "clear":
    if second.items:
        problem("events delivered with no callable set: %s" % second.items[:3])
    late = [e for e in fake.calls("sink.CheckRetry") if e["answer"]]
    if late:
        problem("retry questions answered yes with no callable: %s" % late[:3])
m.delete_PyCloudMgrWrapper(w)
result()
"""


@pytest.mark.parametrize("mode", ["replace", "clear"])
def test_callable_replaced_or_cleared_while_transfers_wait(run_child, mode):
    run_scenario(run_child, BARRIER.format(mode=mode))


# --- the wrapper deleted mid-transfer -----------------------------------------

DELETE = """
WHO, ON_RELEASE = {who!r}, {on_release!r}
TIDS = list(range(9001, 9025))
w = m.new_PyCloudMgrWrapper()
gone = threading.Event()       # set once the deletion has returned
armed = threading.Event()
deleted_by_callable = threading.Event()
late = []

def react(event):
    if gone.is_set():
        late.append(event)
    if WHO.startswith("callable-") and armed.is_set() and event[0] == WHO[9:]:
        armed.clear()
        m.delete_PyCloudMgrWrapper(w)
        deleted_by_callable.set()

events = Events(react)
m.PyCloudMgrWrapper_SetPyCallback(w, events)
loop = [progress("d"), ["wait_cancel", 1], ["check_retry", "d"], ["sleep", 1]]
for t in TIDS:
    fake.start_thread(1 + t % 2, [["signal", "run-%d" % t], ["repeat", -1, loop]],
                      thread_id=t, on_release=ON_RELEASE)
for t in TIDS:
    if not fake.wait_signal("run-%d" % t, WAIT):
        problem("tid %d never ran" % t)
cancelled = TIDS[::5]
if WHO == "callable-BGUD_Done":
    armed.set()                # the first completion deletes the wrapper
for t in cancelled:
    m.PyCloudMgrWrapper_CancelThread(w, t)
if WHO == "main":
    m.PyCloudMgrWrapper_SetRetry(w, True)
    m.delete_PyCloudMgrWrapper(w)
    gone.set()
elif WHO == "thread":
    # Deleted from another Python thread while this one keeps calling.
    def deleter():
        time.sleep(0.05)
        m.delete_PyCloudMgrWrapper(w)
        gone.set()
    t = threading.Thread(target=deleter)
    t.start()
    refused = 0
    while not gone.is_set():
        try:
            m.PyCloudMgrWrapper_CheckCancel(w, 9001)
            m.PyCloudMgrWrapper_SetRetry(w, False)
        except ValueError:
            refused += 1
    t.join(WAIT)
else:
    if WHO != "callable-BGUD_Done":
        if not events.wait(lambda items: done_count(items) >= len(cancelled)):
            problem("the cancelled transfers did not complete")
        armed.set()
    if not deleted_by_callable.wait(WAIT):
        problem("the callable never deleted the wrapper")
    gone.set()
if not fake.wait_idle(WAIT):
    problem("fake threads still running after the deletion")
try:
    m.PyCloudMgrWrapper_CheckCancel(w, 1)
    problem("the deleted wrapper is still accepted")
except ValueError:
    pass
state = fake.state()
if state["instances"] or state["proxies"] or state["transfers"]:
    problem("left in the library: %s" % state)
done = counts(events.items, "BGUD_Done")
if WHO in ("main", "thread") and late:
    problem("%d events delivered after the deletion returned: %s" % (len(late), late[:3]))
# A transfer whose own callback deleted the wrapper made the release from
# its own thread: the library cannot stop it from there, and it makes no
# further sink call, so it may be the one transfer without a completion.
own_release_exempt = WHO.startswith("callable-")
for t in TIDS:
    if ON_RELEASE == "complete" or t in cancelled:
        codes = [e[1] for e in events.items if e[0] == "BGUD_Done" and e[2] == t]
        if codes == [] and own_release_exempt:
            own_release_exempt = False
            continue
        if codes != [2]:
            problem("tid %d: completions %s, expected [2]" % (t, codes))
    elif done[t]:
        problem("tid %d completed although its transfer was stopped silently" % t)
result()
"""


@pytest.mark.parametrize("who, on_release", [
    ("main", "complete"),
    ("thread", "complete"),
    # The callable deletes the wrapper from inside an event on a library
    # thread; the library's release made there does not wait for that thread.
    ("callable-BGUD_Done", "complete"),
    ("callable-BGUD_Progress", "silent"),
    ("callable-BGUD_Retry", "silent"),
    ("callable-BGUD_Progress", "complete"),
])
def test_wrapper_deleted_mid_transfer(run_child, who, on_release):
    run_scenario(run_child, DELETE.format(who=who, on_release=on_release))


START_IN_FLIGHT = """
# Deleted by another Python thread while this thread is inside a transfer
# start call that the library holds.
w = m.new_PyCloudMgrWrapper()
events = Events()
m.PyCloudMgrWrapper_SetPyCallback(w, events)
fake.result("DownloadFiles", {{"out": {{"thread_id": 9501}},
    "transfer": {{"events": [["signal", "inside"], ["repeat", -1, [progress("s"), ["sleep", 1]]]],
                 "return_after_event": 1, "return_delay_ms": {delay},
                 "on_release": "complete"}}}})
def deleter():
    if not fake.wait_signal("inside", WAIT):
        problem("the transfer never started")
    m.delete_PyCloudMgrWrapper(w)
t = threading.Thread(target=deleter)
t.start()
outcome = m.PyCloudMgrWrapper_DownloadSetting(w, 3, {{"SettingDLSrcPath": "/c/s"}})
t.join(WAIT)
if t.is_alive():
    problem("the deletion did not return")
if not fake.wait_idle(WAIT):
    problem("fake threads still running")
codes = [e[1] for e in events.items if e[0] == "BGUD_Done"]
if len(codes) > 1:
    problem("completions %s" % codes)
result(outcome=list(outcome))
"""


@pytest.mark.parametrize("delay", [0, 200])
def test_wrapper_deleted_while_a_start_call_is_in_the_library(run_child, delay):
    data, _ = run_scenario(run_child, START_IN_FLIGHT.format(delay=delay))
    assert data["outcome"][0] in (0, 1)


# --- the interpreter exits mid-transfer ---------------------------------------

EXIT = """
import atexit
QUICK = list(range(9601, 9613))
ENDLESS = list(range(9701, 9713))
summary = {{}}

def after_module_exit():
    # Registered before the module's own exit handler, so it runs after it.
    state = fake.state()
    ends = {{e["args"]["thread_id"]: e["args"]["stopped"] for e in fake.calls("transfer.end")}}
    done = counts([e for _, e in seen], "BGUD_Done")
    for t in QUICK:
        if done[t] != 1 or ends.get(t, "missing") is not None:
            problem("quick %d: %d completions, stopped %r" % (t, done[t], ends.get(t, "missing")))
    for t in ENDLESS:
        if done[t] != 0 or ends.get(t) != "release":
            problem("endless %d: %d completions, stopped %r" % (t, done[t], ends.get(t)))
    if state["transfers"] or state["instances"]:
        problem("left in the library at exit: %s" % state)
    result()

atexit.register(after_module_exit)
m = load_module()    # registers the module's exit handler after ours
fake.script(journal_sink=False)
w = m.new_PyCloudMgrWrapper()
w2 = m.new_PyCloudMgrWrapper()
lock = threading.Lock()
seen = []

class Link:
    def __init__(self, index):
        self.index, self.calls = index, 0
    def __call__(self, *event):
        with lock:
            seen.append((self.index, event))
            self.calls += 1
            replace = self.calls % 40 == 0
        if event[0] == "BGUD_Retry":
            m.PyCloudMgrWrapper_SetRetry(w, self.calls % 2 == 0)
        if replace:
            m.PyCloudMgrWrapper_SetPyCallback(w, Link(self.index + 1))

m.PyCloudMgrWrapper_SetPyCallback(w, Link(0))
m.PyCloudMgrWrapper_SetPyCallback(w2, Link(1000))
for t in QUICK:
    fake.start_thread(1 + t % 2, [["begin"], progress("q"), ["check_retry", "q"], ["complete", 0]],
                      thread_id=t)
loop = [progress("e"), ["check_cancel"], ["check_retry", "e"], ["sleep", 1]]
for t in ENDLESS:
    fake.start_thread(1 + t % 2, [["signal", "run-%d" % t], ["repeat", -1, loop]],
                      thread_id=t, on_release="complete")
# The fake's instances 3 and 4 belong to w2: two transfers there too.
for t in (9801, 9802):
    fake.start_thread(3 + t % 2, [["repeat", -1, loop]], thread_id=t, on_release="complete")

def busy():
    k = 0
    while True:
        m.PyCloudMgrWrapper_CancelThread(w, 9000 + k % 1000)
        m.PyCloudMgrWrapper_CheckCancel(w, 9701)
        m.PyCloudMgrWrapper_DownloadSetting(w, k, {{}})
        k += 1
        time.sleep(0.001)

threading.Thread(target=busy, daemon=True).start()
for t in ENDLESS:
    if not fake.wait_signal("run-%d" % t, WAIT):
        problem("endless %d never ran" % t)
deadline = time.time() + WAIT
while time.time() < deadline:
    with lock:
        if sum(1 for _, e in seen if e[0] == "BGUD_Done") >= len(QUICK):
            break
    time.sleep(0.01)
print("EXITING", flush=True)
{exit}
"""


@pytest.mark.parametrize("exit, rc", [("", 0), ("sys.exit(3)", 3)])
def test_interpreter_exits_mid_transfer(run_child, exit, rc):
    # The module's exit handler runs while the daemon thread is still
    # calling into the module and the library threads still report.
    run_scenario(run_child, EXIT.format(exit=exit), expect_rc=rc, load=False)
