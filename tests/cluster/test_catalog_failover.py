"""A lost catalog primary: its Patroni and its PostgreSQL are SIGKILLed while
a desktop uploads, commits, reads the feed and changes its tree. Every call
either succeeds or fails with a clear code and then succeeds when repeated;
nothing reported done is lost (synchronous replication: a reported commit
is on the standby that is promoted), the feed has no gap, and `verify` is
clean. Through the pooler (HAProxy sends it to the node whose Patroni says
it is the primary) and by the multi-host connection string."""

import threading
import time

import pytest

from conftest import TRIALS, Ops, wait_until
from e2esupport import feed_pages, pattern, rebuild, write

MiB = 1 << 20


def transfer(session, started, mid):
    """A transfer's end code, or its start's when it did not start."""
    return started[0] if started[0] != 0 else session.run(started, mid)


def workload(session, local, ops, stop, pcm):
    """Rounds of: an upload (multipart every third), a commit of a
    setting, a copy, a delete and a full feed read, until `stop`."""
    w = session.w
    n = 0
    while not stop.is_set() or n < 2:
        n += 1
        folder = "/Presets/P%d" % n
        size = 6 * MiB if n % 3 == 0 else 4096 + n
        path = write(local / ("p%d" % n), pattern(size, seed=n))
        ops.until_ok(("upload", folder + "/f.preset", size), lambda: transfer(
            session, w.UploadPreset(n, {"cloudpath": folder}, {"n": str(n)}, {},
                           {folder + "/f.preset": path}, {}), n))
        setting = "/Settings/S%d" % n
        ops.until_ok(("setting", setting), lambda: transfer(session, w.UploadSetting(
            1000 + n, {"cloudpath": setting, "AP": "Photo", "Version": "1",
                       "templateKey": "t", "settingsrcpath": setting + "/s.json"},
            {"settingsrcpath": write(local / ("s%d" % n), b"{}")}), 1000 + n))
        ops.until_ok(("commit", setting), lambda: w.HandleUploadComplete(
            pcm.CLOUD_MEDIATYPE_SETTING, setting))
        ops.until_ok(("copy", folder, folder + "c"),
                     lambda: w.CopyFolderFiles(folder, folder + "c", {"n": "c"}))
        if n % 2 == 0:
            ops.until_ok(("delete", folder), lambda: w.DeleteCloudFolder(folder))

        def read_feed():
            code, pages = w.GetTotalPageNum(0)
            for idx in range(1, pages + 1):
                if code != 0:
                    break
                code, _page = w.GetChangesByPageIdx({"idx": idx, "startfrom": 0})
            return code
        ops.until_ok(("feed",), read_feed)


def expected_state(done):
    """What the successful calls leave: {path: size or None for a folder}."""
    files = {}
    for op in done:
        if op[0] == "upload":
            files[op[1]] = op[2]
        elif op[0] == "setting":
            files[op[1] + "/s.json"] = 2
        elif op[0] == "copy":
            src, dst = op[1], op[2]
            for p, size in list(files.items()):
                if p.startswith(src + "/"):
                    files[dst + p[len(src):]] = size
        elif op[0] == "delete":
            files = {p: s for p, s in files.items() if not p.startswith(op[1] + "/")}
    return files


@pytest.fixture
def pcm():
    from e2esupport import PyCloudMgrWrapper
    return PyCloudMgrWrapper


@pytest.mark.parametrize("route", ["pooled", "direct"])
def test_a_lost_primary_loses_no_reported_completion(cluster, route, request, local, pcm):
    session = request.getfixturevalue(route)
    ops, stop = Ops(), threading.Event()
    errors = []

    def run():
        try:
            workload(session, local, ops, stop, pcm)
        except BaseException as e:  # reported below, with the assertion
            errors.append(e)
    worker = threading.Thread(target=run)
    worker.start()
    try:
        for _ in range(TRIALS):
            wait_until(lambda: len(ops.done) >= 6, "calls before the kill", 60)
            before = len(ops.done)
            old = cluster.primary()
            assert old is not None
            cluster.kill_node(old)
            new = wait_until(lambda: [p for p in [cluster.primary()] if p not in (None, old)],
                             "a new primary", 60)[0]
            # The workload goes on against the new primary.
            wait_until(lambda: len(ops.done) >= before + 8 or errors, "calls after the failover", 120)
            cluster.restore()
            assert new != old
    finally:
        stop.set()
        worker.join(300)
        cluster.restore()
    assert not worker.is_alive()
    if errors:
        raise errors[0]

    w = session.w
    files = expected_state(ops.done)
    for path, size in files.items():
        assert session.exists(path) == (1, size), path
    entries = feed_pages(w)
    state = rebuild(entries)
    assert {p: v[2] for p, v in state.items() if not v[1]} == files
    # Revisions 1..latest, each once.
    revisions = [e[0] for _, e in sorted(entries.items())]
    assert revisions == list(range(1, len(revisions) + 1))
    code, out = cluster.verify(session.store.store_id)
    assert code == 0, out
    print("failures (what, code):", ops.failures)
