"""The remote cloud between machines: a desktop in a network namespace of
its own reaches the engines only over a bridge and a wire with a round trip
of 50 ms ± 10 ms. A large transfer comes through whole; a partition during
a transfer ends it within a bound with a clear code and leaves no half file,
and the transfer succeeds once the network is whole again; a desktop cut
from the catalog but not from the object store, and the reverse, likewise."""

import filecmp
import subprocess
import sys
import time

import pytest

from conftest import BIG_MIB, TIMEOUT_S, TRIALS, wait_until
from e2esupport import pattern

MiB = 1 << 20

# Codes of a transfer that could not reach an engine.
UPLOAD_FAILED, DOWNLOAD_FAILED, NO_CATALOG = 16, 15, 9


def write_file(path, size, seed):
    """size bytes of a repeatable pattern, written a block at a time."""
    block = pattern(4 * MiB, seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    return str(path)


def moved(session, total, since):
    """Bytes a transfer of `total` bytes reported moved, in the progress
    events from number `since` on."""
    return max([e[1] for e in session.events.named("BGUD_Progress")[since:]
                if e[2] == total] or [0])


def start_upload(session, mid, cloud, source):
    folder = cloud.rsplit("/", 1)[0]
    return session.w.UploadPreset(mid, {"cloudpath": folder}, {}, {}, {cloud: source}, {})


def start_download(session, mid, cloud, target, size):
    return session.w.DownloadPreset(mid, [("f", cloud, str(target), size)])


def test_a_large_transfer_over_the_wire_is_whole(session, local):
    size = BIG_MIB * MiB + 12345  # a last part shorter than the others
    source = write_file(local / "big.bin", size, seed=3)
    cloud = "/Net/big.bin"
    assert session.run((start_upload(session, 1, cloud, source)), 1) == 0
    assert session.exists(cloud) == (1, size)
    back = local / "back.bin"
    assert session.run((start_download(session, 2, cloud, back, size)), 2) == 0
    assert filecmp.cmp(source, back, shallow=False)


def test_a_lossy_link_still_delivers_whole(net, session, local):
    """3 % of the desktop's frames lost each way: TCP sends them again."""
    size = 24 * MiB + 1
    source = write_file(local / "lossy.bin", size, seed=4)
    net.ctl("loss", 1, 3)
    assert session.run((start_upload(session, 1, "/Net/lossy.bin", source)), 1) == 0
    back = local / "back.bin"
    assert session.run((start_download(session, 2, "/Net/lossy.bin", back, size)), 2) == 0
    assert filecmp.cmp(source, back, shallow=False)
    assert net.dropped() > 0


def test_a_cut_desktop_leaves_the_others_whole(net, session, local):
    """Desktop 2 cut from the server: it reaches neither engine, desktop 1
    works on; healed, desktop 2 reaches both again."""
    def reaches(desktop, port):
        probe = ("import socket,sys\ntry:\n socket.create_connection((%r, %s), 2).close()\n"
                 "except OSError:\n sys.exit(1)") % (net.env["NET_SERVER_ADDR"], port)
        return subprocess.run(["ip", "netns", "exec", desktop, sys.executable, "-c", probe],
                              timeout=30).returncode == 0

    desktops = net.env["NET_DESKTOP_NS"].split()
    if len(desktops) < 2:
        pytest.skip("one desktop only (NET_DESKTOPS)")
    other = desktops[1]
    ports = (net.env["PG_PORT"], net.env["S3_PORT"])
    assert all(reaches(other, p) for p in ports)
    net.cut("all", desktop=2)
    assert not any(reaches(other, p) for p in ports)
    size = 8 * MiB
    source = write_file(local / "one.bin", size, seed=6)
    assert session.run(start_upload(session, 1, "/Net/one.bin", source), 1) == 0
    assert session.exists("/Net/one.bin") == (1, size)
    net.heal()
    assert all(reaches(other, p) for p in ports)


# A transfer's end once the network stops answering, with timeout T: the
# tries of a step share one deadline, T from its last progress, so a stall
# ends it after about T, and the give-up then waits for a lost engine no
# more (an abort of 2 s, a catalog's answer of 2 s, none from a catalog
# that was lost). A catalog cut is seen by a catalog call, which waits T +
# 5 s for its answer; the parts go on moving until one needs the catalog.
# So about T for the object store, T + 5 s and what the parts still move
# for the catalog; the bound leaves the rest of 2T + 10 s for the wire.
END_BOUND_S = 2 * TIMEOUT_S + 10

# (what is cut, the transfer, cut before it starts or once it moves bytes,
#  the code it ends with: the start's when it refuses, else the end's). A
#  call that cannot reach the catalog gives 9, a transfer that cannot reach
#  the object store 16 (upload) or 15 (download), and an upload whose commit
#  cannot reach the catalog 16.
PARTITIONS = [
    ("all", "upload", "moving", UPLOAD_FAILED),
    ("all", "download", "moving", DOWNLOAD_FAILED),
    ("storage", "upload", "moving", UPLOAD_FAILED),
    ("storage", "download", "moving", DOWNLOAD_FAILED),
    ("catalog", "upload", "moving", UPLOAD_FAILED),
    ("catalog", "upload", "before", NO_CATALOG),
    ("catalog", "download", "before", NO_CATALOG),
    # A download that has its URL needs the catalog no more.
    ("catalog", "download", "moving", 0),
]


@pytest.mark.parametrize("cut, direction, when, code", PARTITIONS,
                         ids=["-".join(p[:3]) for p in PARTITIONS])
def test_a_partition_ends_a_transfer_cleanly(net, slow_session, store, local,
                                             cut, direction, when, code):
    session = slow_session
    size = 40 * MiB + 7
    source = write_file(local / "src.bin", size, seed=5)
    cloud = "/Net/%s/f.bin" % cut
    uploaded = 0
    target = local / "copy.bin"
    if direction == "download":
        assert session.run((start_upload(session, 1, cloud, source)), 1) == 0
    for trial in range(TRIALS):
        mid = 10 + trial
        if direction == "upload":
            cloud = "/Net/%s/f%d.bin" % (cut, trial)
        mark = len(session.events.named("BGUD_Progress"))
        if when == "before":
            net.cut(cut)
        start = time.monotonic()
        started, tid = (start_upload(session, mid, cloud, source) if direction == "upload"
                        else start_download(session, mid, cloud, target, size))
        if started != 0:
            assert (started, when) == (code, "before")
        elif when == "moving":
            wait_until(lambda: moved(session, size, mark) >= 4 * MiB, "progress", 60)
            start = time.monotonic()
            net.cut(cut)
        if started == 0:
            assert session.events.done(tid) == ("BGUD_Done", code, tid, mid)
        elapsed = time.monotonic() - start
        print("ended with %d %.1f s after the cut" % (code, elapsed))
        assert elapsed < END_BOUND_S, elapsed
        net.heal()

        if code == 0:
            assert filecmp.cmp(source, target, shallow=False)
            target.unlink()
            continue
        # No half file: nothing visible in the cloud, no partial copy here.
        if direction == "upload":
            assert session.exists(cloud)[0] == 0
            assert len(store.blobs()) == uploaded
        else:
            assert sorted(p.name for p in local.iterdir()) == ["src.bin"]
        # Whole again: the same transfer succeeds.
        again = (start_upload(session, mid + 100, cloud, source) if direction == "upload"
                 else start_download(session, mid + 100, cloud, target, size))
        assert session.run(again, mid + 100) == 0
        if direction == "upload":
            uploaded += 1
            assert session.exists(cloud) == (1, size)
            assert len(store.blobs()) == uploaded
        else:
            assert filecmp.cmp(source, target, shallow=False)
            target.unlink()
