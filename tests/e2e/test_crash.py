"""A process killed at any moment leaves a store that opens, holds only whole
files with their recorded size and MD5, keeps a feed without gaps, shows no
partial file under a destination name, and whose leftovers the next users
collect.

A child process uploads, downloads, copies, marks and deletes trees in a
loop, and is killed (SIGKILL) after a random time; then the store is
checked. CLOUDMGR_CRASH_TRIALS sets the number of kills (default 8), and
CLOUDMGR_CRASH_SEED the seed (default: a new one, printed on failure).
"""

import hashlib
import os
import random
import signal
import sqlite3
import subprocess
import textwrap
import time

from e2esupport import INIT_INFO, STAGE_PYTHON, TIMEOUT_S, pattern, write

MiB = 1 << 20
TRIALS = int(os.environ.get("CLOUDMGR_CRASH_TRIALS", "8"))
SIZES = [0, 1, 4096, MiB - 1, MiB + 1, 3 * MiB, 6 * MiB]

CHILD = """
import random, sys, threading
sys.path.insert(0, {stage!r})
import PyCloudMgrWrapper as pcm
done, cond = {{}}, threading.Condition()
def on_event(event, *values):
    if event == "BGUD_Done":
        with cond:
            done[values[2]] = values[0]
            cond.notify_all()
    elif event == "BGUD_Retry":
        w.SetRetry(False)
def finish(started, mid):
    code, tid = started
    if code != 0:
        return
    with cond:
        cond.wait_for(lambda: mid in done, {timeout})
w = pcm.PyCloudMgrWrapper()
w.SetPyCallback(on_event)
assert w.InitMgr({init!r}) == 0
assert w.MGRAuthorization({{"AccessToken": {token!r}}}) == (0, 0)
rng = random.Random({seed})
sources = {sources!r}
mid = 0
print("ready", flush=True)
while True:
    mid += 1
    op = rng.choice(["upload", "upload", "download", "copy", "mark", "delete"])
    tree = "/T%d" % rng.randrange(3)
    if op == "upload":
        files = {{"%s/f%d" % (tree, i): rng.choice(sources)
                 for i in range(rng.randrange(1, 4))}}
        finish(w.UploadPreset(mid, {{"cloudpath": tree}}, {{"AP": "x"}}, {{}},
                              files, {{}}), mid)
    elif op == "download":
        name = "f%d" % rng.randrange(3)
        finish(w.DownloadProject(mid, [("{dst}/%s-%s" % (tree[1:], name),
                                        "%s/%s" % (tree, name))]), mid)
    elif op == "copy":
        w.CopyFolderFiles(tree, tree + "-copy%d" % rng.randrange(2), {{}})
    elif op == "mark":
        w.HandleUploadComplete(tree, {{"round": str(mid)}})
    else:
        w.DeleteCloudFolder(rng.choice([tree, tree + "-copy0", tree + "-copy1"]))
"""


# The next user: a new process that opens the store (which collects what it
# can) and downloads into the folder (which collects partial downloads
# there).
NEXT_USER = """
import sys, threading
sys.path.insert(0, {stage!r})
import PyCloudMgrWrapper as pcm
done, cond = [], threading.Condition()
def on_event(event, *values):
    if event == "BGUD_Done":
        with cond:
            done.append(values[0])
            cond.notify_all()
w = pcm.PyCloudMgrWrapper()
w.SetPyCallback(on_event)
code = w.InitMgr({init!r})
assert code == 0, "InitMgr gave %d" % code
code = w.MGRAuthorization({{"AccessToken": {token!r}}})
assert code == (0, 0), "MGRAuthorization gave %r" % (code,)
code, info = w.CheckFileExist("/T0/f0")
if code == 0 and info["bExist"]:
    code, tid = w.DownloadProject(1, [("{dst}/probe", "/T0/f0")])
    assert code == 0
    with cond:
        assert cond.wait_for(lambda: done, {timeout})
    assert done == [0], done
w.Uninitialize()
"""


def md5(data):
    return hashlib.md5(data).hexdigest()


def check_store(store, sources, dst):
    root = store.root
    db = sqlite3.connect("file:%s?mode=ro" % (root / "catalog.db"), uri=True)
    try:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        # Every file's content is there, whole, with its recorded digest.
        refs = {}
        for path, size, digest, blob in db.execute(
                "SELECT path, size, md5, blob FROM items WHERE is_folder = 0"):
            content = (root / "content" / blob[:2] / blob).read_bytes()
            assert (len(content), md5(content)) == (size, digest), path
            refs[blob] = refs.get(blob, 0) + 1
        assert dict(db.execute("SELECT id, refs FROM blobs")) == refs
        # The feed has no gap, and its counter is its last revision.
        revs = [r for (r,) in db.execute("SELECT rev FROM changes ORDER BY rev")]
        assert revs == list(range(1, len(revs) + 1))
        assert db.execute("SELECT value FROM revision").fetchone() == (len(revs),)
    finally:
        db.close()
    # Nothing partial under a destination name.
    by_digest = {md5(data) for data in sources.values()}
    for path in dst.iterdir():
        if not path.name.startswith("."):
            assert md5(path.read_bytes()) in by_digest, path
    # Leftovers are gone once the store was opened again and a download went
    # to the folder: only files of the last minute that were still empty
    # (their writer may have been killed before it locked them) may stay.
    content = {p.name for p in (root / "content").rglob("*") if p.is_file()}
    assert content == set(refs)
    for leftover in list((root / "tmp").iterdir()) + [
            p for p in dst.iterdir() if p.name.startswith(".cloudmgr-")]:
        assert leftover.stat().st_size == 0, leftover


def test_killed_at_random_points_the_store_stays_whole(store, local):
    seed = int(os.environ.get("CLOUDMGR_CRASH_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    sources = {}
    for i, size in enumerate(SIZES):
        path = write(local / ("s%d.bin" % i), pattern(size, seed=i + 3))
        sources[path] = pattern(size, seed=i + 3)
    dst = local / "dst"
    dst.mkdir()
    script = textwrap.dedent(CHILD)
    for trial in range(TRIALS):
        code = script.format(stage=str(STAGE_PYTHON), timeout=TIMEOUT_S,
                             init=INIT_INFO, token=store.access_token,
                             seed=rng.randrange(1 << 30), sources=sorted(sources),
                             dst=str(dst))
        child = subprocess.Popen(["/usr/bin/python3", "-c", code],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert child.stdout.readline() == b"ready\n", child.stderr.read()
        time.sleep(rng.uniform(0.02, 1.5))
        child.send_signal(signal.SIGKILL)
        child.wait(TIMEOUT_S)
        context = "seed %d, trial %d" % (seed, trial)
        after = subprocess.run(
            ["/usr/bin/python3", "-c", textwrap.dedent(NEXT_USER).format(
                stage=str(STAGE_PYTHON), init=INIT_INFO, token=store.access_token,
                dst=str(dst), timeout=TIMEOUT_S)],
            capture_output=True, text=True, timeout=TIMEOUT_S * 2,
            env=dict(os.environ, CLOUDMGR_DEBUG="1"))
        assert after.returncode == 0, "%s: %s" % (context, after.stderr)
        try:
            check_store(store, sources, dst)
        except AssertionError as e:
            raise AssertionError("%s: %s" % (context, e)) from e
