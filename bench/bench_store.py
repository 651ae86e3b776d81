#!/usr/bin/env python3
"""Transfers through the local store (the real cloud library of
<build>/stage/Kernel/Misc/CloudMgr.dll) beside programs that move and check
the same bytes, and the peak resident memory of the process that runs each
transfer.

  bench_store.py run --out FILE [--bytes N] [--repeats R] [--build DIR]
      Makes a store with cloudmgr-store and a file of N bytes (default
      $PCM_BENCH_BYTES or 1 GiB) in a temporary directory with room for
      them ($PCM_BENCH_TMP, else /tmp, else the build directory), then, in
      turn, R times each (the median counts, with min and max):
        - the baselines on the same file: the one-stream MD5 floor
          (<build>/bench/pcm_bench_md5: OpenSSL EVP MD5 in 1 MiB reads),
          cp + md5sum, cp + fdatasync (dd conv=fdatasync), and
          rclone copyto (which checks the copy's checksum) + fdatasync of
          the copy, on local paths only;
        - the upload and the download, each in a fresh child process whose
          main thread waits, and again with a main thread that runs pure
          Python code meanwhile;
      then, unless --no-cold, each transfer R times more from a cold cache
      (as root: sync, then 3 > /proc/sys/vm/drop_caches before each);
      then once an upload that replaces the stored file;
      then "small_files": --small-files files (default 5,000) of 16 KiB in
      one request list, R times (each into a new folder), beside cp -r of
      the same folder + md5sum of its files + one syncfs (sync -f) of the
      copy, run in turn with it;
      then 8 writer processes at once for --writer-seconds (default 60),
      each marking its own folder uploaded (one small catalog commit) as
      fast as it can, timing every call: the worst wait of any call and
      the failures ("writers");
      and removes everything again.

  bench_store.py writer ...
      One of those writers: calls HandleUploadComplete on its folder until
      --seconds have passed and writes its count, failures and slowest call.

  bench_store.py small ...
      The child of "small_files": one UploadPreset of every file of --local
      (a folder) into --folder, timed from the start call to "BGUD_Done".

  bench_store.py transfer ...
      The child (the store's access token in $PCM_BENCH_ACCESS_TOKEN): one
      UploadPreset or DownloadPreset, timed from the start call to the
      arrival of its "BGUD_Done"; the peak resident size (VmHWM) during the
      transfer beside the resident size just before it. With --busy the
      main thread runs a pure Python loop until the transfer is done
      instead of waiting. An upload stores a new file (the stored one is
      deleted before the timing starts) unless --replace is given.
"""

import argparse
import gc
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pcmbench as pb  # noqa: E402

GIB = 1 << 30
CLOUD_FOLDER = "/bench"
CLOUD_FILE = "/bench/big.bin"
INIT = {"ProductName": "Bench", "Version": "1.0", "VersionType": "Release",
        "BuildNumber": "1", "SR": "BENCH", "UUID": "bench-uuid",
        "Locale": "en-US"}
TIMEOUT_S = 1800
SMALL_FILE_BYTES = 16 << 10


# -- the child


class Events:
    def __init__(self):
        self.done = threading.Event()
        self.result = None
        self.progress = 0
        self.done_ns = None

    def __call__(self, *event):
        if event[0] == "BGUD_Progress":
            self.progress += 1
        elif event[0] == "BGUD_Done":
            self.done_ns = time.perf_counter_ns()
            self.result = event
            self.done.set()


def busy_until(done, deadline_s):
    """Pure Python work on the calling thread until `done` is set: the main
    thread of an application that computes while a transfer runs. Returns
    the rounds of work done."""
    rounds = 0
    deadline = time.monotonic() + deadline_s
    while not done.is_set():
        total = 0
        for i in range(2000):
            total += i * i
        rounds += 1
        if rounds % 256 == 0 and time.monotonic() > deadline:
            break
    return rounds


def new_wrapper(args, scratch):
    """A wrapper of the staged module on the store args.store, with an event
    collector, the log off (its hive in the folder `scratch`)."""
    os.environ["CLOUDMGR_ROOT"] = args.store
    pb.log_off(scratch)
    _mod, proxy = pb.import_staged_module(args.build)
    events = Events()
    w = proxy.PyCloudMgrWrapper()
    w.SetPyCallback(events)
    return w, events


def sign_in(w):
    code = w.InitMgr(dict(INIT))
    if code != 0:
        raise RuntimeError("InitMgr gave %d" % code)
    code, error = w.MGRAuthorization(
        {"AccessToken": os.environ["PCM_BENCH_ACCESS_TOKEN"]})
    if code != 0:
        raise RuntimeError("MGRAuthorization gave (%d, %d)" % (code, error))


def transfer(args):
    w, events = new_wrapper(args, Path(args.local).parent)
    out = {"direction": args.direction, "busy": args.busy}
    try:
        sign_in(w)
        if args.direction == "up" and not args.replace:
            # Each upload stores a new file: replacing one first removes the
            # old content, timed on its own ("upload_replacing").
            out["delete_code"] = w.DeleteCloudSingleFile(CLOUD_FILE)
        gc.collect()
        out["hwm_reset"] = pb.reset_hwm()
        out["idle_rss_bytes"] = pb.rss_bytes()
        out["idle_hwm_bytes"] = pb.hwm_bytes()
        start = time.perf_counter_ns()
        if args.direction == "up":
            started = w.UploadPreset(1, {"cloudpath": CLOUD_FOLDER}, {}, {},
                                     {CLOUD_FILE: args.local}, {})
        else:
            started = w.DownloadPreset(
                2, [("big.bin", CLOUD_FILE, args.local, args.size)])
        if started[0] != 0:
            raise RuntimeError("the transfer did not start: %r" % (started,))
        if args.busy:
            out["busy_rounds"] = busy_until(events.done, TIMEOUT_S)
        if not events.done.wait(TIMEOUT_S):
            raise RuntimeError("no BGUD_Done within %d s" % TIMEOUT_S)
        out["transfer_ns"] = events.done_ns - start
        out["peak_hwm_bytes"] = pb.hwm_bytes()
        out["done"] = list(events.result)
        out["progress_events"] = events.progress
        if events.result[1] != 0:
            raise RuntimeError("the transfer ended with %r" % (events.result,))
    except Exception as e:
        out["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        w.SetPyCallback(None)
        w.Uninitialize()
        pb.write_json(args.out, out)


def small(args):
    w, events = new_wrapper(args, Path(args.local).parent)
    out = {}
    try:
        sign_in(w)
        files = {"%s/%s" % (args.folder, p.name): str(p)
                 for p in sorted(Path(args.local).iterdir())}
        gc.collect()
        start = time.perf_counter_ns()
        started = w.UploadPreset(3, {"cloudpath": args.folder}, {}, {},
                                 files, {})
        if started[0] != 0:
            raise RuntimeError("the upload did not start: %r" % (started,))
        if not events.done.wait(TIMEOUT_S):
            raise RuntimeError("no BGUD_Done within %d s" % TIMEOUT_S)
        out["transfer_ns"] = events.done_ns - start
        out["files"] = len(files)
        out["progress_events"] = events.progress
        if events.result[1] != 0:
            raise RuntimeError("the upload ended with %r" % (events.result,))
    except Exception as e:
        out["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        w.SetPyCallback(None)
        w.Uninitialize()
        pb.write_json(args.out, out)


def writer(args):
    w, events = new_wrapper(args, Path(args.out).parent)
    out = {"calls": 0, "failures": {}, "worst_s": 0.0}
    try:
        sign_in(w)
        # The folder comes with a first file.
        first = Path(args.out).with_suffix(".bin")
        first.write_bytes(b"x")
        started = w.UploadPreset(1, {"cloudpath": args.folder}, {}, {},
                                 {args.folder + "/first": str(first)}, {})
        if started[0] != 0 or not events.done.wait(60) or events.result[1] != 0:
            raise RuntimeError("the folder's first upload failed: %r %r"
                               % (started, events.result))
        # Everyone starts together: the driver touches the go file.
        go = Path(args.go)
        while not go.exists():
            time.sleep(0.005)
        end = time.monotonic() + args.seconds
        worst = 0
        while time.monotonic() < end:
            start = time.perf_counter_ns()
            code = w.HandleUploadComplete("Template", args.folder)
            worst = max(worst, time.perf_counter_ns() - start)
            out["calls"] += 1
            if code != 0:
                out["failures"][str(code)] = out["failures"].get(str(code), 0) + 1
        out["worst_s"] = worst / 1e9
    except Exception as e:
        out["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        w.SetPyCallback(None)
        w.Uninitialize()
        pb.write_json(args.out, out)


def run_writers(build, store, tokens, work, seconds, count=8):
    """`count` writer processes on the store at once; their worst wait."""
    go = Path(work) / "writers-go"
    env = dict(os.environ, PCM_BENCH_ACCESS_TOKEN=tokens["access_token"])
    children = []
    for i in range(count):
        folder = "/writers/%d" % i
        out = Path(work) / ("writer-%d.json" % i)
        argv = [sys.executable, str(Path(__file__).resolve()), "writer",
                "--build", str(build), "--store", str(store), "--folder",
                folder, "--seconds", str(seconds), "--go", str(go),
                "--out", str(out)]
        children.append((out, subprocess.Popen(argv, env=env,
                                                stderr=subprocess.PIPE,
                                                text=True)))
    time.sleep(2)  # every child signed in and waiting
    go.touch()
    results = []
    for out, child in children:
        _, err = child.communicate(timeout=seconds + 120)
        results.append(json.loads(out.read_text()) if out.exists() else
                       {"error": "the writer wrote nothing: %s" % err[-2000:]})
    errors = [r["error"] for r in results if "error" in r]
    failures = {}
    for r in results:
        for code, n in r.get("failures", {}).items():
            failures[code] = failures.get(code, 0) + n
    summary = {"processes": count, "seconds": seconds,
               "calls": sum(r.get("calls", 0) for r in results),
               "calls_per_process": [r.get("calls", 0) for r in results],
               "failures": failures,
               "writer_wait_worst_s": max(r.get("worst_s", 0) for r in results)}
    if errors:
        summary["error"] = errors[0]
    return summary


# -- the driver


def pick_directory(size, build):
    """A directory with room for the file, its copy, the stored content and
    the download (4 x size plus some room)."""
    need = 4 * size + (256 << 20)
    candidates = [os.environ.get("PCM_BENCH_TMP"), "/tmp", str(build)]
    for place in candidates:
        if place and os.path.isdir(place):
            if shutil.disk_usage(place).free >= need:
                return place
    raise RuntimeError("no directory with %d MiB free among %s (set "
                       "PCM_BENCH_TMP, or a smaller PCM_BENCH_BYTES)"
                       % (need >> 20, [c for c in candidates if c]))


def write_random(path, size):
    chunk = 16 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n
        f.flush()
        os.fsync(f.fileno())


def timed_command(argv, env=None):
    start = time.perf_counter_ns()
    done = subprocess.run(argv, check=True, capture_output=True, text=True,
                          env=env)
    return time.perf_counter_ns() - start, done.stdout


def fdatasync(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
    finally:
        os.close(fd)


def run_child(build, direction, store, tokens, local, size, work, busy,
              replace=False):
    name = "transfer-%s%s.json" % (direction, "-busy" if busy else "")
    out = Path(work) / name
    argv = [sys.executable, str(Path(__file__).resolve()), "transfer",
            "--build", str(build), "--direction", direction,
            "--store", str(store), "--local", str(local), "--size", str(size),
            "--out", str(out)] + (["--busy"] if busy else []) + (
                ["--replace"] if replace else [])
    env = dict(os.environ, PCM_BENCH_ACCESS_TOKEN=tokens["access_token"])
    done = subprocess.run(argv, capture_output=True, text=True, env=env,
                          timeout=TIMEOUT_S + 60)
    if not out.exists():
        raise RuntimeError("the %s child wrote nothing (exit %d): %s"
                           % (direction, done.returncode, done.stderr[-2000:]))
    result = json.loads(out.read_text())
    out.unlink()
    result["exit_status"] = done.returncode
    return result


class Baselines:
    """The programs beside the transfers, on the same file. Each copy is
    flushed and removed before anything else runs, so that its write-back
    does not fall into a later figure."""

    def __init__(self, build, work, source):
        self.md5_program = Path(build) / "bench" / "pcm_bench_md5"
        self.work = Path(work)
        self.source = source
        self.copy = self.work / "copy.bin"
        # rclone with an empty configuration of its own: local paths only.
        self.rclone_config = self.work / "rclone.conf"
        self.rclone_config.write_text("")
        self.rclone_env = dict(os.environ, RCLONE_CONFIG=str(self.rclone_config))

    def md5_floor(self):
        if not self.md5_program.exists():
            raise RuntimeError("not built: %s" % self.md5_program)
        ns, text = timed_command([str(self.md5_program), str(self.source)])
        return ns, text.split()[0]

    def cp_md5sum(self):
        cp_ns, _ = timed_command(["cp", str(self.source), str(self.copy)])
        self._drop_copy()
        md5_ns, text = timed_command(["md5sum", str(self.source)])
        return cp_ns, md5_ns, text.split()[0]

    def cp_fdatasync(self):
        ns, _ = timed_command(["dd", "if=%s" % self.source,
                               "of=%s" % self.copy, "bs=1M",
                               "conv=fdatasync", "status=none"])
        self._drop_copy()
        return ns

    def rclone(self):
        if shutil.which("rclone") is None:
            raise RuntimeError("rclone is not installed (Debian package "
                               "rclone; tools/run-bench.sh installs it)")
        start = time.perf_counter_ns()
        subprocess.run(["rclone", "copyto", str(self.source), str(self.copy)],
                       check=True, capture_output=True, text=True,
                       env=self.rclone_env)
        fdatasync(self.copy)
        ns = time.perf_counter_ns() - start
        self._drop_copy()
        return ns

    def _drop_copy(self):
        if self.copy.exists():
            fdatasync(self.copy)
            self.copy.unlink()


def median_run(runs, key="transfer_ns"):
    """The median run by `key` among those without an error (the lower of
    the two middle ones for an even count), with the median, min and max in
    seconds and every try; else the last run (with its error)."""
    good = sorted((r for r in runs if "error" not in r), key=lambda r: r[key])
    if not good:
        return dict(runs[-1]) if runs else {"error": "not run"}
    chosen = dict(good[(len(good) - 1) // 2])
    chosen.update(median_s=chosen[key] / 1e9, min_s=good[0][key] / 1e9,
                  max_s=good[-1][key] / 1e9,
                  tries_s=[r.get(key, 0) / 1e9 for r in runs])
    return chosen


def spread(values_ns):
    """pcmbench.spread of nanosecond figures."""
    return pb.spread([v / 1e9 for v in values_ns])


def drop_caches():
    """Flushes and drops the page cache (root only): the next reads come
    from the disk."""
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def syncfs(path):
    """One syncfs of the file system holding `path` (sync -f)."""
    subprocess.run(["sync", "-f", str(path)], check=True)


def run_small_files(build, store, tokens, work, count, repeats):
    """`count` files of 16 KiB uploaded in one request list, beside cp -r +
    md5sum + syncfs of the same folder, in turn, `repeats` times each."""
    folder = Path(work) / "small"
    folder.mkdir()
    blob = os.urandom(count * SMALL_FILE_BYTES)
    for i in range(count):
        (folder / ("f%05d" % i)).write_bytes(
            blob[i * SMALL_FILE_BYTES:(i + 1) * SMALL_FILE_BYTES])
    syncfs(folder)
    env = dict(os.environ, PCM_BENCH_ACCESS_TOKEN=tokens["access_token"])
    copy = Path(work) / "small-copy"
    names = sorted(str(p) for p in folder.iterdir())
    floors, module, runs = [], [], []
    for r in range(repeats):
        # The floor: the copy, the digests, then the copy made durable.
        syncfs(work)
        start = time.perf_counter_ns()
        subprocess.run(["cp", "-r", str(folder), str(copy)], check=True)
        subprocess.run(["md5sum"] + names, check=True, capture_output=True)
        syncfs(copy)
        floors.append(time.perf_counter_ns() - start)
        shutil.rmtree(copy)
        syncfs(work)
        out = Path(work) / "small.json"
        argv = [sys.executable, str(Path(__file__).resolve()), "small",
                "--build", str(build), "--store", str(store), "--local",
                str(folder), "--folder", "/small/%d" % r, "--out", str(out)]
        done = subprocess.run(argv, capture_output=True, text=True, env=env,
                              timeout=TIMEOUT_S + 60)
        if not out.exists():
            raise RuntimeError("the small-files child wrote nothing (exit "
                               "%d): %s" % (done.returncode,
                                            done.stderr[-2000:]))
        result = json.loads(out.read_text())
        out.unlink()
        runs.append(result)
        if "error" not in result:
            module.append(result["transfer_ns"])
    summary = {"files": count, "file_bytes": SMALL_FILE_BYTES,
               "floor": spread(floors), "runs": runs}
    if module:
        summary["module"] = spread(module)
    else:
        summary["error"] = runs[-1].get("error", "no run")
    return summary


def md5_of(path):
    with open(path, "rb") as f:
        check = hashlib.md5()
        for block in iter(lambda: f.read(16 << 20), b""):
            check.update(block)
    return check.hexdigest()


def run(args):
    build = Path(args.build).resolve() if args.build else pb.build_dir()
    size = args.bytes
    tool = build / "stage" / "bin" / "cloudmgr-store"
    results = {"bytes": size, "repeats": args.repeats}
    work = None
    try:
        for needed in (tool, build / "stage" / "Kernel" / "Misc" / "CloudMgr.dll",
                       build / "stage" / "Python" / pb.MODULE_FILE):
            if not needed.exists():
                raise RuntimeError("not built: %s" % needed)
        place = pick_directory(size, build)
        work = Path(tempfile.mkdtemp(prefix="pcm-bench-store-", dir=place))
        results["directory"] = place
        results["filesystem_free_bytes"] = shutil.disk_usage(place).free
        store = work / "store"
        tokens_text = subprocess.run(
            [str(tool), "--root", str(store), "init", "--email",
             "bench@example.invalid", "--quota", str(4 * size + GIB)],
            check=True, capture_output=True, text=True).stdout
        tokens = dict(line.split("=", 1) for line in tokens_text.splitlines()
                      if "=" in line)
        source = work / "source.bin"
        write_random(source, size)
        base = Baselines(build, work, source)
        target = work / "download.bin"

        def baseline(name, run_one):
            try:
                tries = [run_one() for _ in range(args.repeats)]
                results[name] = sorted(tries)[(len(tries) - 1) // 2]
                results[name.replace("_ns", "_spread")] = spread(tries)
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                results[name] = None
                results.setdefault("baseline_errors", {})[name] = \
                    "%s: %s" % (type(e).__name__, e)

        digests = []

        def md5_floor():
            ns, digest = base.md5_floor()
            digests.append(digest)
            return ns

        def cp_md5sum():
            cp_ns, md5_ns, digest = base.cp_md5sum()
            digests.append(digest)
            return cp_ns + md5_ns

        baseline("md5_floor_ns", md5_floor)
        baseline("cp_md5sum_ns", cp_md5sum)
        baseline("cp_fdatasync_ns", base.cp_fdatasync)
        baseline("rclone_copyto_fdatasync_ns", base.rclone)
        digest = digests[0] if digests else md5_of(source)
        if any(d != digest for d in digests):
            raise RuntimeError("the baselines disagree on the file's MD5")

        # Waiting and busy runs in turn, so that a slow moment of the disk
        # hits both alike.
        runs = {key: [] for key in ("upload", "download", "upload_busy",
                                    "download_busy")}
        for _ in range(args.repeats):
            for busy in (False, True):
                suffix = "_busy" if busy else ""
                runs["upload" + suffix].append(run_child(
                    build, "up", store, tokens, source, size, work, busy))
                if target.exists():
                    target.unlink()
                down = run_child(build, "down", store, tokens, target, size,
                                 work, busy)
                if "error" not in down:
                    down["content_matches"] = md5_of(target) == digest
                runs["download" + suffix].append(down)
                if target.exists():
                    target.unlink()
        if args.cold:
            # From the disk: the source read, or the stored content read,
            # with nothing of it in the page cache.
            runs.update(upload_cold=[], download_cold=[])
            try:
                for _ in range(args.repeats):
                    drop_caches()
                    runs["upload_cold"].append(run_child(
                        build, "up", store, tokens, source, size, work, False))
                    if target.exists():
                        target.unlink()
                    drop_caches()
                    down = run_child(build, "down", store, tokens, target,
                                     size, work, False)
                    if "error" not in down:
                        down["content_matches"] = md5_of(target) == digest
                    runs["download_cold"].append(down)
                    if target.exists():
                        target.unlink()
            except OSError as e:
                for key in ("upload_cold", "download_cold"):
                    runs[key] = [{"error": "the page cache cannot be dropped "
                                  "(needs root): %s" % e}]
        for key, tries in runs.items():
            results[key] = median_run(tries)
        results["upload_replacing"] = run_child(
            build, "up", store, tokens, source, size, work, False, True)
        if args.small_files > 0:
            results["small_files"] = run_small_files(
                build, store, tokens, work, args.small_files, args.repeats)
        results["writers"] = run_writers(build, store, tokens, work,
                                         args.writer_seconds)
    except Exception as e:
        results["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
        pb.write_json(args.out, results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--out", required=True)
    r.add_argument("--build", default=None)
    r.add_argument("--bytes", type=int,
                   default=int(os.environ.get("PCM_BENCH_BYTES", GIB)))
    r.add_argument("--repeats", type=int, default=3)
    r.add_argument("--small-files", type=int, default=5000)
    r.add_argument("--no-cold", dest="cold", action="store_false")
    r.add_argument("--writer-seconds", type=float, default=60)
    wr = sub.add_parser("writer")
    for name in ("--out", "--build", "--store", "--folder", "--go"):
        wr.add_argument(name, required=True)
    wr.add_argument("--seconds", type=float, required=True)
    sm = sub.add_parser("small")
    for name in ("--out", "--build", "--store", "--local", "--folder"):
        sm.add_argument(name, required=True)
    t = sub.add_parser("transfer")
    t.add_argument("--out", required=True)
    t.add_argument("--build", required=True)
    t.add_argument("--direction", choices=("up", "down"), required=True)
    t.add_argument("--store", required=True)
    t.add_argument("--local", required=True)
    t.add_argument("--size", type=int, required=True)
    t.add_argument("--busy", action="store_true")
    t.add_argument("--replace", action="store_true",
                   help="upload over the stored file instead of a new one")
    args = parser.parse_args()
    if args.command == "run":
        run(args)
    elif args.command == "writer":
        writer(args)
    elif args.command == "small":
        small(args)
    else:
        transfer(args)


if __name__ == "__main__":
    main()
