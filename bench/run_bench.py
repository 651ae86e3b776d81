#!/usr/bin/env python3
"""`make bench`: runs every benchmark of the project against one build, prints
each figure as a ratio against its baseline (both measured side by side in
this run) and saves the whole run as JSON in <build>/bench/
(results-<timestamp>.json and latest.json).

Parts, each in processes of its own (one import of the module per process):

  cpp     Google Benchmark (<build>/bench/pcm_bench_cpp): trace-log calls
          with the log off and an event with no callable, beside empty calls
  module  bench/bench_module.py over bench/nulllib (a library that stores
          nothing) beside native and Python floors, and again over the
          recording fake library
  leaks   bench/bench_leaks.py: memory growth per call of all 57 functions
  store   bench/bench_store.py: 1 GiB upload and download through the local
          store beside the one-stream MD5 floor, cp + md5sum, cp + fdatasync
          and rclone copyto + fdatasync of the same file (medians with min
          and max), from the page cache and from a cold cache; each again
          with a busy main thread; the peak memory of each; 5,000 files of
          16 KiB in one request list ("small_files") beside cp -r + md5sum
          + syncfs of the same folder
  catalog bench/bench_catalog.py: catalog work as the local store grows
          (copy and delete of trees of files, the used bytes, filtered feed
          pages), each against the same work ten or a thousand times
          smaller

Usage: run_bench.py [--build DIR] [--quick]
                    [--only cpp,module,leaks,store,catalog]
Environment: PCM_BENCH_BYTES (transfer size, default 1 GiB), PCM_BENCH_TMP
(where the transfer files go), PCM_BENCH_QUICK=1 (as --quick).
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pcmbench as pb  # noqa: E402

MIB = 1 << 20
PARTS = ("cpp", "module", "leaks", "store", "catalog")
# A call keeps nothing when the process grows by less than this per call:
# one page per 128 calls in resident size (the pages that the allocator and
# the interpreter take and give back make a few pages of noise per batch;
# three pages per batch at least, the resolution of a short batch), and a
# few bytes of heap (allocator bookkeeping) per call. A kept allocation of
# any size shows in the heap figure.
LEAK_RSS_BYTES = 32.0
LEAK_HEAP_BYTES = 8.0


def rss_bound(calls):
    return max(LEAK_RSS_BYTES, 3 * 4096.0 / calls)
PEAK_LIMIT_BYTES = 64 * MIB


# -- the machine


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def mem_total():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def cache_value(build, key):
    try:
        for line in (Path(build) / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(key + ":"):
                return line.split("=", 1)[1]
    except OSError:
        pass
    return None


def machine(build):
    return {"nproc": len(os.sched_getaffinity(0)),
            "cpu_count": os.cpu_count(),
            "cpu_model": cpu_model(),
            "mem_total_bytes": mem_total(),
            "kernel": platform.release(),
            "python": sys.version.split()[0],
            # An empty cache entry builds the project's default type.
            "build_type": cache_value(build, "CMAKE_BUILD_TYPE")
            or "RelWithDebInfo",
            "compiler": cache_value(build, "CMAKE_CXX_COMPILER")}


# -- running the parts


def run_python(script, args, work, name, timeout):
    out = Path(work) / (name + ".json")
    argv = [sys.executable, str(HERE / script), "--out", str(out)] + args
    print("  running %s ..." % name, flush=True)
    done = subprocess.run(argv, capture_output=True, text=True,
                          timeout=timeout)
    if not out.exists():
        return {"error": "%s wrote no results (exit %d): %s"
                % (script, done.returncode, done.stderr[-3000:])}
    return json.loads(out.read_text())


def run_cpp(build, work, quick):
    program = Path(build) / "bench" / "pcm_bench_cpp"
    if not program.exists():
        return {"error": "not built: %s (target pcm_bench)" % program}
    out = Path(work) / "cpp.json"
    print("  running pcm_bench_cpp ...", flush=True)
    argv = [str(program), "--benchmark_out=%s" % out,
            "--benchmark_out_format=json",
            "--benchmark_repetitions=%d" % (3 if quick else 10),
            "--benchmark_report_aggregates_only=true"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    if done.returncode != 0 or not out.exists():
        return {"error": "pcm_bench_cpp failed (exit %d): %s"
                % (done.returncode, done.stderr[-3000:])}
    return json.loads(out.read_text())


def cpp_medians(cpp):
    """{benchmark name: median real time in ns}."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians = {}
    for b in cpp.get("benchmarks", []):
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"] * scale[b["time_unit"]]
    return medians


# -- figures


class Figures:
    """The rows of the report. A row whose figure needs more cores than the
    machine has (`cores`: threads that must run at once) says so in "note".
    A figure or baseline that is the median of several runs gives their
    (min, max) in `spread` / `baseline_spread`, in the row's unit."""

    def __init__(self, nproc):
        self.rows = []
        self.nproc = nproc

    def add(self, key, title, value, unit, baseline_title=None,
            baseline=None, expect=None, ok=None, detail=None, cores=None,
            spread=None, baseline_spread=None):
        ratio = None
        if baseline not in (None, 0) and value is not None:
            ratio = value / baseline
        note = None
        if cores is not None and self.nproc < cores:
            note = ("needs %d cores, %d here: the target cannot be met"
                    % (cores, self.nproc))
        self.rows.append({"key": key, "figure": title, "value": value,
                          "unit": unit, "baseline": baseline_title,
                          "baseline_value": baseline, "ratio": ratio,
                          "spread": spread, "baseline_spread": baseline_spread,
                          "expected": expect, "ok": ok, "detail": detail,
                          "cores_needed": cores, "note": note})

    def failed(self, key, title, error):
        self.rows.append({"key": key, "figure": title, "error": error})


def number(value, unit):
    if value is None:
        return "-"
    if unit == "B":
        if abs(value) >= MIB:
            return "%.1f MiB" % (value / MIB)
        return "%.0f B" % value
    if unit == "B/call":
        return "%.2f B/call" % value
    if unit == "s":
        return ("%.2f s" if abs(value) >= 1 else "%.3f s") % value
    if unit == "events/s":
        return "%.0f/s" % value
    if abs(value) >= 100:
        return "%.0f %s" % (value, unit)
    if abs(value) >= 10:
        return "%.1f %s" % (value, unit)
    return "%.2f %s" % (value, unit)


def section_error(data):
    if data is None:
        return "not run"
    return data.get("error")


def cpp_figures(fig, cpp):
    err = section_error(cpp)
    if err:
        for key, title in (("log_off", "trace-log call, log off"),
                           ("event_no_callable", "event, no callable")):
            fig.failed(key, title, err)
        return
    m = cpp_medians(cpp)
    empty = m.get("BM_EmptyCall")
    for name, key, title in (
            ("BM_DbgLogA_Off", "log_off_narrow", "DbgLogA call, log off"),
            ("BM_DbgLogW_Off", "log_off_wide", "DbgLogW call, log off")):
        fig.add(key, title, m.get(name), "ns", "empty non-inlined call",
                empty, "<= 1 (one flag test)",
                ok=m.get(name) is not None and empty and m[name] <= empty)
    invoke = m.get("BM_InvokePyCallback_NoCallable")
    variadic = m.get("BM_EmptyVariadicCall")
    fig.add("event_no_callable", "InvokePyCallback, no callable set",
            invoke, "ns", "empty non-inlined call", empty,
            "one atomic read beyond the call",
            detail={"empty_variadic_call_ns": variadic,
                    "ratio_to_empty_variadic_call":
                        invoke / variadic if invoke and variadic else None})


def min_max(runs, scale=1.0, keys=("min_s", "max_s")):
    """(min, max) of a summary of runs (median_run, spread or stats), times
    scale; None when it has none."""
    if not runs or keys[0] not in runs or runs[keys[0]] is None:
        return None
    return (runs[keys[0]] * scale, runs[keys[1]] * scale)


STATS = ("min", "max")  # bench_catalog's summaries


def within(value, baseline, limit):
    """Whether value / baseline <= limit (None when either is missing)."""
    if value is None or not baseline:
        return None
    return value / baseline <= limit


def module_figures(fig, fake, null):
    err = section_error(fake)
    cc = fake.get("call_cost", {}) if not err else {}
    if err or "error" in cc:
        fig.failed("call_cost", "CheckCancel(w, 5)", err or cc["error"])
    else:
        fig.add("call_cost", "PyCloudMgrWrapper_CheckCancel(w, 5)",
                cc["check_cancel_ns"], "ns", "max(1, 5)", cc["max_ns"],
                detail={"divmod_ns": cc["divmod_ns"],
                        "empty_loop_ns": cc["empty_loop_ns"],
                        "calls": cc["calls"], "repeats": cc["repeats"]})
    nerr = section_error(null)
    ev = null.get("event_delivery", {}) if not nerr else {}
    evf = fake.get("event_delivery", {}) if not err else {}
    if nerr or "error" in ev:
        for key in ("event_delivery", "event_delivery_4_threads"):
            fig.failed(key, "event delivery", nerr or ev["error"])
    else:
        common = {"library": "bench/nulllib (stores nothing)",
                  "events": ev["events"],
                  "callable_called_from_python_ns": ev["python_ns_per_call"],
                  "library_and_sink_without_callable_ns_per_event":
                      ev["no_callable_ns_per_event"]}
        if evf and "error" not in evf:
            common["over_recording_fake_one_thread_ns_per_event"] = \
                evf["one_thread_ns_per_event"]
            common["over_recording_fake_4_threads_ns_per_event"] = \
                evf["threads_ns_per_event"]
            common["recording_fake_without_callable_ns_per_event"] = \
                evf["no_callable_ns_per_event"]
        one, floor = (ev["one_thread_ns_per_event"],
                      ev["floor_one_thread_ns_per_event"])
        fig.add("event_delivery",
                "event from a library thread into a Python callable",
                one, "ns/event",
                "native thread: same tuple, same callable", floor, "<= 1.25",
                ok=within(one, floor, 1.25),
                detail=dict(common, events_per_s=ev["one_thread_events_per_s"]))
        many, floor = (ev["threads_ns_per_event"],
                       ev["floor_threads_ns_per_event"])
        fig.add("event_delivery_4_threads",
                "events from %d library threads at once" % ev["threads"],
                many, "ns/event",
                "%d native threads: same tuple, callable" % ev["threads"],
                floor, cores=ev["threads"] + 1,
                detail=dict(common,
                            events_per_s=ev["threads_events_per_s"]))
    for key, title, unit, mkey, pkey, rkey, baseline, nkey, native_title in (
            ("upload_preset", "UploadPreset, 10 000-entry file dict",
             "ns/entry", "module_ns_per_entry", "python_ns_per_entry",
             "python_reusing_str_ns_per_entry",
             "Python making the same items anew (pickle)",
             "native_ns_per_entry", "native: PyDict_Next + AsWideChar"),
            ("change_page", "change page, 100 entries x 10 pairs",
             "us/page", "module_us_per_page", "python_us_per_page",
             "python_reusing_str_us_per_page",
             "Python making the same result anew (pickle)",
             "native_us_per_page", "native: the same objects built in C")):
        n = null.get(key, {}) if not nerr else {}
        f = fake.get(key, {}) if not err else {}
        if nerr or "error" in n:
            fig.failed(key, title, nerr or n["error"])
            continue
        detail = {"library": "bench/nulllib (stores nothing)",
                  "python_reusing_existing_str": n[rkey]}
        if "library_calls_us_per_page" in n:
            lib_us = n["library_calls_us_per_page"]
            detail["library_calls_alone_us_per_page"] = lib_us
            detail["module_without_library_calls_us_per_page"] = \
                n[mkey] - lib_us
            detail["ratio_without_library_calls"] = (n[mkey] - lib_us) / n[pkey]
        if f and "error" not in f:
            detail["over_recording_fake"] = f[mkey]
        fig.add(key, title, n[mkey], unit, baseline, n[pkey], "<= 1.0",
                ok=within(n[mkey], n[pkey], 1.0), detail=detail)
        native = n.get(nkey)
        if native is not None:
            native_detail = {"library": "bench/nulllib (stores nothing)",
                             "floor": "bench/NativeFloor.cpp"}
            if "library_calls_us_per_page" in n:
                # The floor makes no library call; the module's figure has
                # the library's share in it.
                native_detail["ratio_without_library_calls"] = \
                    (n[mkey] - n["library_calls_us_per_page"]) / native
            fig.add(key + "_native", title, n[mkey], unit, native_title,
                    native, detail=native_detail)
    pm = null.get("page_memory", {}) if not nerr else {}
    pf = fake.get("page_memory", {}) if not err else {}
    if nerr or "error" in pm:
        fig.failed("page_memory", "change page: memory kept per call",
                   nerr or pm["error"])
    else:
        bound = rss_bound(pm["calls"])
        fig.add("page_memory", "change page: memory kept after the call",
                pm["rss_bytes_per_call"], "B/call", "nothing kept", None,
                "~0 (RSS <= %.3g, heap and tracemalloc <= %g B/call)"
                % (bound, LEAK_HEAP_BYTES),
                ok=(pm["rss_bytes_per_call"] <= bound
                    and pm.get("heap_bytes_per_call", 0) <= LEAK_HEAP_BYTES
                    and pm["tracemalloc_bytes_per_call"] <= LEAK_HEAP_BYTES),
                detail={"null_library": pm,
                        "recording_fake": pf if "error" not in pf else None})


def leak_figures(fig, leaks):
    err = section_error(leaks)
    if err:
        fig.failed("leaks", "memory growth per call", err)
        return
    measured = [c for c in leaks["cases"] if "error" not in c]
    failed = [c for c in leaks["cases"] if "error" in c]
    bound = rss_bound(leaks["calls"])
    over = [c for c in measured
            if c["rss_bytes_per_call"] > bound
            or (c.get("heap_bytes_per_call") or 0) > LEAK_HEAP_BYTES]
    worst = max(measured, key=lambda c: c["rss_bytes_per_call"], default=None)
    worst_heap = max(measured, key=lambda c: c.get("heap_bytes_per_call") or 0,
                     default=None)
    fig.add("leaks", "memory growth per call, %d cases over %d of %d functions"
            % (len(measured), leaks["functions"] - len(leaks["uncovered"]),
               leaks["functions"]),
            worst["rss_bytes_per_call"] if worst else None, "B/call",
            "nothing kept", None,
            "~0 (RSS <= %.3g, heap <= %g B/call)" % (bound, LEAK_HEAP_BYTES),
            ok=not over and not failed and not leaks["uncovered"],
            detail={"calls_per_batch": leaks["calls"],
                    "worst_rss_case": worst["case"] if worst else None,
                    "worst_heap_case": worst_heap["case"] if worst_heap else None,
                    "worst_heap_bytes_per_call":
                        worst_heap.get("heap_bytes_per_call") if worst_heap else None,
                    "over_the_bounds": [c["case"] for c in over],
                    "failed": {c["case"]: c["error"] for c in failed},
                    "uncovered": leaks["uncovered"]})


# Threads that must run at once for a transfer to keep its pace: the copy and
# the hash of the stored bytes; with a busy main thread also that thread and
# the transfer's own, which then waits for the interpreter lock to deliver
# each event.
TRANSFER_CORES = 2
BUSY_TRANSFER_CORES = 4


def writer_figures(fig, writers):
    title = "worst wait of a catalog write among 8 busy writer processes"
    if not writers or "error" in writers:
        fig.failed("writer_wait_worst", title,
                   writers.get("error") if writers else "not run")
        return
    worst = writers["writer_wait_worst_s"]
    failed = sum(writers["failures"].values())
    fig.add("writer_wait_worst", title, worst, "s", "limit 2 s", 2.0, "<= 1",
            ok=worst <= 2.0 and failed == 0,
            detail={k: writers[k] for k in ("seconds", "calls",
                                            "calls_per_process", "failures")})


def store_figures(fig, store):
    if store and "writers" in store:
        writer_figures(fig, store["writers"])
    err = section_error(store)
    size = store.get("bytes", 0) if store else 0
    label = "%s MiB" % (size // MIB) if size < 1 << 30 else "%g GiB" % (size / (1 << 30))
    if err:
        for key in ("upload", "download"):
            fig.failed("store_" + key, "%s %s through the local store"
                       % (label, key), err)
        return
    seconds_of = {k: (store.get(k + "_ns") or 0) / 1e9 or None
                  for k in ("md5_floor", "cp_md5sum", "cp_fdatasync",
                            "rclone_copyto_fdatasync")}
    md5_floor = seconds_of["md5_floor"]
    rclone = seconds_of["rclone_copyto_fdatasync"]
    for key in ("upload", "download"):
        t = store[key]
        if "error" in t:
            for name, title in (("store_", "%s %s through the local store"),
                                ("peak_", "peak memory of a %s %s")):
                fig.failed(name + key, title % (label, key), t["error"])
            continue
        seconds = t["transfer_ns"] / 1e9
        detail = {"baselines_s": seconds_of,
                  "min_s": t.get("min_s"), "max_s": t.get("max_s"),
                  "baseline_spread_s": {
                      k: store.get(k + "_spread") for k in seconds_of},
                  "baseline_errors": store.get("baseline_errors"),
                  "ratio_to": {k: seconds / v if v else None
                               for k, v in seconds_of.items()},
                  "MiB_per_s": size / MIB / seconds,
                  "tries_s": t.get("tries_s"),
                  "progress_events": t["progress_events"]}
        if "content_matches" in t:
            detail["content_matches"] = t["content_matches"]
        replacing = store.get("upload_replacing", {})
        if key == "upload" and "transfer_ns" in replacing:
            detail["replacing_the_stored_file_s"] = \
                replacing["transfer_ns"] / 1e9
        title = "%s %s through the local store" % (label, key)
        fig.add("store_" + key, title, seconds, "s",
                "one-stream MD5 of the same bytes", md5_floor, "<= 1.15",
                ok=within(seconds, md5_floor, 1.15), detail=detail,
                cores=TRANSFER_CORES, spread=min_max(t),
                baseline_spread=min_max(store.get("md5_floor_spread")))
        fig.add("store_%s_rclone" % key, title, seconds, "s",
                "rclone copyto + fdatasync", rclone, "<= 0.5",
                ok=within(seconds, rclone, 0.5), cores=TRANSFER_CORES,
                spread=min_max(t), baseline_spread=min_max(
                    store.get("rclone_copyto_fdatasync_spread")))
        busy = store.get(key + "_busy", {})
        if "error" in busy:
            fig.failed("busy_main_" + key, "%s %s, main thread busy"
                       % (label, key), busy["error"])
        else:
            busy_s = busy["transfer_ns"] / 1e9
            fig.add("busy_main_" + key,
                    "%s %s, main thread running Python" % (label, key),
                    busy_s, "s", "the same, main thread waiting", seconds,
                    "<= 1.1", ok=within(busy_s, seconds, 1.1),
                    cores=BUSY_TRANSFER_CORES, spread=min_max(busy),
                    baseline_spread=min_max(t),
                    detail={"tries_s": busy.get("tries_s"),
                            "progress_events": busy["progress_events"],
                            "busy_rounds": busy.get("busy_rounds"),
                            "content_matches": busy.get("content_matches")})
        cold = store.get(key + "_cold")
        if cold is not None and "error" in cold:
            fig.failed("store_%s_cold" % key, "%s %s from a cold cache"
                       % (label, key), cold["error"])
        elif cold is not None:
            cold_s = cold["transfer_ns"] / 1e9
            fig.add("store_%s_cold" % key, "%s %s from a cold cache"
                    % (label, key), cold_s, "s",
                    "the same from the page cache", seconds,
                    detail={"min_s": cold.get("min_s"),
                            "max_s": cold.get("max_s"),
                            "tries_s": cold.get("tries_s"),
                            "MiB_per_s": size / MIB / cold_s,
                            "ratio_to_md5_floor":
                                cold_s / md5_floor if md5_floor else None,
                            "content_matches": cold.get("content_matches")},
                    cores=TRANSFER_CORES, spread=min_max(cold),
                    baseline_spread=min_max(t))
        grown = t["peak_hwm_bytes"] - t["idle_rss_bytes"]
        fig.add("peak_" + key, "peak RSS above idle during a %s %s"
                % (label, key), grown, "B", "limit 64 MiB", PEAK_LIMIT_BYTES,
                "<= 1", ok=grown <= PEAK_LIMIT_BYTES,
                detail={"idle_rss_bytes": t["idle_rss_bytes"],
                        "peak_hwm_bytes": t["peak_hwm_bytes"],
                        "hwm_reset_at_start": t["hwm_reset"]})


def small_files_figures(fig, store):
    small = (store or {}).get("small_files")
    title = "5,000 x 16 KiB files in one request list"
    if small is None:
        fig.failed("small_files", title, section_error(store) or "not run")
        return
    title = "%d x %d KiB files in one request list" % (
        small["files"], small["file_bytes"] >> 10)
    if "error" in small:
        fig.failed("small_files", title, small["error"])
        return
    module, floor = small["module"], small["floor"]
    fig.add("small_files", title, module["median_s"], "s",
            "cp -r + md5sum + one syncfs of the copy", floor["median_s"],
            "<= 2", ok=within(module["median_s"], floor["median_s"], 2.0),
            spread=min_max(module), baseline_spread=min_max(floor),
            detail={"module": module, "floor": floor,
                    "files_per_s": small["files"] / module["median_s"]})


def catalog_figures(fig, cat):
    err = section_error(cat)
    keys = ("tree_copy_files", "tree_delete_files", "storage_query_large",
            "filtered_deep_page")
    if err:
        for key in keys:
            fig.failed(key, key.replace("_", " "), err)
        return
    small, large = (str(n) for n in cat["tree_sizes"])
    trees = cat["trees"]
    scale = int(large) / int(small)
    for key, op, title in (
            ("tree_copy_files", "copy", "copy of a folder of %s files"),
            ("tree_delete_files", "delete",
             "delete of a folder of %s files, contents unlinked")):
        value = trees[large][op]["median"] * 1e3
        base = trees[small][op]["median"] * 1e3
        detail = {"small": trees[small], "large": trees[large]}
        fig.add(key, title % large, value, "ms",
                "the same with %s files" % small, base,
                "~%g (linear)" % scale, ok=within(value, base, 1.25 * scale),
                detail=detail, spread=min_max(trees[large][op], 1e3, STATS),
                baseline_spread=min_max(trees[small][op], 1e3, STATS))
    size = cat["store_size"]
    value = size["large"]["storage_query"]["median"] * 1e6
    base = size["small"]["storage_query"]["median"] * 1e6
    fig.add("storage_query_large",
            "GetAccountInfoStorage, %d files in the store"
            % size["large_files"], value, "us",
            "the same with %d files" % size["small_files"], base, "~1",
            ok=within(value, base, 1.5),
            spread=min_max(size["large"]["storage_query"], 1e6, STATS),
            baseline_spread=min_max(size["small"]["storage_query"], 1e6, STATS),
            detail={"storage_query": {"small": size["small"]["storage_query"],
                                      "large": size["large"]["storage_query"]},
                    "upload_1kib": {"small": size["small"]["upload_1kib"],
                                    "large": size["large"]["upload_1kib"]}})
    feed = cat["feed_ap"]
    value = feed["last_page"]["median"] * 1e6
    base = feed["first_page"]["median"] * 1e6
    fig.add("filtered_deep_page",
            "last of %d pages filtered by \"ap\", read in turn"
            % feed["pages"], value, "us", "the first page", base, "~1",
            ok=within(value, base, 1.25),
            spread=min_max(feed["last_page"], 1e6, STATS),
            baseline_spread=min_max(feed["first_page"], 1e6, STATS),
            detail={"ap": feed, "bFilterName": cat["feed_name"],
                    "latest_revision": cat.get("latest_revision")})


def with_spread(value, unit, spread):
    """A figure, with the min-max of its runs when it is a median."""
    text = number(value, unit)
    if spread is not None:
        low, high = (number(v, unit).split()[0] for v in spread)
        text += " (%s-%s)" % (low, high)
    return text


def print_table(fig):
    print()
    print("medians of several runs show (min-max)")
    print("%-58s %24s  %-68s %8s  %s" % ("figure", "measured", "baseline",
                                         "ratio", "expected"))
    print("-" * 180)
    for r in fig.rows:
        if "error" in r:
            print("%-58s %24s  %s" % (r["figure"][:58], "FAILED",
                                      r["error"].splitlines()[0][:120]))
            continue
        baseline = r["baseline"] or ""
        if r["baseline_value"] is not None:
            baseline = "%s (%s)" % (baseline, with_spread(
                r["baseline_value"], r["unit"], r.get("baseline_spread")))
        ratio = "%.2f" % r["ratio"] if r["ratio"] is not None else "-"
        verdict = r["expected"] or ""
        if r["ok"] is not None:
            verdict += "  [%s]" % ("ok" if r["ok"] else "NOT MET")
        if r.get("note"):
            verdict += "  (%s)" % r["note"]
        print("%-58s %24s  %-68s %8s  %s" % (
            r["figure"][:58], with_spread(r["value"], r["unit"],
                                          r.get("spread")), baseline[:68],
            ratio, verdict))


def print_leaks(leaks):
    if not leaks or "cases" not in leaks:
        return
    print()
    print("memory growth per call over %d calls (median of 3 batches):"
          % leaks["calls"])
    print("  %-52s %12s %12s %10s" % ("case", "RSS B/call", "heap B/call",
                                      "blocks/call"))
    for c in leaks["cases"]:
        if "error" in c:
            print("  %-52s FAILED %s" % (c["case"][:52],
                                         c["error"].splitlines()[0][:80]))
            continue
        heap = c.get("heap_bytes_per_call")
        print("  %-52s %12.2f %12s %10.3f" % (
            c["case"][:52], c["rss_bytes_per_call"],
            "%.2f" % heap if heap is not None else "-",
            c["python_blocks_per_call"]))
    if leaks.get("uncovered"):
        print("  functions without a case: %s" % ", ".join(leaks["uncovered"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=None)
    parser.add_argument("--quick", action="store_true",
                        default=os.environ.get("PCM_BENCH_QUICK") == "1")
    parser.add_argument("--only", default=",".join(PARTS))
    args = parser.parse_args()
    build = Path(args.build).resolve() if args.build else pb.build_dir()
    parts = [p for p in args.only.split(",") if p]
    unknown = set(parts) - set(PARTS)
    if unknown:
        parser.error("unknown parts: %s" % ", ".join(sorted(unknown)))
    quick = ["--quick"] if args.quick else []
    common = ["--build", str(build)]

    info = machine(build)
    print("machine: %d cores (%s), %s RAM, Linux %s, Python %s; build %s (%s)"
          % (info["nproc"], info["cpu_model"],
             "%.1f GiB" % (info["mem_total_bytes"] / (1 << 30))
             if info["mem_total_bytes"] else "?",
             info["kernel"], info["python"], build, info["build_type"]))
    started = datetime.datetime.now(datetime.timezone.utc)
    raw = {}
    work = Path(tempfile.mkdtemp(prefix="pcm-bench-"))
    try:
        if "cpp" in parts:
            raw["cpp"] = run_cpp(build, work, args.quick)
        if "module" in parts:
            raw["module_fake"] = run_python(
                "bench_module.py", common + quick + ["--library", "fake"],
                work, "module-fake", 1800)
            raw["module_null"] = run_python(
                "bench_module.py", common + quick + ["--library", "null"],
                work, "module-null", 1800)
        if "leaks" in parts:
            raw["leaks"] = run_python("bench_leaks.py", common + quick, work,
                                      "leaks", 3600)
        if "store" in parts:
            store_args = ["run"] + common
            if args.quick:
                store_args += ["--repeats", "3", "--writer-seconds", "10"]
                if "PCM_BENCH_BYTES" not in os.environ:
                    store_args += ["--bytes", str(64 * MIB)]
            out = work / "store.json"
            print("  running the store transfers ...", flush=True)
            done = subprocess.run(
                [sys.executable, str(HERE / "bench_store.py")] + store_args
                + ["--out", str(out)], capture_output=True, text=True,
                timeout=7200)
            raw["store"] = (json.loads(out.read_text()) if out.exists() else
                            {"error": "bench_store.py wrote no results: %s"
                             % done.stderr[-3000:]})
        if "catalog" in parts:
            raw["catalog"] = run_python("bench_catalog.py", common + quick,
                                        work, "catalog", 3600)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    fig = Figures(info["nproc"])
    if "cpp" in parts:
        cpp_figures(fig, raw.get("cpp"))
    if "module" in parts:
        module_figures(fig, raw.get("module_fake"), raw.get("module_null"))
    if "leaks" in parts:
        leak_figures(fig, raw.get("leaks"))
    if "store" in parts:
        store_figures(fig, raw.get("store"))
        small_files_figures(fig, raw.get("store"))
    if "catalog" in parts:
        catalog_figures(fig, raw.get("catalog"))
    print_table(fig)
    if "leaks" in parts:
        print_leaks(raw.get("leaks"))

    stamp = started.strftime("%Y%m%dT%H%M%SZ")
    result = {"timestamp": started.isoformat(), "machine": info,
              "build": str(build), "quick": args.quick, "parts": parts,
              "figures": fig.rows, "raw": raw}
    out_dir = build / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    path = out_dir / ("results-%s.json" % stamp)
    pb.write_json(path, result)
    pb.write_json(out_dir / "latest.json", result)
    print()
    print("saved %s (and latest.json)" % path)
    return 1 if any("error" in r for r in fig.rows) else 0


if __name__ == "__main__":
    sys.exit(main())
