"""A transfer reported complete survives a power cut. A test cannot cut the
power, so it watches the system calls instead (under strace): an upload's
content is flushed before it is moved into the store, the move is flushed
with its folder, and the catalog's commit is flushed; a download is flushed
before it is renamed over its destination, and the destination's folder
after the rename. A request list of small files is committed as a group:
each file's bytes and folder entries are flushed, then the catalog's commit,
before the file is reported."""

import re
import shutil
import subprocess
import textwrap

import pytest

from e2esupport import INIT_INFO, STAGE_PYTHON, TIMEOUT_S, pattern, write

pytestmark = pytest.mark.skipif(shutil.which("strace") is None,
                                reason="strace is not installed")

SCRIPT = """
import sys, threading
sys.path.insert(0, {stage!r})
import PyCloudMgrWrapper as pcm
done = {{}}
cond = threading.Condition()
batch = False
def on_event(event, *values):
    if event == "BGUD_Progress" and batch and values[0] > 0:
        print("MARK reported", values[0], flush=True)
    if event == "BGUD_Done":
        with cond:
            done[values[2]] = values[0]
            cond.notify_all()
def wait(mid):
    with cond:
        assert cond.wait_for(lambda: mid in done, {timeout}), "no end"
        return done[mid]
w = pcm.PyCloudMgrWrapper()
w.SetPyCallback(on_event)
assert w.InitMgr({init!r}) == 0
assert w.MGRAuthorization({{"AccessToken": {token!r}}}) == (0, 0)
print("MARK upload", flush=True)
code, tid = w.UploadPreset(1, {{"cloudpath": "/D"}}, {{}}, {{}}, {{"/D/f.bin": {source!r}}}, {{}})
assert code == 0 and wait(1) == 0
print("MARK download", flush=True)
code, tid = w.DownloadPreset(2, [("f", "/D/f.bin", {dest!r}, {size})])
assert code == 0 and wait(2) == 0
print("MARK batch", flush=True)
batch = True
files = {{"/B/s%d" % i: p for i, p in enumerate({small!r})}}
code, tid = w.UploadPreset(3, {{"cloudpath": "/B"}}, {{}}, {{}}, files, {{}})
assert code == 0 and wait(3) == 0
batch = False
w.Uninitialize()
"""

CALLS = "fsync,fdatasync,syncfs,rename,renameat,renameat2,write"
SMALL_FILES = 8


def fd_path(call):
    m = re.search(r"\((\d+)<([^>]*)>", call)
    return m.group(2) if m else None


def test_completed_transfers_are_flushed_in_order(store, local, tmp_path):
    data = pattern(3 << 20)
    source = write(local / "src.bin", data)
    dest = local / "out" / "f.bin"
    dest.parent.mkdir()
    small = [write(local / ("s%d" % i), pattern(16384 + i))
             for i in range(SMALL_FILES)]
    script = tmp_path / "transfer.py"
    script.write_text(SCRIPT.format(stage=str(STAGE_PYTHON), timeout=TIMEOUT_S,
                                    init=INIT_INFO, token=store.access_token,
                                    source=source, dest=str(dest),
                                    size=len(data), small=small))
    trace = tmp_path / "trace.txt"
    result = subprocess.run(
        ["strace", "-f", "-y", "-qq", "-s", "256", "-e", "trace=" + CALLS,
         "-o", str(trace), "/usr/bin/python3", str(script)],
        capture_output=True, text=True, timeout=TIMEOUT_S * 3)
    assert result.returncode == 0, result.stderr
    assert dest.read_bytes() == data
    # One call a line, with the calls of all threads in the order they were
    # made (a call that another thread's interrupted counts where it began).
    calls = [line.split(None, 1)[1].split(" <unfinished ...>")[0]
             for line in trace.read_text().splitlines()
             if " " in line and "resumed>" not in line]
    marks = [i for i, c in enumerate(calls) if c.startswith("write(1") and "MARK" in c]
    assert len(marks) == 3 + SMALL_FILES, "\n".join(calls[-20:])
    upload, download = calls[marks[0]:marks[1]], calls[marks[1]:marks[2]]
    batch = calls[marks[2]:]

    def index(calls, predicate, what, after=-1):
        for i in range(after + 1, len(calls)):
            if predicate(calls[i]):
                return i
        pytest.fail("no %s in:\n%s" % (what, "\n".join(calls)))

    store_root = str(store.root.resolve())
    # Upload: the content flushed in tmp/, moved into content/, the folder
    # flushed, then the catalog's commit flushed.
    flushed = index(upload, lambda c: c.startswith(("fdatasync(", "fsync(")) and
                    (fd_path(c) or "").startswith(store_root + "/tmp/"),
                    "flush of the uploaded content")
    moved = index(upload, lambda c: c.startswith("renameat") and
                  "/tmp>" in c and "/content/" in c, "move into content/", flushed)
    index(upload, lambda c: c.startswith("fsync(") and
          re.match(re.escape(store_root) + r"/content/[0-9a-f]{2}$", fd_path(c) or ""),
          "flush of the content folder", moved)
    index(upload, lambda c: c.startswith(("fsync(", "fdatasync(")) and
          (fd_path(c) or "").endswith("/catalog.db-wal"),
          "flush of the catalog's commit", moved)
    # Download: the partial file flushed, renamed over the destination, then
    # the destination's folder flushed.
    flushed = index(download, lambda c: c.startswith(("fdatasync(", "fsync(")) and
                    ".cloudmgr-" in (fd_path(c) or ""), "flush of the download")
    # (relative to the destination's folder, opened once)
    renamed = index(download, lambda c: c.startswith("rename") and
                    str(dest.parent) in c and '"%s"' % dest.name in c and
                    ".cloudmgr-" in c, "rename into place", flushed)
    index(download, lambda c: c.startswith("fsync(") and
          fd_path(c) == str(dest.parent), "flush of the destination folder",
          renamed)

    # The list of small files: every file reported only once its content
    # was moved into content/, a flush covered the move (the store's file
    # system, or the content folder), and the catalog's commit was flushed
    # after that; the whole list in far fewer flushes than files.
    moved = flushed = durable = reported = flushes = 0
    for call in batch:
        if reported == SMALL_FILES:
            break  # (closing the catalog flushes it once more)
        path = fd_path(call) or ""
        if call.startswith("renameat") and "/tmp>" in call and "/content/" in call:
            moved += 1
        elif call.startswith(("syncfs(", "fsync(", "fdatasync(")):
            flushes += 1 if moved or flushed or durable else 0
            if (call.startswith("syncfs(") and path == store_root) or \
                    re.match(re.escape(store_root) + r"/content/[0-9a-f]{2}$", path):
                flushed, moved = flushed + moved, 0
            elif path.endswith("/catalog.db-wal"):
                durable, flushed = durable + flushed, 0
        elif call.startswith("write(1") and "MARK reported" in call:
            reported += 1
            assert reported <= durable, "\n".join(batch)
    assert reported == SMALL_FILES and durable == SMALL_FILES
    assert flushes <= 3, "\n".join(batch)
