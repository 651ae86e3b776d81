"""Shared helpers of the benchmark harness: the build's staged files, the
layouts with a stand-in cloud library, timing and the process's memory
readers.

Every measuring script runs in a process of its own and imports the
extension module once: from a copy laid out beside the recording fake
library or bench/nulllib (fake-based figures), or from <build>/stage/Python
(local-store figures).
"""

import ctypes
import json
import os
import shutil
import sys
import sysconfig
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
TESTS_PYTHON = REPO / "tests" / "python"
# The extension module carries the interpreter's ABI tag in its name.
MODULE_FILE = "_PyCloudMgrWrapper" + sysconfig.get_config_var("EXT_SUFFIX")
PROXY_FILE = "PyCloudMgrWrapper.py"

# The log stays off in every measurement: the hive sets "DumpMsg" to 0.
HIVE_OFF = ("Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
            "\"DumpMsg\"=dword:00000000\n"
            "\"DumpInETW\"=dword:00000000\n")


def build_dir():
    return Path(os.environ.get("PCM_BUILD_DIR", REPO / "build")).resolve()


def log_off(directory):
    """Points PYCLOUDMGR_HKLM at a hive in directory that keeps the log off
    (read at each wrapper construction)."""
    path = Path(directory) / "hklm-off.reg"
    path.write_text(HIVE_OFF)
    os.environ["PYCLOUDMGR_HKLM"] = str(path)
    return path


def fake_library(build=None):
    return Path(build or build_dir()) / "tests" / "fakelib" / "libfakecloudmgr.so"


def null_library(build=None):
    """The cloud library of bench/nulllib: stores nothing, costs nothing."""
    return Path(build or build_dir()) / "bench" / "libpcmbench_nullcloud.so"


class NullCloud:
    """The control of bench/nulllib, on the very file the module loads.
    ctypes lets the interpreter lock go around each call, so waiting never
    blocks a thread that delivers an event."""

    def __init__(self, path):
        self.path = Path(path)
        self.lib = ctypes.CDLL(str(path))
        self.lib.NullCloud_SetEvents.argtypes = [ctypes.c_longlong]
        self.lib.NullCloud_SetEvents.restype = None
        self.lib.NullCloud_WaitIdle.argtypes = []
        self.lib.NullCloud_WaitIdle.restype = None

    def set_events(self, events):
        """Each transfer start from now on sends `events` progress events
        and its completion from a thread of its own (0: no thread)."""
        self.lib.NullCloud_SetEvents(events)

    def wait_idle(self):
        self.lib.NullCloud_WaitIdle()


def import_floor(build=None):
    """bench/NativeFloor.cpp: the native-thread floor of an event."""
    sys.path.insert(0, str(Path(build or build_dir()) / "bench"))
    import _pcmbench_floor
    return _pcmbench_floor


def layout(root, library, build=None):
    """Lays out <root>/Python (a copy of the staged module) and
    <root>/Kernel/Misc/CloudMgr.dll (a copy of library); returns
    (python_dir, library_path)."""
    build = Path(build or build_dir())
    root = Path(root)
    python_dir = root / "Python"
    misc = root / "Kernel" / "Misc"
    python_dir.mkdir(parents=True, exist_ok=True)
    misc.mkdir(parents=True, exist_ok=True)
    stage = build / "stage" / "Python"
    for name in (MODULE_FILE, PROXY_FILE):
        shutil.copy2(stage / name, python_dir / name)
    library_path = misc / "CloudMgr.dll"
    shutil.copy2(library, library_path)
    return python_dir, library_path


def import_layout_module(root, library="fake", build=None):
    """(module, proxy module, control, pcmptr or None): the module imported
    from a layout under root with the fake ("fake") or the library that
    stores nothing ("null") as its cloud library; the library's control
    object on the very file the module loads (FakeCloud or NullCloud); and
    the test-only pointer module when it is built."""
    build = Path(build or build_dir())
    source = fake_library(build) if library == "fake" else null_library(build)
    python_dir, library_path = layout(root, source, build)
    sys.path.insert(0, str(TESTS_PYTHON))
    sys.path.insert(0, str(python_dir))
    import _PyCloudMgrWrapper as mod
    import PyCloudMgrWrapper as proxy
    if Path(mod.__file__).resolve().parent != python_dir.resolve():
        raise RuntimeError("module imported from %s" % mod.__file__)
    if library == "fake":
        from fakecloud import FakeCloud
        control = FakeCloud(library_path)
    else:
        control = NullCloud(library_path)
    ptr = None
    ptr_dir = build / "tests" / "ptrhelper" / "python"
    if (ptr_dir / "pcmptr.py").exists():
        sys.path.insert(0, str(ptr_dir))
        import pcmptr as ptr
    return mod, proxy, control, ptr


def import_staged_module(build=None):
    """The module from <build>/stage/Python, over the staged cloud library."""
    build = Path(build or build_dir())
    stage = build / "stage" / "Python"
    sys.path.insert(0, str(stage))
    import _PyCloudMgrWrapper as mod
    import PyCloudMgrWrapper as proxy
    if Path(mod.__file__).resolve().parent != stage.resolve():
        raise RuntimeError("module imported from %s" % mod.__file__)
    return mod, proxy


# -- timing

def best_ns(run, repeats):
    """The smallest of `repeats` runs of run() -> elapsed ns."""
    return min(run() for _ in range(repeats))


def spread(seconds):
    """Median (the lower middle one of an even count), min and max of a
    list of seconds, with every try in the order taken."""
    ordered = sorted(seconds)
    return {"median_s": ordered[(len(ordered) - 1) // 2],
            "min_s": ordered[0], "max_s": ordered[-1],
            "tries_s": list(seconds)}


# -- memory

def status_kib(field):
    """A field of /proc/self/status in KiB (VmRSS, VmHWM, ...)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def rss_bytes():
    return status_kib("VmRSS") * 1024


def hwm_bytes():
    return status_kib("VmHWM") * 1024


def reset_hwm():
    """Resets the peak resident size to the current one (Linux clear_refs
    5); False where the kernel refuses it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
        "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2
    _mallinfo2.argtypes = []


def heap_bytes():
    """Bytes the C heap (malloc) has handed out and not got back, or None
    without mallinfo2."""
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def trim_heap():
    """Returns free heap pages to the system, so RSS follows what is used."""
    try:
        _libc.malloc_trim(0)
    except AttributeError:
        pass


# -- output

def write_json(path, data):
    Path(path).write_text(json.dumps(data, indent=1, sort_keys=True) + "\n")
