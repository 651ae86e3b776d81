"""Stress on one local store: two wrappers upload and download many small
files at once, cancel some transfers and refuse a retry, while a third
wrapper (the test's own session) has stored the files they download.

The two wrappers run in a child interpreter (both in one, or one in each of
two) under a watchdog, so a crash or a deadlock fails the test instead of
hanging it. Afterwards:
- every transfer has ended with exactly one "BGUD_Done" with its nMid: code 0,
  2 for a cancelled one (cancels are made at a transfer's first progress
  event, with every transfer slowed to 4 MiB/s so that a big one is surely
  still running; a file of one chunk or less may finish first and end with
  0), 13 for
  a missing source whose retry was refused;
- nothing is half-written: the store's tmp/ is empty, the download folders
  hold only finished files, each equal to its source, and every upload that
  ended with 0 reads back equal to its source (a cancelled upload is either
  absent or whole).
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from e2esupport import pattern, write

KiB, MiB = 1 << 10, 1 << 20
WATCHDOG = 90
E2E_DIR = str(Path(__file__).resolve().parent)
# Base files, stored by the session before the wrappers start; the big ones
# (over one chunk) are downloaded with a cancel.
BASE_SIZES = [1, 100, 4 * KiB, 64 * KiB, 300 * KiB, MiB - 1, MiB + 1,
              700 * KiB, 5 * KiB, 2 * MiB + 500 * KiB, 3 * MiB, 20 * KiB]
BIG = 2 * MiB

WORKER = """
import collections, faulthandler, json, sys, threading
faulthandler.dump_traceback_later({watchdog}, exit=True)
sys.path.insert(0, {e2e!r})
import e2esupport as support
setup = json.loads({setup!r})
store = support.Store(*setup["store"])
WAIT = 60

def work(plan, records):
    s = support.Session(store)
    w = s.w
    lock = threading.Condition()
    tids = {{}}                     # transfer index -> thread id
    first = collections.defaultdict(threading.Event)    # path -> first progress seen
    released = collections.defaultdict(threading.Event)  # path -> cancel made
    cancel_paths = {{p: i for i, t in enumerate(plan) if t["cancel"] for p in t["watch"]}}

    def on_progress(event):
        index = cancel_paths.get(event[5])
        if index is not None and not first[event[5]].is_set():
            first[event[5]].set()
            released[event[5]].wait(WAIT)   # no further question before the cancel

    s.events.on_progress = on_progress
    s.events.on_retry = lambda event: w.SetRetry(False)

    def start(index):
        t = plan[index]
        if t["op"] == "upload":
            started = w.UploadPreset(t["mid"], {{"cloudpath": t["folder"]}}, {{}}, {{}},
                                     dict(t["files"]), {{}})
        elif t["op"] == "download_sized":
            started = w.DownloadPreset(t["mid"], [tuple(f) for f in t["files"]])
        else:
            started = w.DownloadProject(t["mid"], [tuple(f) for f in t["files"]])
        with lock:
            tids[index] = started
            lock.notify_all()

    def canceller(index):
        t = plan[index]
        path = t["watch"][0]
        with lock:
            lock.wait_for(lambda: index in tids, WAIT)
        tid = tids[index][1]
        while not first[path].wait(0.01):
            if s.events.dones(tid) or tid == 0:
                return                     # ended before its first progress event
        w.CancelThread(tid)
        for p in t["watch"]:
            released[p].set()

    threads = [threading.Thread(target=canceller, args=(i,))
               for i, t in enumerate(plan) if t["cancel"]]
    order = list(range(len(plan)))
    starters = [threading.Thread(target=lambda part: [start(i) for i in part], args=(order[k::3],))
                for k in range(3)]
    for t in threads + starters:
        t.start()
    for t in starters:
        t.join(WAIT)
    ids = [tids[i][1] for i in order if tids.get(i, (1, 0))[0] == 0]
    s.events.wait_for(lambda events: sum(e[0] == "BGUD_Done" for e in events) >= len(ids),
                      "every completion")
    for p in list(released):
        released[p].set()
    for t in threads:
        t.join(WAIT)
    events = s.events.snapshot()
    for i in order:
        code, tid = tids.get(i, (None, 0))
        records.append({{"index": i, "start": code, "tid": tid,
                        "dones": [list(e[1:]) for e in events
                                  if e[0] == "BGUD_Done" and e[2] == tid],
                        "retries": sum(1 for e in events if e[0] == "BGUD_Retry" and e[2] == tid)}})
    stray = sorted({{e[2] for e in events if e[0] == "BGUD_Done"}} - {{r["tid"] for r in records}})
    records.append({{"stray": stray}})
    s.close()

failed = []
threading.excepthook = lambda args: (failed.append(args.exc_value),
                                     sys.__excepthook__(args.exc_type, args.exc_value,
                                                        args.exc_traceback))
results = {{}}
workers = []
for name, plan in setup["wrappers"].items():
    results[name] = []
    workers.append(threading.Thread(target=work, args=(plan, results[name])))
for t in workers:
    t.start()
for t in workers:
    t.join(WAIT * 2)
faulthandler.cancel_dump_traceback_later()
if failed or any(t.is_alive() for t in workers):
    sys.exit(1)
print("RESULT " + json.dumps(results), flush=True)
"""


def plan_for(name, local, base):
    """The transfers of one wrapper: uploads of its own files (some to be
    cancelled, one with a missing source) and downloads of the base files."""
    src, dst = local / name / "src", local / name / "dst"
    src.mkdir(parents=True)
    dst.mkdir(parents=True)
    plan, sources, mid = [], {}, 1000 if name == "A" else 2000

    def add(op, files, watch, cancel=False, folder=None, missing=False):
        nonlocal mid
        mid += 1
        plan.append({"op": op, "mid": mid, "files": files, "watch": watch,
                     "cancel": cancel, "folder": folder, "missing": missing})

    sizes = [10, 3 * KiB, 40 * KiB, 200 * KiB, 900 * KiB, MiB + 7, 77, 12 * KiB,
             BIG + 300 * KiB, BIG + 1, 150 * KiB, 2 * KiB] + [KiB * j + 3 for j in range(20)]
    for j, size in enumerate(sizes):
        path = write(src / ("u%d.bin" % j), pattern(size, seed=j + (50 if name == "B" else 0)))
        folder = "/%s/u%d" % (name, j)
        cloud = folder + "/u%d.bin" % j
        sources[cloud] = path
        add("upload", [(cloud, path)], [path], cancel=j % 4 == 1 or size > BIG, folder=folder)
    multi = {}
    for j in range(3):
        path = write(src / ("m%d.bin" % j), pattern(5 * KiB * (j + 1), seed=90 + j))
        multi["/%s/multi/m%d.bin" % (name, j)] = path
    sources.update(multi)
    add("upload", sorted(multi.items()), [], folder="/%s/multi" % name)
    missing = str(src / "missing.bin")
    add("upload", [("/%s/missing/x.bin" % name, missing)], [], folder="/%s/missing" % name,
        missing=True)

    pairs = []
    for k, (cloud, size) in enumerate(base):
        target = str(dst / ("d%d.bin" % k))
        sources[target] = ("base", cloud)
        if k < 4:
            pairs.append((target, cloud))
        else:
            add("download_sized", [("n", cloud, target, size)], [target], cancel=size > BIG)
    add("download_pairs", pairs, [])
    return plan, sources


def run_workers(groups, timeout):
    env = dict(os.environ, CLOUDMGR_RATE_LIMIT="4M")
    procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
             for code in groups]
    outcomes = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=timeout)
            outcomes.append((p.returncode, out, err))
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            outcomes.append((None, out, err + "\n[killed after %d s]" % timeout))
    return outcomes


@pytest.mark.parametrize("layout", ["one process", "two processes"])
def test_two_wrappers_many_small_transfers_with_cancels(session, store, local, layout):
    # The files that the wrappers download, stored first by the session.
    base, contents = [], {}
    for chunk in range(3):
        files = {}
        for k in range(chunk * 4, chunk * 4 + 4):
            data = pattern(BASE_SIZES[k], seed=200 + k)
            cloud = "/Base/b%d/f%d.bin" % (chunk, k)
            files[cloud] = write(local / ("base%d.bin" % k), data)
            base.append((cloud, len(data)))
            contents[cloud] = data
        assert session.run(session.w.UploadPreset(
            900 + chunk, {"cloudpath": "/Base/b%d" % chunk}, {}, {}, files, {}),
            900 + chunk) == 0

    plans, sources = {}, {}
    for name in ("A", "B"):
        plans[name], s = plan_for(name, local, base)
        sources[name] = s
    store_setup = [str(store.root), store.access_token, store.content_token]
    if layout == "one process":
        setups = [{"store": store_setup, "wrappers": plans}]
    else:
        setups = [{"store": store_setup, "wrappers": {n: plans[n]}} for n in plans]
    codes = [textwrap.dedent(WORKER).format(watchdog=WATCHDOG, e2e=E2E_DIR,
                                            setup=json.dumps(setup)) for setup in setups]
    results = {}
    for rc, out, err in run_workers(codes, WATCHDOG + 30):
        tail = "\n".join(err.splitlines()[-30:])
        assert rc == 0, "worker rc=%s\n%s" % (rc, tail)
        (line,) = [x for x in out.splitlines() if x.startswith("RESULT ")]
        results.update(json.loads(line[len("RESULT "):]))

    # Every transfer ended once, with the expected code and its nMid.
    problems, cancelled = [], 0
    for name, plan in plans.items():
        records = results[name]
        assert records[-1] == {"stray": []}, (name, records[-1])
        for record in records[:-1]:
            t = plan[record["index"]]
            what = "%s %s %s" % (name, t["op"], t["files"][:1])
            if record["start"] != 0 or record["tid"] == 0:
                problems.append("%s: start gave %s" % (what, (record["start"], record["tid"])))
                continue
            if len(record["dones"]) != 1 or record["dones"][0][2] != t["mid"]:
                problems.append("%s: completions %s" % (what, record["dones"]))
                continue
            code = record["dones"][0][0]
            big = any(os.path.getsize(p) > BIG for p in t["watch"] if t["op"] == "upload") or (
                t["op"] == "download_sized" and t["files"][0][3] > BIG)
            if t["missing"]:
                want = {13}
            elif t["cancel"]:
                want = {2} if big else {0, 2}
            else:
                want = {0}
            if code not in want or record["retries"] != (1 if t["missing"] else 0):
                problems.append("%s: code %d (expected %s), %d retry questions"
                                % (what, code, sorted(want), record["retries"]))
            t["code"] = code
            cancelled += code == 2
    assert problems == [], "\n".join(problems)
    assert cancelled >= 8

    # Nothing half-written in the store.
    assert store.temporaries() == []

    # Download folders hold finished files only, each equal to its source.
    for name, plan in plans.items():
        dst = local / name / "dst"
        expected = {Path(f[0] if t["op"] == "download_pairs" else f[2]).name: t
                    for t in plan if t["op"].startswith("download") for f in t["files"]}
        for path in sorted(dst.iterdir()):
            assert path.name in expected, "left in %s: %s" % (dst, path.name)
            cloud = sources[name][str(path)][1]
            assert path.read_bytes() == contents[cloud], path
        for file_name, t in expected.items():
            if t["code"] == 0:
                assert (dst / file_name).exists(), (name, file_name)

    # Uploads read back whole: all of those that ended with 0, and any
    # cancelled one that the store kept.
    back, wanted = local / "back", []
    back.mkdir()
    for name, plan in plans.items():
        for t in (t for t in plan if t["op"] == "upload"):
            for cloud, path in t["files"]:
                present, size = session.exists(cloud)
                if t["missing"]:
                    assert not present, cloud
                    continue
                if t["code"] == 0:
                    assert present, cloud
                if present:
                    assert size == os.path.getsize(path), cloud
                    target = str(back / ("%d.bin" % len(wanted)))
                    wanted.append((target, cloud, path))
    assert session.run(session.w.DownloadProject(
        999, [(target, cloud) for target, cloud, _ in wanted]), 999) == 0
    for target, cloud, path in wanted:
        assert Path(target).read_bytes() == Path(path).read_bytes(), cloud
    assert store.temporaries() == []
