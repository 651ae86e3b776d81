"""The fake cloud library as the Python tests drive it: loaded through ctypes
from the layout, reset, scripted and read back. Needs no extension module."""
import ctypes
import threading

import pytest

from fakecloud import E_POINTER, NOT_FOUND, FakeCloud, hr

pytestmark = pytest.mark.fake_only


@pytest.fixture
def factory(fake):
    """The fake's factory exports, called through ctypes; instances made
    here are released at teardown."""
    lib = fake.lib
    lib.CreateOVCloudMgr.argtypes = []
    lib.CreateOVCloudMgr.restype = ctypes.c_void_p
    lib.ReleaseOVCloudMgr.argtypes = [ctypes.c_void_p]
    lib.ReleaseOVCloudMgr.restype = ctypes.c_int
    made = []

    class Factory:
        @staticmethod
        def create():
            p = lib.CreateOVCloudMgr()
            if p:
                made.append(p)
            return p

        @staticmethod
        def release(p):
            if p in made:
                made.remove(p)
            return lib.ReleaseOVCloudMgr(p)

    yield Factory
    for p in made:
        lib.ReleaseOVCloudMgr(p)


def test_journal_records_factory_calls_with_caller_and_lock(fake, factory, layout):
    fake.script(factory_fail=[2])
    first, second, third = factory.create(), factory.create(), factory.create()
    assert first and third and second is None

    entries = fake.journal()
    assert [e["op"] for e in entries] == ["CreateOVCloudMgr"] * 3
    assert [e["seq"] for e in entries] == [1, 2, 3]
    assert [e["args"]["call"] for e in entries] == [1, 2, 3]
    assert [e["result"] for e in entries] == [{"inst": 1}, None, {"inst": 3}]
    assert all(e["inst"] == 0 for e in entries)
    assert entries[0]["tid"] == threading.get_native_id()
    assert entries[0]["thread"] == "python"
    # ctypes.CDLL lets the interpreter lock go around the call ...
    assert entries[0]["gil"] is False

    # ... ctypes.PyDLL keeps it; the same loaded object answers either way.
    held = ctypes.PyDLL(str(layout.library_path))
    held.CreateOVCloudMgr.restype = ctypes.c_void_p
    p = held.CreateOVCloudMgr()
    try:
        last = fake.journal()[-1]
        assert last["gil"] is True
        assert last["result"] == {"inst": 4}
    finally:
        factory.release(p)


def test_release_records_the_instance_and_refuses_unknown_pointers(fake, factory):
    p = factory.create()
    assert factory.release(p) == 0
    assert factory.release(None) == E_POINTER
    assert factory.release(0x1234) == E_POINTER
    rel = fake.calls("ReleaseOVCloudMgr")
    assert [e["args"] for e in rel] == [
        {"inst": 1}, {"inst": None}, {"inst": None, "unknown": True}]
    assert [e["result"] for e in rel] == [0, hr(0x80004003), hr(0x80004003)]
    assert fake.state()["instances"] == []


def test_script_merges_refuses_bad_input_and_reset_clears(fake, factory):
    with pytest.raises(ValueError):
        fake.script({"factory_fial": [1]})
    with pytest.raises(ValueError):
        fake.result("GetInitStatus", [{"hr": "not a number"}])
    fake.script(factory_fail=[1])
    fake.result("ReleaseOVCloudMgr", {"hr": NOT_FOUND})
    assert factory.create() is None
    assert factory.release(None) == NOT_FOUND

    fake.reset()
    assert fake.journal() == []
    p = factory.create()  # the call count and the script start afresh
    assert p
    assert fake.calls("CreateOVCloudMgr")[0]["args"]["call"] == 1
    assert factory.release(p) == 0


def test_calls_filters_by_op_and_instance(fake, factory):
    factory.create()
    factory.release(None)
    assert len(fake.calls()) == 2
    assert [e["op"] for e in fake.calls(op="ReleaseOVCloudMgr")] == ["ReleaseOVCloudMgr"]
    assert len(fake.calls(op=("CreateOVCloudMgr", "ReleaseOVCloudMgr"))) == 2
    assert fake.calls(inst=1) == []
    assert fake.ops(prefix="Create") == ["CreateOVCloudMgr"]


def test_start_thread_needs_an_instance_with_a_proxy(fake, factory):
    factory.create()
    assert fake.start_thread(1, [["begin"]]) == 0
    assert fake.start_thread(7, [["begin"]]) == 0
    errors = [e["error"] for e in fake.calls("FakeCloud_StartThread")]
    assert errors == ["instance has no live proxy", "no such instance"]
    assert fake.wait_idle(5)
    assert fake.state()["transfers"] == []


def test_signals_are_latched_until_reset(fake):
    assert not fake.wait_signal("go", 0)
    fake.signal("go")
    assert fake.wait_signal("go", 0)
    fake.reset()
    assert not fake.wait_signal("go", 0)


def test_module_relative_path_reaches_the_same_library(fake, factory, layout):
    # The module loads <Python dir>/../Kernel/Misc/CloudMgr.dll.
    other = FakeCloud(layout.python_dir / ".." / "Kernel" / "Misc" / "CloudMgr.dll")
    factory.create()
    assert other.journal() == fake.journal()


@pytest.mark.parametrize("variant, has_create, has_release", [
    ("fake", True, True),
    ("nocreate", False, True),
    ("norelease", True, False),
])
def test_child_layouts_carry_the_chosen_variant(run_child, variant, has_create, has_release):
    rc, out, err = run_child("print(fake.has_create, fake.has_release)", layout=variant)
    assert rc == 0, err
    assert out.split() == [str(has_create), str(has_release)]


def test_child_layout_without_library(run_child):
    rc, out, err = run_child("print(fake)", layout="none")
    assert rc == 0, err
    assert out.strip() == "None"
