#!/usr/bin/env python3
"""`make bench-remote`: the remote backend against the engines REMOTE_PG_ENV
and REMOTE_S3_ENV name (tools/remote/with-engines.sh starts them). Each
figure is printed beside a baseline measured in the same run:

  remote_upload    a file (PCM_BENCH_BYTES, default 1 GiB) through the
                   library (hash, presigned parts, commit) / curl's single
                   PUT of it to the same radosgw (a URL the catalog presigns
                   for the administrator), at each part size
  remote_download  the same file back through the library / curl's GET of
                   the same object (curl's GET followed by an fdatasync of
                   its copy, as the library flushes, is in the JSON)
  commits    folders created per second by 16 writers (16 wrappers, one
             thread each, one store) / read round trips per second of the
             same 16 (QueryCloudFileExist)
  deep page  a change page 99 900 changes into a 100 000-change feed / the
             page at depth 0
  merge      5 000 new pairs merged into a folder's 5 000 / a folder made
             with all 10 000 in one call (merging is linear: about 1)

The catalog's work as a store grows (catalog_figures, on a store of its
own filled by SQL; PCM_BENCH_TREE_FILES, default 10000,100000, and
PCM_BENCH_STORE_FILES, default 1000000), each against its own small case:

  remote_tree_copy_files     CopyFolderFiles of a tree of B files (100 per
                             folder, each its own content object) / of A
  remote_tree_delete_files   DeleteCloudFolder of the original once its copy
                             is gone / the same at A
  remote_storage_query_large GetAccountInfoStorage with the store's files /
                             with 1 000 (a 1 KiB upload at both in the JSON)
  remote_filtered_deep_page  the last page of a feed filtered by "ap" (half
                             of the changes pass), read page by page / the
                             first page

The transfers run after a throwaway round of each (the gateway creates its
pools and the connections open on first use), then module and curl in
turn, PCM_BENCH_RUNS times (default 5) at each part size of
PCM_BENCH_PART_MIB (default "16,64"; the multipart threshold is set to the
part size): the medians with their min and max. PCM_BENCH_PARALLEL sets
the parts the library sends at once (CLOUDMGR_PARALLEL_PARTS); a list
("4,8") runs each part size with each, keyed "parts_16MiB_x4" and so on.
Between rounds everything uploaded is deleted and collected, so that the
throwaway cluster does not fill.

Usage: bench_remote.py BUILD   (writes BUILD/bench/remote-latest.json and
                                remote-results-<timestamp>.json)
"""

import json
import os
import secrets
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve()
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
os.environ["PCM_BUILD_DIR"] = str(BUILD)
os.environ["PCM_E2E_BACKEND"] = "remote"
import e2esupport as support  # noqa: E402
import pcmbench as pb  # noqa: E402
from bench_store import Events, md5_of, syncfs  # noqa: E402
from run_bench import machine  # noqa: E402

MIB = 1 << 20
SIZE = int(os.environ.get("PCM_BENCH_BYTES", 1 << 30))
WRITERS = 16
RUNS = int(os.environ.get("PCM_BENCH_RUNS", 5))
PART_SIZES = [int(n) * MIB for n in
              os.environ.get("PCM_BENCH_PART_MIB", "16,64").split(",") if n]
PARALLEL = [n for n in os.environ.get("PCM_BENCH_PARALLEL", "").split(",") if n]
PARALLEL_SETTING = "CLOUDMGR_PARALLEL_PARTS"
CLOUD_FILE = "/B/f.bin"
TRANSFER_TIMEOUT_S = 900
AIMS = {"remote_upload": 0.9, "remote_download": 1.1}


def best(f, runs=3):
    return min(f() for _ in range(runs))


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def as_member(catalog, store, sql, args):
    """Runs a catalog call as the store's desktop role (the administrator
    takes its identity for the call)."""
    with catalog.conn.cursor() as cur:
        cur.execute("SELECT set_config('session_authorization', %s, false)",
                    (store.remote.role,))
        try:
            cur.execute(sql, args)
        finally:
            cur.execute("RESET session_authorization")


def run_sql(catalog, text, params):
    with catalog.conn.cursor() as cur:
        cur.execute(text, params)


def fill_files(catalog, store_id, folder, count, first=0):
    """`count` files of 16 bytes under `folder` (100 per sub-folder), each
    with its own committed content object, written by SQL in one
    transaction as the catalog keeps them (used bytes included)."""
    run_sql(catalog,
        """WITH objects AS (
             INSERT INTO cloud.objects(store_id, content_key, size, md5, refs, state)
             SELECT %(s)s, md5(%(f)s || g), 16, md5('content'), 1, 'committed'
               FROM generate_series(%(a)s, %(b)s) g),
           folders AS (
             INSERT INTO cloud.items(store_id, path, is_folder, created, modified)
             SELECT %(s)s, p, true, 1, 1
               FROM (SELECT %(f)s AS p UNION
                     SELECT DISTINCT %(f)s || '/d' || (g / 100)
                       FROM generate_series(%(a)s, %(b)s) g) AS f
             ON CONFLICT DO NOTHING),
           files AS (
             INSERT INTO cloud.items(store_id, path, is_folder, size, md5, content_key,
                                     created, modified)
             SELECT %(s)s, %(f)s || '/d' || (g / 100) || '/f' || g, false, 16, md5('content'),
                    md5(%(f)s || g), 1, 1
               FROM generate_series(%(a)s, %(b)s) g)
         UPDATE cloud.stores SET used_bytes = used_bytes + 16 * %(n)s
          WHERE store_id = %(s)s""",
        {"s": store_id, "f": folder, "a": first, "b": first + count - 1, "n": count})
    # As autovacuum would have long before a store got this large.
    catalog.value("ANALYZE cloud.items")
    catalog.value("ANALYZE cloud.objects")


def fill_feed(catalog, store_id, count):
    """`count` changes at the end of the store's feed, every other one with
    "AP" "Photo"; returns the revision before them."""
    base = catalog.value("SELECT revision FROM cloud.stores WHERE store_id = %s", store_id)
    run_sql(catalog,
        """WITH sets AS (
             INSERT INTO cloud.meta_sets(store_id, meta_hash, pairs)
             SELECT %(s)s, sha256(convert_to(p::text, 'UTF8')), p
               FROM (VALUES ('[]'::jsonb), ('[["AP", "Photo"]]'::jsonb)) AS v(p)
             ON CONFLICT DO NOTHING),
           feed AS (
             INSERT INTO cloud.changes(store_id, rev, path, kind, is_folder, size, md5,
                                       created, modified, meta_hash, ap, has_name)
             SELECT %(s)s, %(base)s + g, '/feed/' || g, 1, true, 0, '', 1, 1,
                    sha256(convert_to(CASE WHEN g %% 2 = 0 THEN '[["AP", "Photo"]]'
                                           ELSE '[]' END, 'UTF8')),
                    CASE WHEN g %% 2 = 0 THEN 'Photo' END, false
               FROM generate_series(1, %(n)s) g)
         UPDATE cloud.stores SET revision = revision + %(n)s WHERE store_id = %(s)s""",
        {"s": store_id, "base": base, "n": count})
    catalog.value("ANALYZE cloud.changes")
    return base


def catalog_figures(tmp):
    """The remote catalog's work at two sizes of tree, store and feed, on a
    store of its own: each figure with the small case it is measured
    against and their ratio."""
    trees = [int(n) for n in os.environ.get("PCM_BENCH_TREE_FILES", "10000,100000").split(",")]
    large = int(os.environ.get("PCM_BENCH_STORE_FILES", 1000000))
    store = support.make_remote_store(tmp / "catalog-store", "--quota", str(1 << 40))
    os.environ.update(store.env)
    catalog = store.remote
    s = support.Session(store)
    results = {}
    one_kib = tmp / "one-kib.bin"
    one_kib.write_bytes(os.urandom(1024))
    mids = iter(range(100, 10**6))

    def storage_at(label):
        def query():
            code = s.w.GetAccountInfoStorage()[0]
            assert code == 0, code
        queries = [timed(query) for _ in range(51)]

        def upload():
            mid = next(mids)
            return timed(lambda: s.run(s.w.UploadPreset(
                mid, {"cloudpath": "/small"}, {}, {},
                {"/small/%s-%d.bin" % (label, mid): str(one_kib)}, {}), mid))
        return {"storage_query": pb.spread(queries), "upload_1kib": pb.spread([upload() for _ in range(7)])}

    fill_files(catalog, catalog.store_id, "/base", 1000)
    small = storage_at("small")
    fill_files(catalog, catalog.store_id, "/large", large - 1000, first=1000)
    big = storage_at("large")
    results["remote_storage_query_large"] = {
        "files": [1000, large], "seconds": big["storage_query"]["median_s"],
        "baseline_seconds": small["storage_query"]["median_s"],
        "ratio": big["storage_query"]["median_s"] / small["storage_query"]["median_s"],
        "small": small, "large": big}

    def call(f):
        code = f()
        assert code == 0, code
    copies, deletes, delete_copies = [], [], []
    for n in trees:
        src, dst = "/trees/t%d" % n, "/trees/t%d-copy" % n
        fill_files(catalog, catalog.store_id, src, n, first=10**8)
        copies.append(timed(lambda: call(lambda: s.w.CopyFolderFiles(src, dst, {}))))
        delete_copies.append(timed(lambda: call(lambda: s.w.DeleteCloudFolder(dst))))
        deletes.append(timed(lambda: call(lambda: s.w.DeleteCloudFolder(src))))
        assert catalog.value("SELECT count(*) FROM cloud.items WHERE store_id = %s "
                             "AND path LIKE '/trees/%%'", catalog.store_id) == 0
    for key, runs in (("remote_tree_copy_files", copies), ("remote_tree_delete_files", deletes)):
        results[key] = {"files": trees, "seconds": runs[-1], "baseline_seconds": runs[0],
                        "ratio": runs[-1] / runs[0], "all_seconds": runs}
    results["remote_tree_delete_files"]["delete_copy_seconds"] = delete_copies
    assert catalog.value("SELECT count(*) FROM cloud.verify_counts(%s) "
                         "WHERE recorded IS DISTINCT FROM counted", catalog.store_id) == 0

    per_page = 100
    changes = int(os.environ.get("PCM_BENCH_FEED_CHANGES", 200000))
    base = fill_feed(catalog, catalog.store_id, changes)
    pages = changes // 2 // per_page

    def page(idx):
        code, entries = s.w.GetChangesByPageIdx(
            {"startfrom": base, "idx": idx, "space": 1, "basenum": 0, "ap": "Photo"})
        assert code == 0 and len(entries) == per_page, (idx, code, len(entries))
        return entries
    first = [timed(lambda: page(1)) for _ in range(21)]
    walk = time.perf_counter()
    for idx in range(1, pages + 1):
        page(idx)
    walk = time.perf_counter() - walk
    last = [timed(lambda: page(pages)) for _ in range(21)]
    results["remote_filtered_deep_page"] = {
        "pages": pages, "seconds": pb.spread(last)["median_s"],
        "baseline_seconds": pb.spread(first)["median_s"],
        "ratio": pb.spread(last)["median_s"] / pb.spread(first)["median_s"],
        "first_page": pb.spread(first), "last_page": pb.spread(last), "whole_walk_s": walk}
    s.close()
    return results


def print_catalog_figures(results):
    for key in ("remote_tree_copy_files", "remote_tree_delete_files",
                "remote_storage_query_large", "remote_filtered_deep_page"):
        r = results[key]
        print("%-27s %11.3f ms %11.3f ms %7.2f" % (key, r["seconds"] * 1e3,
                                                    r["baseline_seconds"] * 1e3, r["ratio"]))


class Transfers:
    """The library's transfers of one file and curl's of the same bytes to
    the same gateway, each timed on its own, and the cleaning up between
    rounds."""

    def __init__(self, store, tmp, source):
        self.store, self.catalog, self.tmp, self.source = store, store.remote, tmp, source
        self.back = tmp / "back.bin"
        self.curl_copy = tmp / "curl.bin"
        self.curl_object = "%s/bench-%s" % (store.remote.store_id, secrets.token_hex(4))
        self.pg = support.read_env_file(os.environ["REMOTE_PG_ENV"])
        self.s3 = support.read_env_file(os.environ["REMOTE_S3_ENV"])
        ca = self.s3.get("S3_CA_FILE")
        self.curl = ["curl", "-sf"] + (["--cacert", ca] if ca else [])
        self.lifetime = self.catalog.value("SELECT url_lifetime FROM cloud.settings")
        self.limits = (self.catalog.value("SELECT multipart_threshold FROM cloud.settings"),
                       self.catalog.value("SELECT part_size FROM cloud.settings"))

    def set_part_size(self, part, threshold=None):
        """Parts of `part` bytes above a threshold of as much (read by a
        backend at its first upload: a new session sees it)."""
        self.catalog.value("SELECT cloud.admin_set_limits(NULL, NULL, %s, %s)",
                           threshold or part, part)

    def restore_part_size(self):
        self.set_part_size(self.limits[1], self.limits[0])

    def module(self, session, start):
        """Seconds from the start call to the arrival of "BGUD_Done" (a
        callable that keeps no list of events, so that nothing scans one as
        the events come)."""
        events = Events()
        session.w.SetPyCallback(events)
        syncfs(self.tmp)  # nothing written before falls into the figure
        t0 = time.perf_counter_ns()
        started = start(session.w)
        if started[0] != 0:
            raise RuntimeError("the transfer did not start: %r" % (started,))
        if not events.done.wait(TRANSFER_TIMEOUT_S):
            raise RuntimeError("no BGUD_Done within %d s" % TRANSFER_TIMEOUT_S)
        if events.result[1] != 0:
            raise RuntimeError("the transfer ended with %r" % (events.result,))
        return (events.done_ns - t0) / 1e9

    def upload(self, session):
        return self.module(session, lambda w: w.UploadPreset(
            1, {"cloudpath": "/B"}, {}, {}, {CLOUD_FILE: str(self.source)}, {}))

    def download(self, session):
        self.back.unlink(missing_ok=True)
        return self.module(session, lambda w: w.DownloadPreset(
            2, [("f.bin", CLOUD_FILE, str(self.back), SIZE)]))

    def curl_timed(self, argv):
        syncfs(self.tmp)
        t0 = time.perf_counter_ns()
        subprocess.run(self.curl + argv, check=True)
        return (time.perf_counter_ns() - t0) / 1e9

    def put(self):
        url = self.catalog.value("SELECT cloud.admin_presign('PUT', %s)", self.curl_object)
        return self.curl_timed(["-T", str(self.source), "-o", "/dev/null", url])

    def get(self):
        """curl's GET of the object the library downloads, and the same
        followed by an fdatasync of the copy."""
        name = self.catalog.value(
            "SELECT object_name FROM cloud.verify_files(%s) WHERE path = %s",
            self.store.remote.store_id, CLOUD_FILE)
        url = self.catalog.value("SELECT cloud.admin_presign('GET', %s)", name)
        self.curl_copy.unlink(missing_ok=True)
        seconds = self.curl_timed(["-o", str(self.curl_copy), url])
        t0 = time.perf_counter_ns()
        fd = os.open(self.curl_copy, os.O_RDONLY)
        try:
            os.fdatasync(fd)
        finally:
            os.close(fd)
        return seconds, seconds + (time.perf_counter_ns() - t0) / 1e9

    def clean(self, session):
        """Deletes the round's file and curl's object, and lets the
        collector and the gateway free their space now."""
        code = session.w.DeleteCloudSingleFile(CLOUD_FILE)
        if code != 0:
            raise RuntimeError("DeleteCloudSingleFile gave %r" % (code,))
        url = self.catalog.value("SELECT cloud.admin_presign('DELETE', %s)", self.curl_object)
        subprocess.run(self.curl + ["-X", "DELETE", "-o", "/dev/null", url], check=True)
        for p in (self.back, self.curl_copy):
            p.unlink(missing_ok=True)
        # The collector takes an object once no URL can reach it: for a
        # moment, URLs live one second.
        self.catalog.value("SELECT cloud.admin_set_limits(1)")
        try:
            time.sleep(1.1)
            pg = self.pg
            env = dict(os.environ, PGPASSWORD=pg["PG_ADMIN_PASSWORD"],
                       CLOUDMGR_ADMIN_CATALOG="host=%s port=%s dbname=%s user=%s" % (
                           pg["PG_SOCKET_DIR"], pg["PGPORT"], pg["PGDATABASE"],
                           pg["PG_ADMIN_USER"]))
            ca = ["--ca-file", pg["PG_CA_FILE"]] if pg.get("PG_CA_FILE") else []
            subprocess.run([str(BUILD / "stage" / "bin" / "cloudmgr-store"), "remote"] + ca
                           + ["gc"], env=env, check=True, capture_output=True, text=True)
        finally:
            self.catalog.value("SELECT cloud.admin_set_limits(%s)", self.lifetime)
        # radosgw frees a deleted object's data hours later unless told.
        if self.s3.get("CEPH_CONF"):
            subprocess.run(["radosgw-admin", "-c", self.s3["CEPH_CONF"], "-n", "client.admin",
                            "gc", "process", "--include-all"], check=True,
                           capture_output=True)

    def round(self, session, check_md5=None):
        """One upload, PUT, download and GET, in that order; the file's
        content checked against check_md5 when given."""
        figures = {"upload": self.upload(session), "put": self.put(),
                   "download": self.download(session)}
        if check_md5 is not None and md5_of(self.back) != check_md5:
            raise RuntimeError("the downloaded file differs from the source")
        figures["get"], figures["get_fdatasync"] = self.get()
        self.clean(session)
        return figures


def part_label(part, parallel):
    label = "parts_%dMiB" % (part // MIB)
    return label + ("_x%s" % parallel if len(PARALLEL) > 1 else "")


def transfers(store, tmp, source):
    """remote_upload and remote_download at each part size."""
    t = Transfers(store, tmp, source)
    md5 = md5_of(source)
    setup = {"bytes": SIZE, "runs": RUNS, "part_sizes": PART_SIZES,
             "parallel_parts": PARALLEL or os.environ.get(PARALLEL_SETTING, "default")}
    out = {"remote_transfers": setup, "remote_upload": {}, "remote_download": {}}
    cases = [(part, n) for part in PART_SIZES for n in (PARALLEL or [None])]
    try:
        for i, (part, parallel) in enumerate(cases):
            t.set_part_size(part)
            if parallel is not None:
                os.environ[PARALLEL_SETTING] = parallel  # a new session reads it
            s = support.Session(store)
            try:
                if i == 0:
                    # The first writes make the gateway's pools, the first
                    # calls open connections: a round that does not count.
                    setup["warm_up_s"] = t.round(s)
                rounds = [t.round(s, md5 if r == 0 else None) for r in range(RUNS)]
            finally:
                s.close()
            tries = {k: [r[k] for r in rounds] for k in rounds[0]}
            up, put = pb.spread(tries["upload"]), pb.spread(tries["put"])
            down, get = pb.spread(tries["download"]), pb.spread(tries["get"])
            get_sync = pb.spread(tries["get_fdatasync"])
            out["remote_upload"][part_label(part, parallel)] = {
                "seconds": up["median_s"], "baseline_seconds": put["median_s"],
                "ratio": up["median_s"] / put["median_s"], "module": up, "curl_put": put}
            out["remote_download"][part_label(part, parallel)] = {
                "seconds": down["median_s"], "baseline_seconds": get["median_s"],
                "ratio": down["median_s"] / get["median_s"], "module": down, "curl_get": get,
                "curl_get_fdatasync": get_sync,
                "ratio_to_get_fdatasync": down["median_s"] / get_sync["median_s"]}
    finally:
        t.restore_part_size()
    return out


def print_transfers(results):
    def cell(x):
        return "%.2f s (%.2f-%.2f)" % (x["median_s"], x["min_s"], x["max_s"])

    print("%-30s %22s %22s %7s  %s" % ("transfer, median (min-max)", "module", "curl",
                                       "ratio", "aim"))
    for key, what, base in (("remote_upload", "upload", "curl_put"),
                            ("remote_download", "download", "curl_get")):
        for label, f in results[key].items():
            aim = AIMS[key]
            print("%-30s %22s %22s %7.2f  <= %g%s" % (
                "%s, %s" % (what, label.replace("_", " ").replace("MiB", " MiB")
                            .replace(" x", ", x")),
                cell(f["module"]), cell(f[base]), f["ratio"], aim,
                "" if f["ratio"] <= aim else "  [not met]"))


def main():
    tmp = Path(tempfile.mkdtemp(dir=os.environ.get("PCM_BENCH_TMP", "/tmp")))
    results = {}
    store = support.make_remote_store(tmp / "store", "--quota", str(4 * SIZE + (1 << 30)))
    os.environ.update(store.env)
    source = tmp / "source.bin"
    with open(source, "wb") as f:
        for _ in range(SIZE // MIB):
            f.write(os.urandom(MIB))
    results.update(transfers(store, tmp, source))
    source.unlink()
    s = support.Session(store)
    catalog = store.remote

    # 16 writers of one store, each marking its own folder's upload
    # completed (one catalog commit per call).
    tag = secrets.token_hex(3)
    as_member(catalog, store, "SELECT cloud.create_folders(%s, %s)",
              (store.remote.store_id,
               json.dumps([{"path": "/w%s/%d" % (tag, i)} for i in range(WRITERS)])))
    sessions = [support.Session(store) for _ in range(WRITERS)]

    def rate(op, n=60):
        barrier = threading.Barrier(WRITERS + 1)

        def work(i):
            barrier.wait()
            for k in range(n):
                op(sessions[i], i, k)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(WRITERS)]
        for t in threads:
            t.start()
        barrier.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        return WRITERS * n / (time.perf_counter() - t0)

    commits = rate(lambda x, i, k: x.w.HandleUploadComplete("Template", "/w%s/%d" % (tag, i)))
    reads = rate(lambda x, i, k: x.w.CheckFileExist("/w%s/%d/f" % (tag, i)))
    results["commits"] = {"per_second": commits, "baseline_reads_per_second": reads,
                          "ratio": commits / reads}
    for x in sessions:
        x.close()

    # A 100 000-change feed, made through the catalog in calls of as many
    # folders as one call takes.
    base = catalog.value("SELECT revision FROM cloud.stores WHERE store_id = %s",
                         store.remote.store_id)
    per_call = catalog.value("SELECT value FROM cloud.limits WHERE name = 'requests_per_call'")
    for first in range(0, 100000, per_call):
        as_member(catalog, store, "SELECT cloud.create_folders(%s, %s)",
                  (store.remote.store_id,
                   json.dumps([{"path": "/feed/%06d" % n}
                               for n in range(first, min(100000, first + per_call))])))
    total = catalog.value("SELECT revision FROM cloud.stores WHERE store_id = %s",
                          store.remote.store_id)
    assert total - base >= 100000, (total, base)

    def page(startfrom):
        def one():
            code, entries = s.w.GetChangesByPageIdx(
                {"startfrom": startfrom, "idx": 1, "space": 1, "basenum": 0})
            assert code == 0 and entries
        return best(lambda: timed(one), 20)

    shallow = page(base)
    deep = page(base + 99900)
    results["deep_page"] = {"seconds": deep, "baseline_seconds": shallow,
                            "ratio": deep / shallow}
    s.close()

    # Merging pairs into a folder that has as many.
    pairs = [["k%05d" % n, "v"] for n in range(10000)]

    def make(path, given):
        return timed(lambda: as_member(
            catalog, store, "SELECT cloud.create_folders(%s, %s)",
            (store.remote.store_id, json.dumps([{"path": path, "meta": given}]))))

    make("/merge", pairs[:5000])
    merge = make("/merge", pairs[5000:])
    whole = make("/whole", pairs)
    results["merge"] = {"seconds": merge, "baseline_seconds": whole, "ratio": merge / whole}

    results.update(catalog_figures(tmp))
    out = BUILD / "bench"
    out.mkdir(exist_ok=True)
    text = json.dumps({"bytes": SIZE, "nproc": len(os.sched_getaffinity(0)),
                       "machine": machine(BUILD), "results": results}, indent=2)
    (out / "remote-latest.json").write_text(text)
    (out / time.strftime("remote-results-%Y%m%dT%H%M%SZ.json", time.gmtime())).write_text(text)
    print_transfers(results)
    print("%-10s %14s %14s %7s" % ("figure", "figure", "baseline", "ratio"))
    print("%-10s %10.0f c/s %10.0f r/s %7.2f" % ("commits", commits, reads, commits / reads))
    print("%-10s %11.2f ms %11.2f ms %7.2f" % ("deep page", deep * 1e3, shallow * 1e3,
                                               deep / shallow))
    print("%-10s %12.2f s %12.2f s %7.2f" % ("merge", merge, whole, merge / whole))
    print_catalog_figures(results)
    subprocess.run(["rm", "-rf", str(tmp)])


if __name__ == "__main__":
    main()
