#!/usr/bin/env python3
"""The figures measured through the module over a stand-in cloud library, in
one process with one import of the module (a layout in a temporary
directory). With --library null (bench/nulllib, a library that stores
nothing and costs next to nothing, so the figures show the module's own
work):

  event_delivery  progress events from library threads (one, and four at
                  once) into a Python callable, beside the native-thread
                  floor (bench/NativeFloor.cpp: native threads that keep
                  their thread state, build the same tuple and call the same
                  callable) and the same calls made from Python
  upload_preset   UploadPreset with a 10 000-entry file dict, per entry,
                  beside Python making the same items with fresh str objects
                  (pickle.loads) and beside the native floor of reading the
                  dict (PyDict_Next + PyUnicode_AsWideChar of each text)
  change_page     a change page of 100 entries x 10 metadata pairs, per page,
                  beside Python making the same result with fresh objects
                  (pickle.loads of the module's result) and beside the
                  native floor of building the same objects from native
                  texts and integers
  page_memory     what a change page leaves allocated after the call

With --library fake (the recording fake of tests/fakelib) the same figures
(the fake's journal of sink calls off for the events; its journal of list
calls costs far more than the module's own work) and:

  call_cost       PyCloudMgrWrapper_CheckCancel(w, 5) beside max(1, 5)

Usage: bench_module.py --out FILE [--library fake|null] [--quick]
[--build DIR]. The results go to FILE as JSON; bench/run_bench.py turns them
into figures.
"""

import argparse
import gc
import pickle
import shutil
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pcmbench as pb  # noqa: E402

sys.path.insert(0, str(pb.TESTS_PYTHON))
from fakecloud import FakeCloud  # noqa: E402

PROGRESS_PATH = "/c/p/a.preset"
PROGRESS = ["progress64", PROGRESS_PATH, 1, 2, 3, 4, 5, 6, 7]


class Counter:
    """The event callable: counts what it gets, nothing more."""

    def __init__(self):
        self.n = 0

    def __call__(self, *event):
        self.n += 1


class Library:
    """The stand-in library's control: the fake's (fake), or the null
    library's (null), which keeps nothing between calls."""

    def __init__(self, control):
        self.fake = control if isinstance(control, FakeCloud) else None
        self.null = None if self.fake is not None else control

    def reset(self, script=None):
        """Clears the fake's journal (and script), then scripts it."""
        if self.fake is not None:
            self.fake.reset()
            if script:
                self.fake.script(script)


def best_interleaved(loops, repeats):
    """{name: fastest ns} of loops {name: fn() -> ns}, run in turn, so that
    a slow moment of the machine hits all of them alike."""
    best = {}
    for _ in range(repeats):
        for name, loop in loops.items():
            ns = loop()
            if name not in best or ns < best[name]:
                best[name] = ns
    return best


# -- call cost


def call_cost(mod, w, calls, repeats):
    check_cancel = mod.PyCloudMgrWrapper_CheckCancel
    a, b = 7, 5

    def module_loop():
        start = time.perf_counter_ns()
        for _ in range(calls):
            check_cancel(w, 5)
        return time.perf_counter_ns() - start

    def max_loop():
        start = time.perf_counter_ns()
        for _ in range(calls):
            max(1, 5)
        return time.perf_counter_ns() - start

    def divmod_loop():
        start = time.perf_counter_ns()
        for _ in range(calls):
            divmod(a, b)
        return time.perf_counter_ns() - start

    def empty_loop():
        start = time.perf_counter_ns()
        for _ in range(calls):
            pass
        return time.perf_counter_ns() - start

    if check_cancel(w, 5) is not False:
        raise RuntimeError("CheckCancel(w, 5) is not False")
    best = best_interleaved({"CheckCancel": module_loop, "max": max_loop,
                             "divmod": divmod_loop, "loop": empty_loop},
                            repeats)
    return {"calls": calls, "repeats": repeats,
            "check_cancel_ns": best["CheckCancel"] / calls,
            "max_ns": best["max"] / calls,
            "divmod_ns": best["divmod"] / calls,
            "empty_loop_ns": best["loop"] / calls}


# -- event delivery


def event_delivery(mod, lib, w, floor, events, threads, repeats):
    """ns per event from library threads into the counting callable, one
    thread and `threads` at once; without a callable (the library and the
    sink alone); the native-thread floor of both (null library runs only);
    and the same calls made from Python. The main thread waits in the
    library's control, with the interpreter lock let go."""
    counter = Counter()
    per = events // threads

    def fake_deliver(n_threads):
        lib.fake.reset()
        lib.fake.script(journal_sink=False)
        for _ in range(n_threads):
            if lib.fake.start_thread(1, [["repeat", events // n_threads,
                                          [PROGRESS]]]) == 0:
                raise RuntimeError("the fake did not start a thread")
        if not lib.fake.wait_idle(600):
            raise RuntimeError("fake threads did not finish")
        return 0

    def null_deliver(n_threads):
        download = mod.PyCloudMgrWrapper_DownloadPreset
        item = [("a.preset", PROGRESS_PATH, "/nonexistent/a.preset", 1)]
        lib.null.set_events(events // n_threads)
        try:
            for _ in range(n_threads):
                code, tid = download(w, 1, item)
                if code != 0 or tid < 2:
                    raise RuntimeError("DownloadPreset gave (%d, %d)"
                                       % (code, tid))
            lib.null.wait_idle()
        finally:
            lib.null.set_events(0)
        return n_threads  # one completion per thread

    source = fake_deliver if lib.fake is not None else null_deliver

    def deliver(n_threads, callable_set):
        mod.PyCloudMgrWrapper_SetPyCallback(w, counter if callable_set else None)
        counter.n = 0
        start = time.perf_counter_ns()
        completions = source(n_threads)
        ns = time.perf_counter_ns() - start
        expected = (events // n_threads * n_threads + completions
                    if callable_set else 0)
        if counter.n != expected:
            raise RuntimeError("%d of %d events delivered" % (counter.n, expected))
        return ns

    def native(n_threads):
        counter.n = 0
        start = time.perf_counter_ns()
        floor.deliver(counter, events, n_threads, PROGRESS_PATH)
        ns = time.perf_counter_ns() - start
        if counter.n != events // n_threads * n_threads:
            raise RuntimeError("the floor delivered %d events" % counter.n)
        return ns

    def from_python():
        counter.n = 0
        start = time.perf_counter_ns()
        for _ in range(events):
            counter("BGUD_Progress", 4, 5, 6, 7, PROGRESS_PATH)
        return time.perf_counter_ns() - start

    loops = {"one": lambda: deliver(1, True),
             "many": lambda: deliver(threads, True),
             "none": lambda: deliver(1, False),
             "python": from_python}
    if floor is not None:
        loops["floor_one"] = lambda: native(1)
        loops["floor_many"] = lambda: native(threads)
    best = best_interleaved(loops, repeats)
    mod.PyCloudMgrWrapper_SetPyCallback(w, None)
    lib.reset()
    many_events = per * threads
    result = {"events": events, "repeats": repeats, "threads": threads,
              "one_thread_ns_per_event": best["one"] / events,
              "one_thread_events_per_s": events * 1e9 / best["one"],
              "threads_ns_per_event": best["many"] / many_events,
              "threads_events_per_s": many_events * 1e9 / best["many"],
              "no_callable_ns_per_event": best["none"] / events,
              "python_ns_per_call": best["python"] / events,
              "python_calls_per_s": events * 1e9 / best["python"]}
    if floor is not None:
        result["floor_one_thread_ns_per_event"] = best["floor_one"] / events
        result["floor_threads_ns_per_event"] = best["floor_many"] / many_events
    return result


# -- request building


def upload_preset(mod, lib, w, floor, entries, repeats):
    """ns per entry of UploadPreset, beside Python making the same items
    (cloud path, local path, media type and four empty lists) with fresh
    str objects: pickle.loads of them, which makes each text anew as the
    module reads each text out of its str; and beside a list comprehension
    that reuses the dict's own str objects."""
    files = {"/c/p/f%05d" % i: "/local/dir/f%05d" % i for i in range(entries)}
    upload = mod.PyCloudMgrWrapper_UploadPreset
    misc = {"cloudpath": "/c/p"}
    items = [(cloud, local, "Template", None, None, None, None)
             for cloud, local in files.items()]
    blob = pickle.dumps(items, pickle.HIGHEST_PROTOCOL)

    def module_run():
        lib.reset()
        start = time.perf_counter_ns()
        result = upload(w, 1, misc, {}, {}, files, {})
        ns = time.perf_counter_ns() - start
        if result[0] != 0:
            raise RuntimeError("UploadPreset gave %r" % (result,))
        return ns

    def fresh_run():
        start = time.perf_counter_ns()
        made = pickle.loads(blob)
        ns = time.perf_counter_ns() - start
        assert len(made) == entries
        return ns

    def reuse_run():
        start = time.perf_counter_ns()
        made = [(cloud, local, "Template", None, None, None, None)
                for cloud, local in files.items()]
        ns = time.perf_counter_ns() - start
        assert len(made) == entries
        return ns

    if lib.fake is not None:
        module_run()
        added = lib.fake.calls("ItemList.AddItem")
        if len(added) != entries + 1:  # the folder item and one per file
            raise RuntimeError("%d items added, not %d"
                               % (len(added), entries + 1))
    loops = {"module": module_run, "python": fresh_run, "reuse": reuse_run}
    if floor is not None:
        loops["native"] = lambda: floor.read_files(files, 1)
    best = best_interleaved(loops, repeats)
    lib.reset()
    result = {"entries": entries, "repeats": repeats,
              "module_ns_per_entry": best["module"] / entries,
              "python_ns_per_entry": best["python"] / entries,
              "python_reusing_str_ns_per_entry": best["reuse"] / entries}
    if floor is not None:
        result["native_ns_per_entry"] = best["native"] / entries
    return result


def page_entries():
    """The page of the benchmark; bench/nulllib serves the same one."""
    return [{"text": "/c/feed/item%03d.preset" % i,
             "meta": [["key%d" % j, "value %03d/%d" % (i, j)]
                      for j in range(10)],
             "a": 1, "b": i % 2, "c": 1000 + i, "v64": 4096 * i}
            for i in range(100)]


def page_script(entries):
    return {"results": {"GetChangePage": {
        "page": {"empty": False, "entries": entries}}}}


def python_page(entries, basenum=0):
    """The result dict of a page, built in pure Python from the same data."""
    return {basenum + i: (e["c"], e["a"], {k: v for k, v in e["meta"]},
                          e["b"], e["text"], e["v64"])
            for i, e in enumerate(entries)}


def change_page(mod, lib, w, floor, calls, repeats):
    """us per change page, beside Python making the same result with fresh
    objects (pickle.loads of the module's own result: the same dicts,
    tuples, ints and str objects, a str shared within the result made once
    as the module makes it once) and beside Python building it from data
    already in Python (which reuses str objects that the module makes); with
    the floor module, also the library calls of a page alone (no Python
    object made), the part of the figure that is the library's."""
    entries = page_entries()
    script = page_script(entries)
    get_page = mod.PyCloudMgrWrapper_GetChangesByPageIdx
    query = {"idx": 1}

    lib.reset(script)
    code, page = get_page(w, query)
    if code != 0 or page != python_page(entries):
        raise RuntimeError("the change page does not come back as served: "
                           "code %r, %d entries" % (code, len(page)))
    blob = pickle.dumps(page, pickle.HIGHEST_PROTOCOL)

    def module_run():
        lib.reset(script)
        start = time.perf_counter_ns()
        for _ in range(calls):
            get_page(w, query)
        return time.perf_counter_ns() - start

    def fresh_run():
        start = time.perf_counter_ns()
        for _ in range(calls):
            pickle.loads(blob)
        return time.perf_counter_ns() - start

    def reuse_run():
        start = time.perf_counter_ns()
        for _ in range(calls):
            python_page(entries)
        return time.perf_counter_ns() - start

    loops = {"module": module_run, "python": fresh_run, "reuse": reuse_run}
    if floor is not None:
        library = str(lib.null.path)
        loops["library"] = lambda: floor.walk_pages(library, calls)
        _, native_page = floor.build_pages(entries, 1)
        if native_page != page:
            raise RuntimeError("the native floor builds another page")
        loops["native"] = lambda: floor.build_pages(entries, calls)[0]
    best = best_interleaved(loops, repeats)
    lib.reset()
    result = {"calls": calls, "repeats": repeats, "entries": 100, "pairs": 10,
              "module_us_per_page": best["module"] / calls / 1e3,
              "python_us_per_page": best["python"] / calls / 1e3,
              "python_reusing_str_us_per_page": best["reuse"] / calls / 1e3}
    if floor is not None:
        result["library_calls_us_per_page"] = best["library"] / calls / 1e3
        result["native_us_per_page"] = best["native"] / calls / 1e3
    return result


# -- what a change page leaves behind


def page_memory(mod, lib, w, calls):
    """RSS, C heap and Python allocations before and after batches of
    `calls` change pages whose results are dropped at once (the median of
    three batches). The fake's journal is cleared before each reading, so
    only what the calls kept is counted."""
    script = page_script(page_entries())
    get_page = mod.PyCloudMgrWrapper_GetChangesByPageIdx
    query = {"idx": 1}

    def batch():
        lib.reset(script)
        for _ in range(calls):
            get_page(w, query)
        lib.reset(script)
        gc.collect()
        pb.trim_heap()

    def reading():
        return pb.rss_bytes(), pb.heap_bytes(), sys.getallocatedblocks()

    def median(values):
        return sorted(values)[len(values) // 2]

    batch()  # warm-up: the journal's and the interpreter's peak
    batch()
    growth = []
    for _ in range(3):
        before = reading()
        batch()
        after = reading()
        growth.append([(a - b) / calls if b is not None else None
                       for a, b in zip(after, before)])

    tracemalloc.start()
    batch()
    traced = []
    for _ in range(3):
        traced0 = tracemalloc.get_traced_memory()[0]
        batch()
        traced.append((tracemalloc.get_traced_memory()[0] - traced0) / calls)
    tracemalloc.stop()
    lib.reset()
    result = {"calls": calls, "batches": 3,
              "rss_bytes_per_call": median([g[0] for g in growth]),
              "python_blocks_per_call": median([g[2] for g in growth]),
              "tracemalloc_bytes_per_call": median(traced)}
    if growth[0][1] is not None:
        result["heap_bytes_per_call"] = median([g[1] for g in growth])
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--library", choices=("fake", "null"), default="fake")
    parser.add_argument("--build", default=None)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    build = Path(args.build).resolve() if args.build else pb.build_dir()
    quick = args.quick

    work = Path(tempfile.mkdtemp(prefix="pcm-bench-module-"))
    results = {"library": args.library}
    try:
        pb.log_off(work)
        mod, _proxy, control, _ptr = pb.import_layout_module(
            work / "layout", args.library, build)
        lib = Library(control)
        lib.reset()
        floor = pb.import_floor(build) if lib.null is not None else None
        w = mod.new_PyCloudMgrWrapper()
        sections = [
            ("event_delivery", lambda: event_delivery(
                mod, lib, w, floor, 40_000 if quick else 400_000, 4,
                2 if quick else 5)),
            ("upload_preset", lambda: upload_preset(
                mod, lib, w, floor, 10_000, 3 if quick else 9)),
            ("change_page", lambda: change_page(
                mod, lib, w, floor, 50 if quick else 300, 3 if quick else 9)),
            ("page_memory", lambda: page_memory(
                mod, lib, w, 300 if quick else 2000)),
        ]
        if lib.fake is not None:
            sections[:0] = [
                ("call_cost", lambda: call_cost(
                    mod, w, 100_000 if quick else 1_000_000, 5 if quick else 9)),
            ]
        for name, run in sections:
            try:
                results[name] = run()
            except Exception as e:  # a failing section leaves the others
                results[name] = {"error": "%s: %s" % (type(e).__name__, e)}
        mod.delete_PyCloudMgrWrapper(w)
    finally:
        pb.write_json(args.out, results)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
