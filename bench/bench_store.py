#!/usr/bin/env python3
"""Transfers through the local store (the real cloud library of
<build>/stage/Kernel/Misc/CloudMgr.dll), beside cp and md5sum of the same
file, and the peak resident memory of the process that runs each transfer.

  bench_store.py run --out FILE [--bytes N] [--build DIR]
      Makes a store with cloudmgr-store and a file of N bytes (default
      $PCM_BENCH_BYTES or 1 GiB) in a temporary directory with room for
      them ($PCM_BENCH_TMP, else /tmp, else the build directory), times
      `cp` and `md5sum` of the file, then runs the upload and the download,
      each in a fresh child process, and removes everything again.

  bench_store.py transfer ...
      The child (the store's access token in $PCM_BENCH_ACCESS_TOKEN): one
      UploadPreset or DownloadPreset, timed from the start
      call to its "BGUD_Done"; the peak resident size (VmHWM) during the
      transfer beside the resident size just before it.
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


# -- the child


class Events:
    def __init__(self):
        self.done = threading.Event()
        self.result = None
        self.progress = 0

    def __call__(self, *event):
        if event[0] == "BGUD_Progress":
            self.progress += 1
        elif event[0] == "BGUD_Done":
            self.result = event
            self.done.set()


def transfer(args):
    os.environ["CLOUDMGR_ROOT"] = args.store
    pb.log_off(Path(args.local).parent)
    _mod, proxy = pb.import_staged_module(args.build)
    events = Events()
    w = proxy.PyCloudMgrWrapper()
    w.SetPyCallback(events)
    out = {"direction": args.direction}
    try:
        code = w.InitMgr(dict(INIT))
        if code != 0:
            raise RuntimeError("InitMgr gave %d" % code)
        code, error = w.MGRAuthorization(
            {"AccessToken": os.environ["PCM_BENCH_ACCESS_TOKEN"]})
        if code != 0:
            raise RuntimeError("MGRAuthorization gave (%d, %d)" % (code, error))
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
        if not events.done.wait(TIMEOUT_S):
            raise RuntimeError("no BGUD_Done within %d s" % TIMEOUT_S)
        out["transfer_ns"] = time.perf_counter_ns() - start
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


def timed_command(argv):
    start = time.perf_counter_ns()
    done = subprocess.run(argv, check=True, capture_output=True, text=True)
    return time.perf_counter_ns() - start, done.stdout


def fdatasync_ns(path):
    start = time.perf_counter_ns()
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
    finally:
        os.close(fd)
    return time.perf_counter_ns() - start


def run_child(build, direction, store, tokens, local, size, work):
    out = Path(work) / ("transfer-%s.json" % direction)
    argv = [sys.executable, str(Path(__file__).resolve()), "transfer",
            "--build", str(build), "--direction", direction,
            "--store", str(store), "--local", str(local), "--size", str(size),
            "--out", str(out)]
    env = dict(os.environ, PCM_BENCH_ACCESS_TOKEN=tokens["access_token"])
    done = subprocess.run(argv, capture_output=True, text=True, env=env,
                          timeout=TIMEOUT_S + 60)
    if not out.exists():
        raise RuntimeError("the %s child wrote nothing (exit %d): %s"
                           % (direction, done.returncode, done.stderr[-2000:]))
    result = json.loads(out.read_text())
    result["exit_status"] = done.returncode
    return result


def run(args):
    build = Path(args.build).resolve() if args.build else pb.build_dir()
    size = args.bytes
    tool = build / "stage" / "bin" / "cloudmgr-store"
    results = {"bytes": size}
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

        # The baselines, on the same file, in the same run. The copy is
        # flushed (timed on its own) and removed before anything else runs,
        # so its write-back does not fall into a later figure.
        copy = work / "copy.bin"
        results["cp_ns"], _ = timed_command(["cp", str(source), str(copy)])
        results["cp_fdatasync_ns"] = fdatasync_ns(copy)
        copy.unlink()
        results["md5sum_ns"], text = timed_command(["md5sum", str(source)])
        digest = text.split()[0]

        results["upload"] = run_child(build, "up", store, tokens, source, size,
                                      work)
        target = work / "download.bin"
        results["download"] = run_child(build, "down", store, tokens, target,
                                        size, work)
        if "error" not in results["download"]:
            with open(target, "rb") as f:
                check = hashlib.md5()
                for block in iter(lambda: f.read(16 << 20), b""):
                    check.update(block)
            results["download"]["content_matches"] = check.hexdigest() == digest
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
    t = sub.add_parser("transfer")
    t.add_argument("--out", required=True)
    t.add_argument("--build", required=True)
    t.add_argument("--direction", choices=("up", "down"), required=True)
    t.add_argument("--store", required=True)
    t.add_argument("--local", required=True)
    t.add_argument("--size", type=int, required=True)
    args = parser.parse_args()
    if args.command == "run":
        run(args)
    else:
        transfer(args)


if __name__ == "__main__":
    main()
