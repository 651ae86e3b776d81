"""A lost gateway and a lost disk. Two radosgw behind HAProxy: one killed
mid-transfer costs the transfer at most a part sent again, never the
transfer. Four OSDs with pools of size 3 and min_size 2: one killed during
transfers fails none, the content stays readable, and the cluster comes
back to HEALTH_OK once its PGs have moved to the others, and again when the
OSD is started again."""

import collections
import re
import threading

import pytest

from conftest import TRIALS, open_session, wait_until
from e2esupport import pattern, write

MiB = 1 << 20


@pytest.fixture
def slow_session(cluster, tmp_path, monkeypatch):
    """A pooled session whose transfers move at most 16 MiB/s, so that a
    fault surely lands mid-transfer."""
    monkeypatch.setenv("CLOUDMGR_RATE_LIMIT", "16M")
    s = open_session(cluster.make_store(tmp_path / "store"), monkeypatch)
    yield s
    s.close()


def moved(session, total, since=0):
    """Bytes the transfer of `total` bytes (each test's are of sizes of
    their own) reported moved, in the progress events from number `since`."""
    events = session.events.named("BGUD_Progress")[since:]
    return max([e[1] for e in events if e[2] == total] or [0])


def start_upload(session, mid, local, size):
    folder = "/Presets/U%d" % mid
    data = pattern(size, seed=mid)
    code, tid = session.w.UploadPreset(mid, {"cloudpath": folder}, {}, {},
                                       {folder + "/f.preset": write(local / ("u%d" % mid), data)}, {})
    assert code == 0
    return tid, folder + "/f.preset", data


def download(session, mid, cloud, local, size):
    out = local / ("d%d" % mid)
    code = session.run(session.w.DownloadPreset(mid, [("f", cloud, str(out), size)]), mid)
    return code, out.read_bytes() if code == 0 else None


# Parts of an upload sent at once (the library's default).
PARALLEL_PARTS = 4


def parts_sent_again(trace):
    """How often each part was sent again, from the library's trace."""
    return collections.Counter(int(n) for n in re.findall(r"part (\d+) sent again", trace))


def test_a_lost_gateway_costs_no_transfer(cluster, slow_session, local, capfd):
    s = slow_session
    gateways = sorted(cluster.gateway_pids())
    try:
        for trial in range(TRIALS):
            victim = gateways[trial % len(gateways)]
            size = 40 * MiB + trial
            capfd.readouterr()
            tid, cloud, data = start_upload(s, 10 + trial, local, size)
            wait_until(lambda: moved(s, size) >= 8 * MiB, "upload progress", 60)
            cluster.kill_gateway(victim)
            assert s.events.done(tid)[1] == 0
            assert s.exists(cloud) == (1, size)
            # The killed gateway cost the parts it was taking one more try
            # each: no part is sent a third time, and no more parts than
            # were in flight.
            again = parts_sent_again(capfd.readouterr().err)
            print("parts sent again:", dict(again))
            assert all(n == 1 for n in again.values()), again
            assert 1 <= len(again) <= PARALLEL_PARTS, again
            # A download while the other gateway is lost in turn.
            cluster.start_gateway(victim)
            other = gateways[(trial + 1) % len(gateways)]
            result = {}
            mark = len(s.events.named("BGUD_Progress"))
            t = threading.Thread(target=lambda: result.update(
                back=download(s, 20 + trial, cloud, local, size)))
            t.start()
            wait_until(lambda: moved(s, size, mark) >= 8 * MiB, "download progress", 60)
            cluster.kill_gateway(other)
            t.join(120)
            assert result["back"] == (0, data)
            cluster.start_gateway(other)
    finally:
        for name in set(gateways) - set(cluster.gateway_pids()):
            cluster.start_gateway(name)


def test_a_lost_osd_costs_no_transfer(cluster, slow_session, local):
    s = slow_session
    for trial in range(TRIALS):
        osd = 1 + trial % 3
        uploads = [start_upload(s, 100 * (trial + 1) + k, local, 12 * MiB + k) for k in range(4)]
        wait_until(lambda: all(moved(s, len(data)) >= 2 * MiB for _, _, data in uploads),
                   "upload progress", 60)
        cluster.kill_osd(osd)
        try:
            assert [s.events.done(tid)[1] for tid, _, _ in uploads] == [0] * 4
            for k, (_, cloud, data) in enumerate(uploads):
                assert download(s, 200 * (trial + 1) + k, cloud, local, len(data)) == (0, data)
            # Marked out after 10 s, its PGs backfill onto the other three.
            cluster.wait_health_ok()
        finally:
            cluster.start_osd(osd)
        cluster.wait_health_ok()
        for k, (_, cloud, data) in enumerate(uploads):
            assert download(s, 300 * (trial + 1) + k, cloud, local, len(data)) == (0, data)
