"""Python control of the recording fake cloud library (tests/fakelib).

The fake is loaded with ctypes from the very file that the module loads as
its cloud library, so both see one loaded object: what the module calls is in
the journal, and what is scripted here is what the module gets back. The
control functions run without the interpreter lock (ctypes.CDLL releases it),
so waiting here never blocks a fake thread that delivers an event to Python.
The journal, script and event formats are described in tests/fakelib/README.md.
"""

import ctypes
import json
import random
import re
import threading
import time
import types
from pathlib import Path

PREFIX = "[PyCloudMgrWrapper] "


def hr(value):
    """An HRESULT as the signed 32-bit int Python sees: hr(0x80004005)."""
    value &= 0xFFFFFFFF
    return value - 0x100000000 if value & 0x80000000 else value


def hexhr(value):
    """An HRESULT as the log lines write it (%x): hexhr(E_FAIL) is
    "0x80004005"."""
    return "0x%x" % (value & 0xFFFFFFFF)


CLOUD_RESULTS_H = Path(__file__).resolve().parents[2] / "cloudlib" / "CloudResults.h"


def read_cloud_results(path=CLOUD_RESULTS_H):
    """The names of the library contract's result header with their values:
    the HRESULTs as the signed ints Python sees, the server codes as ints."""
    text = Path(path).read_text()
    results = {name: hr(int(value, 16)) for name, value in re.findall(
        r"constexpr HRESULT (k\w+) = Hr\((0x[0-9A-Fa-f]+)u\);", text)}
    servers = {name: int(value) for name, value in re.findall(
        r"^\s*(kServer\w+) = (\d+),", text, re.M)}
    if not results or not servers:
        raise RuntimeError("no result values found in %s" % path)
    return types.SimpleNamespace(**results, **servers)


# The library's result values and server codes: CR.kNotFound, CR.kServerOk.
CR = read_cloud_results()

S_OK = 0
S_FALSE = 1
E_POINTER = hr(0x80004003)
E_FAIL = hr(0x80004005)
NOT_FOUND = CR.kNotFound  # the library's "path not found", mapped to 7
# In the library's range but named by no entry of the header: a value that
# has no code of its own.
UNLISTED = hr(0x80040308)
assert UNLISTED not in vars(CR).values()


class Index:
    """An integer of another kind (as numpy's are): it has only __index__,
    which returns the value given, or raises it when it is an exception."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


def poll_while_released(mod, w, operation, args, how, problems, pollers=3,
                        timeout=30.0):
    """Three threads (pollers) call operation(w, *args) without pause while
    this one releases w after a short random while ("uninitialize" or
    "delete"); they go on a little after the release, then stop. A ValueError
    (the binding refusing a deleted wrapper) is expected; any other exception,
    and a poller that does not end, is appended to problems."""
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            try:
                operation(w, *args)
            except ValueError:
                pass
            except Exception as e:
                problems.append("%s: %s: %s" % (how, type(e).__name__, e))
                return

    threads = [threading.Thread(target=poll) for _ in range(pollers)]
    for t in threads:
        t.start()
    time.sleep(random.uniform(0.002, 0.02))
    if how == "uninitialize":
        mod.PyCloudMgrWrapper_Uninitialize(w)
    else:
        mod.delete_PyCloudMgrWrapper(w)
    time.sleep(0.005)
    stop.set()
    for t in threads:
        t.join(timeout)
    if any(t.is_alive() for t in threads):
        problems.append("%s: a poller did not end" % how)


def call(mod, w, name, *args):
    """Calls PyCloudMgrWrapper_<name>(w, *args). A result returned while a
    Python error is pending would surface here as SystemError."""
    return getattr(mod, "PyCloudMgrWrapper_" + name)(w, *args)


def enter(name):
    """The enter line of operation `name`, as logs() returns it."""
    return "PyCloudMgrWrapper::%s() enter" % name


def end(name):
    """The end line of operation `name`, as logs() returns it."""
    return "PyCloudMgrWrapper::%s() end" % name


class FakeCloud:
    """One loaded fake library, by path."""

    def __init__(self, path):
        self.path = str(path)
        lib = ctypes.CDLL(self.path)
        self.lib = lib
        lib.FakeCloud_Reset.argtypes = []
        lib.FakeCloud_Reset.restype = None
        lib.FakeCloud_Script.argtypes = [ctypes.c_char_p]
        lib.FakeCloud_Script.restype = ctypes.c_int
        lib.FakeCloud_Journal.argtypes = []
        lib.FakeCloud_Journal.restype = ctypes.c_char_p
        lib.FakeCloud_StartThread.argtypes = [ctypes.c_int, ctypes.c_char_p]
        lib.FakeCloud_StartThread.restype = ctypes.c_uint
        lib.FakeCloud_WaitIdle.argtypes = [ctypes.c_int]
        lib.FakeCloud_WaitIdle.restype = ctypes.c_int
        lib.FakeCloud_Signal.argtypes = [ctypes.c_char_p]
        lib.FakeCloud_Signal.restype = None
        lib.FakeCloud_WaitSignal.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.FakeCloud_WaitSignal.restype = ctypes.c_int
        lib.FakeCloud_State.argtypes = []
        lib.FakeCloud_State.restype = ctypes.c_char_p
        self.has_create = hasattr(lib, "CreateOVCloudMgr")
        self.has_release = hasattr(lib, "ReleaseOVCloudMgr")

    # -- script

    def reset(self):
        """Stops every fake thread, clears journal, script and counters."""
        self.lib.FakeCloud_Reset()

    def script(self, script=None, **keys):
        """Merges a script (a dict, or keyword arguments); ValueError if the
        fake refuses it. Returns self."""
        merged = dict(script or {})
        merged.update(keys)
        text = json.dumps(merged).encode()
        if self.lib.FakeCloud_Script(text) != 0:
            raise ValueError("fake refused the script: %s" % text.decode())
        return self

    def result(self, op, result, inst=None):
        """Scripts one operation: result is a dict or a list of dicts."""
        key = op if inst is None else "%s@%d" % (op, inst)
        return self.script({"results": {key: result}})

    # -- journal

    def journal(self):
        return json.loads(self.lib.FakeCloud_Journal().decode())

    def calls(self, op=None, inst=None):
        """Journal entries, optionally of one op (or any of several) and one
        instance."""
        ops = None
        if op is not None:
            ops = {op} if isinstance(op, str) else set(op)
        return [e for e in self.journal()
                if (ops is None or e["op"] in ops)
                and (inst is None or e["inst"] == inst)]

    def ops(self, inst=None, prefix=None):
        """The op names in call order, optionally of one instance and with
        a given prefix (e.g. "sink.")."""
        return [e["op"] for e in self.journal()
                if (inst is None or e["inst"] == inst)
                and (prefix is None or e["op"].startswith(prefix))]

    def state(self):
        """Live instances (with their object counts), proxies, transfers,
        and the objects abandoned to an instance's release."""
        return json.loads(self.lib.FakeCloud_State().decode())

    def left_objects(self):
        """{inst: live object count} of the instances that still hold list
        objects, plus "abandoned": the objects that were still live when
        their instance was released (since reset). Empty when nothing is
        left behind."""
        state = self.state()
        left = {i["inst"]: i["objects"] for i in state["instances"]
                if i["objects"]}
        if state["abandoned"]:
            left["abandoned"] = state["abandoned_objects"]
        return left

    # -- threads

    def start_thread(self, inst, events, **options):
        """Runs events on a new fake thread against the sink of instance
        inst's newest live proxy. options: thread_id, start_delay_ms,
        return_after_event, return_delay_ms, on_release. Returns the thread id
        reported to the sink, 0 when the fake could not start it."""
        plan = dict(options, events=list(events)) if options else list(events)
        return self.lib.FakeCloud_StartThread(inst, json.dumps(plan).encode())

    def wait_idle(self, timeout=10.0):
        """True once every fake thread has finished; False on timeout."""
        ms = -1 if timeout is None else int(timeout * 1000)
        return self.lib.FakeCloud_WaitIdle(ms) == 0

    def signal(self, name):
        """Sets a latched signal that ["wait_signal", name] events wait for."""
        self.lib.FakeCloud_Signal(name.encode())

    def wait_signal(self, name, timeout=10.0):
        """True once a fake thread (or signal()) has set the named signal."""
        ms = -1 if timeout is None else int(timeout * 1000)
        return self.lib.FakeCloud_WaitSignal(name.encode(), ms) == 0


def log_lines(text):
    """The module's log lines in a captured stderr text, prefix removed."""
    return [line[len(PREFIX):] for line in text.splitlines()
            if line.startswith(PREFIX)]
