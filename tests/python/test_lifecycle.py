"""The wrapper object's life: loading the library beside the module, the two
instances and their proxies, Uninitialize, destruction, and their log lines
in each state."""
import json

import pytest

CTOR = ["PyCloudMgrWrapper::PyCloudMgrWrapper() enter",
        " CloudMgr Create OK !!",
        " CloudMgrDownloadMedia Create OK !!",
        "PyCloudMgrWrapper::PyCloudMgrWrapper() end"]
RELEASE_PROXY = [" Releasing  m_pProgressProxy !!", " m_pProgressProxy Released OK !!"]
RELEASE_MEDIA_PROXY = [" Releasing  m_pProgressProxyDownloadMedia !!",
                       " m_pProgressProxyDownloadMedia Released OK !!"]
RELEASE_INSTANCES = [" Releasing  m_OVCloudMgrInst !!", " m_OVCloudMgrInst Released OK !!",
                     " Releasing  m_OVCloudMgrInstDownloadMedia !!",
                     " m_OVCloudMgrInstDownloadMedia Released OK !!"]
UNINIT_ENTER = "PyCloudMgrWrapper::Uninitialize() enter"
UNINIT_END = "PyCloudMgrWrapper::Uninitialize() end"
FREED = " CloudMgr.dll Freed OK !!"
DTOR_ENTER = "PyCloudMgrWrapper::~PyCloudMgrWrapper() enter"
DTOR_END = "PyCloudMgrWrapper::~PyCloudMgrWrapper() end"

LIFECYCLE_OPS = ("CreateOVCloudMgr", "ReleaseOVCloudMgr", "CreateProgressProxy",
                 "ReleaseProgressProxy")


def lifecycle(fake):
    return [(e["op"], e["inst"]) for e in fake.calls(LIFECYCLE_OPS)]


def test_ready_object_creates_both_instances_and_releases_in_order(mod, fake, log_on, logs):
    w = mod.new_PyCloudMgrWrapper()
    assert logs() == CTOR
    calls = fake.calls(LIFECYCLE_OPS)
    assert [(e["op"], e["inst"]) for e in calls] == [
        ("CreateOVCloudMgr", 0), ("CreateProgressProxy", 1),
        ("CreateOVCloudMgr", 0), ("CreateProgressProxy", 2)]
    # The sink handed to the library is the object itself.
    assert calls[1]["args"]["sink"] == int(w) == calls[3]["args"]["sink"]
    proxies = [calls[1]["result"], calls[3]["result"]]

    mod.PyCloudMgrWrapper_Uninitialize(w)
    assert logs() == [UNINIT_ENTER] + RELEASE_PROXY + RELEASE_MEDIA_PROXY + RELEASE_INSTANCES + [
        FREED, UNINIT_END]
    released = fake.calls(LIFECYCLE_OPS)[4:]
    assert [(e["op"], e["inst"]) for e in released] == [
        ("ReleaseProgressProxy", 1), ("ReleaseProgressProxy", 2),
        ("ReleaseOVCloudMgr", 0), ("ReleaseOVCloudMgr", 0)]
    assert [e["args"]["proxy"] for e in released[:2]] == [p["proxy"] for p in proxies]
    assert [e["args"]["inst"] for e in released[2:]] == [1, 2]
    # The interpreter lock is let go around the release calls.
    assert all(e["gil"] is False for e in released)

    # A second Uninitialize, and the deletion after it, touch nothing.
    mod.PyCloudMgrWrapper_Uninitialize(w)
    mod.delete_PyCloudMgrWrapper(w)
    assert logs() == [UNINIT_ENTER, UNINIT_END, DTOR_ENTER, UNINIT_ENTER, UNINIT_END, DTOR_END]
    assert len(fake.calls(LIFECYCLE_OPS)) == 8
    assert fake.state()["proxies"] == []


def test_deletion_runs_uninitialize(mod, fake, log_on, logs):
    w = mod.new_PyCloudMgrWrapper()
    logs()
    mod.delete_PyCloudMgrWrapper(w)
    assert logs() == [DTOR_ENTER, UNINIT_ENTER] + RELEASE_PROXY + RELEASE_MEDIA_PROXY + \
        RELEASE_INSTANCES + [FREED, UNINIT_END, DTOR_END]


@pytest.mark.parametrize("script, ctor, uninit, released", [
    # The first factory call fails: no first proxy, the release export still
    # receives both pointers as they stand (the first one null).
    ({"factory_fail": [1]},
     [CTOR[0], " CloudMgr Create Fail !! err !!", CTOR[2], CTOR[3]],
     RELEASE_MEDIA_PROXY + RELEASE_INSTANCES,
     [("ReleaseProgressProxy", 2), ("ReleaseOVCloudMgr", 0), ("ReleaseOVCloudMgr", 0)]),
    ({"factory_fail": [2]},
     [CTOR[0], CTOR[1], " CloudMgrDownloadMedia Create Fail !! err !!", CTOR[3]],
     RELEASE_PROXY + RELEASE_INSTANCES,
     [("ReleaseProgressProxy", 1), ("ReleaseOVCloudMgr", 0), ("ReleaseOVCloudMgr", 0)]),
    # A null proxy is not released.
    ({"proxy_null": [1]}, CTOR, RELEASE_MEDIA_PROXY + RELEASE_INSTANCES,
     [("ReleaseProgressProxy", 2), ("ReleaseOVCloudMgr", 0), ("ReleaseOVCloudMgr", 0)]),
    # A release that throws is swallowed; the lines are written all the same.
    ({"results": {"ReleaseProgressProxy": {"throw": True}}}, CTOR,
     RELEASE_PROXY + RELEASE_MEDIA_PROXY + RELEASE_INSTANCES,
     [("ReleaseProgressProxy", 1), ("ReleaseProgressProxy", 2), ("ReleaseOVCloudMgr", 0),
      ("ReleaseOVCloudMgr", 0)]),
])
def test_partial_states(mod, fake, log_on, logs, script, ctor, uninit, released):
    fake.script(script)
    w = mod.new_PyCloudMgrWrapper()
    assert logs() == ctor
    mod.PyCloudMgrWrapper_Uninitialize(w)
    assert logs() == [UNINIT_ENTER] + uninit + [FREED, UNINIT_END]
    calls = [e for e in fake.calls(LIFECYCLE_OPS) if e["op"].startswith("Release")]
    assert [(e["op"], e["inst"]) for e in calls] == released
    if "factory_fail" in script:
        expected = [None, 2] if script["factory_fail"] == [1] else [1, None]
        assert [e["args"]["inst"] for e in calls if e["op"] == "ReleaseOVCloudMgr"] == expected
    mod.delete_PyCloudMgrWrapper(w)


CHILD_LIFECYCLE = """
import json, os
m = load_module()
w = m.new_PyCloudMgrWrapper()
print(json.dumps([m.PyCloudMgrWrapper_InitMgr(w, {}), m.PyCloudMgrWrapper_GetTotalPageNum(w, 0)]))
m.PyCloudMgrWrapper_Uninitialize(w)
m.delete_PyCloudMgrWrapper(w)
if fake is not None:
    print(json.dumps([(e["op"], e["args"].get("inst")) for e in fake.journal()
                      if e["op"] in ("CreateOVCloudMgr", "ReleaseOVCloudMgr")]))
"""


@pytest.mark.parametrize("layout, options, uninit, factory", [
    # No library at the expected path: only the enter and end lines.
    ("none", {}, [], None),
    # The library loads but has no factory: it is unloaded again.
    ("nocreate", {}, RELEASE_INSTANCES + [FREED], [["ReleaseOVCloudMgr", None]] * 2),
    # No release export: the instances are not given back, the library is unloaded.
    ("norelease", {}, RELEASE_PROXY + RELEASE_MEDIA_PROXY + [FREED],
     [["CreateOVCloudMgr", None]] * 2),
    # Under another file name the module looks beside the executable.
    ("fake", {"module_name": "_Renamed.so"}, [], []),
    ("fake", {"module_name": "_Renamed.so", "python_in_layout": True},
     RELEASE_PROXY + RELEASE_MEDIA_PROXY + RELEASE_INSTANCES + [FREED], None),
])
def test_library_states_in_child(run_child, registry, layout, options, uninit, factory):
    registry({"DumpMsg": 1})
    rc, out, err = run_child(CHILD_LIFECYCLE, layout=layout, **options)
    assert rc == 0, err
    known = set(CTOR + RELEASE_PROXY + RELEASE_MEDIA_PROXY + RELEASE_INSTANCES + [
        UNINIT_ENTER, UNINIT_END, FREED, DTOR_ENTER, DTOR_END])
    lines = [line[len("[PyCloudMgrWrapper] "):] for line in err.splitlines()
             if line.startswith("[PyCloudMgrWrapper] ")]
    lines = [line for line in lines if line in known]
    ctor_lines = [CTOR[0], CTOR[3]] if layout in ("none", "nocreate") or options.get(
        "module_name") and not options.get("python_in_layout") else CTOR
    assert lines[:len(ctor_lines)] == ctor_lines
    assert lines[len(ctor_lines):] == [UNINIT_ENTER] + uninit + [UNINIT_END, DTOR_ENTER,
                                                                  UNINIT_ENTER, UNINIT_END, DTOR_END]
    results = json.loads(out.splitlines()[0])
    loaded_instances = ctor_lines == CTOR
    assert results[0] != 1 or not loaded_instances
    if not loaded_instances:
        assert results == [1, [1, 0]]
    if factory is not None and layout != "fake":
        assert json.loads(out.splitlines()[1]) == factory


def test_two_objects_share_the_library(mod, fake):
    first = mod.new_PyCloudMgrWrapper()
    second = mod.new_PyCloudMgrWrapper()
    assert [e["inst"] for e in fake.calls("CreateProgressProxy")] == [1, 2, 3, 4]
    mod.PyCloudMgrWrapper_Uninitialize(first)
    # The library stays loaded for the second object, which still works.
    fake.result("GetChangePageCount", {"hr": 0, "out": {"page_count": 4}})
    assert mod.PyCloudMgrWrapper_GetTotalPageNum(second, 0) == (0, 4)
    assert fake.calls("GetChangePageCount")[-1]["inst"] == 3
    mod.delete_PyCloudMgrWrapper(second)
    mod.delete_PyCloudMgrWrapper(first)
    assert [e["args"]["inst"] for e in fake.calls("ReleaseOVCloudMgr")] == [1, 2, 3, 4]


def test_log_stays_off_without_the_switch(mod, fake, logs):
    w = mod.new_PyCloudMgrWrapper()
    mod.PyCloudMgrWrapper_Uninitialize(w)
    mod.delete_PyCloudMgrWrapper(w)
    assert logs() == []


def test_a_hostile_hive_or_trace_file_costs_no_hang(mod, registry, logs,
                                                    tmp_path, monkeypatch):
    """A hive that is a FIFO or an endless device is no hive (the log stays
    off), and a trace file that is a FIFO drops the lines; construction
    returns either way."""
    import os
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for hive in (str(fifo), "/dev/zero"):
        monkeypatch.setenv("PYCLOUDMGR_HKLM", hive)
        w = mod.new_PyCloudMgrWrapper()
        mod.delete_PyCloudMgrWrapper(w)
        assert logs() == []
    registry({"DumpMsg": 1, "DumpInETW": 1})
    monkeypatch.setenv("PYCLOUDMGR_ETW_FILE", str(fifo))
    w = mod.new_PyCloudMgrWrapper()
    mod.delete_PyCloudMgrWrapper(w)
    assert logs() == []
