"""Shared fixtures of the Python tests.

The tests run the staged module from a copy laid out as the product is:

    <tmp>/Python/_PyCloudMgrWrapper.cpython-*.so, PyCloudMgrWrapper.py
    <tmp>/Kernel/Misc/CloudMgr.dll          (the recording fake)

The build directory is $PCM_BUILD_DIR, default <repo>/build. See
tests/fakelib/README.md for the fake's script and journal.
"""

import collections
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from fakecloud import FakeCloud, log_lines

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
BUILD = Path(os.environ.get("PCM_BUILD_DIR", REPO / "build")).resolve()
STAGE_PYTHON = BUILD / "stage" / "Python"
FAKE_DIR = BUILD / "tests" / "fakelib"
# The extension module carries the interpreter's ABI tag in its name.
MODULE_FILE = "_PyCloudMgrWrapper" + sysconfig.get_config_var("EXT_SUFFIX")
PROXY_FILE = "PyCloudMgrWrapper.py"
LIBRARIES = {
    "fake": "libfakecloudmgr.so",
    "nocreate": "libfakecloudmgr_nocreate.so",
    "norelease": "libfakecloudmgr_norelease.so",
    "none": None,
}
PYTHON = "/usr/bin/python3"

Layout = collections.namedtuple(
    "Layout", "root python_dir module_path library_path python")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "fake_only: needs only the fake library, not the module")


def make_layout(root, library="fake", module_name=MODULE_FILE,
                python_in_layout=False):
    """Lays out a copy of the staged module and a fake library under root.

    library: "fake", "nocreate", "norelease" or "none" (no CloudMgr.dll).
    module_name: file name for the extension module in Python/ (another
    name makes the module look for its library beside the executable).
    python_in_layout: also copy the interpreter to <root>/bin/python3, so
    that the executable's directory has the library beside it as well.
    """
    root = Path(root)
    python_dir = root / "Python"
    misc = root / "Kernel" / "Misc"
    python_dir.mkdir(parents=True, exist_ok=True)
    misc.mkdir(parents=True, exist_ok=True)
    module_path = python_dir / module_name
    if (STAGE_PYTHON / MODULE_FILE).exists():
        shutil.copy2(STAGE_PYTHON / MODULE_FILE, module_path)
    if (STAGE_PYTHON / PROXY_FILE).exists():
        shutil.copy2(STAGE_PYTHON / PROXY_FILE, python_dir / PROXY_FILE)
    library_path = misc / "CloudMgr.dll"
    name = LIBRARIES[library]
    if name is not None:
        source = FAKE_DIR / name
        if not source.exists():
            pytest.fail("fake library not built: %s (build target "
                        "fakecloud_libs)" % source)
        shutil.copy2(source, library_path)
    python = PYTHON
    if python_in_layout:
        (root / "bin").mkdir(exist_ok=True)
        python = str(root / "bin" / "python3")
        shutil.copy2(os.path.realpath(PYTHON), python)
    return Layout(root, python_dir, module_path, library_path, python)


@pytest.fixture(scope="session")
def build_dir():
    return BUILD


@pytest.fixture(scope="session")
def layout(tmp_path_factory):
    """The session's layout; its Python dir is first on sys.path."""
    lay = make_layout(tmp_path_factory.mktemp("layout"))
    sys.path.insert(0, str(lay.python_dir))
    return lay


@pytest.fixture(scope="session")
def mod(layout):
    """The extension module, imported from the session layout."""
    if not layout.module_path.exists():
        pytest.skip("module not built: %s" % (STAGE_PYTHON / MODULE_FILE))
    import _PyCloudMgrWrapper
    loaded = Path(_PyCloudMgrWrapper.__file__).resolve()
    assert loaded == layout.module_path.resolve(), loaded
    return _PyCloudMgrWrapper


@pytest.fixture(scope="session")
def _fake_session(layout):
    return FakeCloud(layout.library_path)


@pytest.fixture
def fake(_fake_session):
    """The fake library that the session's module loads, reset. At teardown
    (after the test's wrappers are gone) no library object may be left: none
    live in an instance, none abandoned to an instance's release."""
    _fake_session.reset()
    yield _fake_session
    left = _fake_session.left_objects()
    assert left == {}, "library objects left behind: %s" % left


@pytest.fixture(autouse=True)
def _registry_off(tmp_path, monkeypatch):
    """Every test starts with the log switched off: the key is there with
    "DumpMsg" = 0, so the next wrapper construction turns off a log that an
    earlier test switched on (a missing key would keep the old switches)."""
    path = tmp_path / "hklm-off.reg"
    path.write_text("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
                    "\"DumpMsg\"=dword:00000000\n")
    monkeypatch.setenv("PYCLOUDMGR_HKLM", str(path))


@pytest.fixture
def registry(tmp_path, monkeypatch):
    """registry(values) writes a registry file holding values under the
    log's key and points PYCLOUDMGR_HKLM at it. Values: int -> dword,
    str -> string, bytes -> hex. text= writes the file as given instead.
    The module reads it at every wrapper construction."""
    def write(values=None, text=None, name="hklm.reg"):
        path = tmp_path / name
        if text is None:
            lines = ["Windows Registry Editor Version 5.00", "",
                     "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]"]
            for key, value in (values or {}).items():
                if isinstance(value, bool) or isinstance(value, int):
                    data = "dword:%08x" % (int(value) & 0xFFFFFFFF)
                elif isinstance(value, bytes):
                    data = "hex:" + ",".join("%02x" % b for b in value)
                else:
                    data = '"%s"' % value
                lines.append('"%s"=%s' % (key, data))
            text = "\n".join(lines) + "\n"
        path.write_text(text)
        monkeypatch.setenv("PYCLOUDMGR_HKLM", str(path))
        return path
    return write


@pytest.fixture
def log_on(registry):
    """Switches the log on ("DumpMsg" = 1) for wrappers constructed after
    it: request it before `w`."""
    return registry({"DumpMsg": 1})


@pytest.fixture
def logs(capfd):
    """logs() returns the module's log lines written to stderr since the
    last call, prefix removed."""
    def read():
        return log_lines(capfd.readouterr().err)
    return read


@pytest.fixture
def logged(mod, fake, log_on, logs):
    """A wrapper built with the log on: yields (w, logs), with the
    construction lines already read and the journal reset."""
    obj = mod.new_PyCloudMgrWrapper()
    logs()
    fake.reset()
    yield obj, logs
    mod.delete_PyCloudMgrWrapper(obj)


@pytest.fixture
def w(mod, fake):
    """A new wrapper object (instances 1 and 2 of the fake), deleted at
    teardown. Tests that delete it themselves create their own."""
    obj = mod.new_PyCloudMgrWrapper()
    yield obj
    mod.delete_PyCloudMgrWrapper(obj)


_CHILD_PRELUDE = """\
import sys
sys.path.insert(0, {tests!r})
sys.path.insert(0, {python_dir!r})
def load_module():
    import importlib.machinery, importlib.util
    name = "_PyCloudMgrWrapper"
    if name in sys.modules:
        return sys.modules[name]
    loader = importlib.machinery.ExtensionFileLoader(name, {module!r})
    spec = importlib.util.spec_from_file_location(name, {module!r},
                                                  loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module
from fakecloud import FakeCloud
import os as _os
fake = FakeCloud({library!r}) if _os.path.exists({library!r}) else None
del _os
"""


@pytest.fixture(scope="session")
def _child_layouts(tmp_path_factory):
    return {}


@pytest.fixture
def run_child(_child_layouts, tmp_path_factory):
    """run_child(code, layout="fake", ...) -> (rc, stdout, stderr).

    Runs code in a child interpreter against a layout: "fake", "nocreate",
    "norelease", "none" (no library), or a Layout from make_layout.
    module_name and python_in_layout select a layout variant as in
    make_layout. In the child, the layout's Python dir is first on
    sys.path (so "import _PyCloudMgrWrapper" works for the usual file
    name), `fake` is a FakeCloud on its CloudMgr.dll (None without one) and
    `load_module()` imports the module whatever its file is called. The
    fake is not reset. rc is None when the child was killed at the timeout.
    """
    def run(code, layout="fake", module_name=MODULE_FILE,
            python_in_layout=False, env=None, timeout=60):
        if isinstance(layout, Layout):
            lay = layout
        else:
            key = (layout, module_name, python_in_layout)
            lay = _child_layouts.get(key)
            if lay is None:
                lay = make_layout(tmp_path_factory.mktemp("child"), layout,
                                  module_name, python_in_layout)
                _child_layouts[key] = lay
        prelude = _CHILD_PRELUDE.format(
            tests=str(HERE), python_dir=str(lay.python_dir),
            module=str(lay.module_path), library=str(lay.library_path))
        child_env = dict(os.environ)
        child_env.update(env or {})
        try:
            done = subprocess.run(
                [lay.python, "-c", prelude + textwrap.dedent(code)],
                capture_output=True, text=True, timeout=timeout,
                env=child_env)
        except subprocess.TimeoutExpired as e:
            def text(b):
                if b is None:
                    return ""
                return b.decode(errors="replace") if isinstance(b, bytes) else b
            return (None, text(e.stdout),
                    text(e.stderr) + "\n[child killed after %s s]" % timeout)
        return done.returncode, done.stdout, done.stderr
    return run


@pytest.fixture
def layout_factory(tmp_path_factory):
    """layout_factory(**make_layout options) -> a fresh Layout of its own."""
    def make(**options):
        return make_layout(tmp_path_factory.mktemp("layout"), **options)
    return make


@pytest.fixture(scope="session")
def ptr(build_dir):
    """The test-only SWIG module `pcmptr`: pointer objects of the opaque
    argument types (LPCTSTR *, LPCWSTR *, __int64 *, bool *, ...)."""
    path = str(build_dir / "tests" / "ptrhelper" / "python")
    sys.path.insert(0, path)
    try:
        import pcmptr
    except ImportError:
        pytest.fail("pcmptr not built (target pcmptr)")
    finally:
        sys.path.remove(path)
    return pcmptr
