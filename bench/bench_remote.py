#!/usr/bin/env python3
"""`make bench-remote`: the remote backend against the engines REMOTE_PG_ENV
and REMOTE_S3_ENV name (tools/remote/with-engines.sh starts them). Each
figure is printed beside a baseline measured in the same run:

  upload     a file (PCM_BENCH_BYTES, default 1 GiB) through the library
             (hash, presigned parts, commit) / curl PUT of it to the same
             radosgw (a URL the catalog presigns for the administrator)
  download   the same file back through the library / curl GET of it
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

Usage: bench_remote.py BUILD   (writes BUILD/bench/remote-latest.json)
"""

import hashlib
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

MIB = 1 << 20
SIZE = int(os.environ.get("PCM_BENCH_BYTES", 1 << 30))
WRITERS = 16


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


def stats(samples):
    samples = sorted(samples)
    return {"median_s": samples[len(samples) // 2], "min_s": samples[0],
            "max_s": samples[-1], "runs": len(samples)}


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
        return {"storage_query": stats(queries), "upload_1kib": stats([upload() for _ in range(7)])}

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
        "pages": pages, "seconds": stats(last)["median_s"],
        "baseline_seconds": stats(first)["median_s"],
        "ratio": stats(last)["median_s"] / stats(first)["median_s"],
        "first_page": stats(first), "last_page": stats(last), "whole_walk_s": walk}
    s.close()
    return results


def print_catalog_figures(results):
    for key in ("remote_tree_copy_files", "remote_tree_delete_files",
                "remote_storage_query_large", "remote_filtered_deep_page"):
        r = results[key]
        print("%-27s %11.3f ms %11.3f ms %7.2f" % (key, r["seconds"] * 1e3,
                                                    r["baseline_seconds"] * 1e3, r["ratio"]))


def main():
    tmp = Path(tempfile.mkdtemp(dir=os.environ.get("PCM_BENCH_TMP", "/tmp")))
    results = {}
    store = support.make_remote_store(tmp / "store", "--quota", str(4 * SIZE + (1 << 30)))
    os.environ.update(store.env)
    source = tmp / "source.bin"
    with open(source, "wb") as f:
        for _ in range(SIZE // MIB):
            f.write(os.urandom(MIB))
    md5 = hashlib.md5(source.read_bytes()).hexdigest() if SIZE <= (1 << 31) else None
    s = support.Session(store)
    catalog = store.remote
    curl_name = "%s/bench-%s" % (store.remote.store_id, secrets.token_hex(4))
    ca = support.read_env_file(os.environ["REMOTE_S3_ENV"]).get("S3_CA_FILE")
    curl = ["curl", "-sf"] + (["--cacert", ca] if ca else [])

    def lib_upload():
        return timed(lambda: s.run(s.w.UploadPreset(1, {"cloudpath": "/B"}, {}, {},
                                                    {"/B/f.bin": str(source)}, {}), 1))

    def curl_put():
        url = catalog.value("SELECT cloud.admin_presign('PUT', %s)", curl_name)
        return timed(lambda: subprocess.run(curl + ["-T", str(source), "-o", "/dev/null",
                                                    url], check=True))

    # Every upload keeps its object until the collector runs: large files go
    # up once each, so that the throwaway cluster does not fill.
    runs = 1 if SIZE > (256 * MIB) else 2
    up = best(lib_upload, runs)
    put = best(curl_put, runs)
    dest = tmp / "back.bin"

    def lib_download():
        if dest.exists():
            dest.unlink()
        return timed(lambda: s.run(s.w.DownloadPreset(
            2, [("c", "/B/f.bin", str(dest), SIZE)]), 2))

    def curl_get():
        url = catalog.value("SELECT cloud.admin_presign('GET', %s)", curl_name)
        return timed(lambda: subprocess.run(curl + ["-o", str(tmp / "curl.bin"), url],
                                            check=True))

    down = best(lib_download, 2)
    get = best(curl_get, 2)
    assert md5 is None or hashlib.md5(dest.read_bytes()).hexdigest() == md5
    results["upload"] = {"seconds": up, "baseline_seconds": put, "ratio": up / put}
    results["download"] = {"seconds": down, "baseline_seconds": get, "ratio": down / get}
    for p in (dest, tmp / "curl.bin", source):
        p.unlink(missing_ok=True)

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
    (out / "remote-latest.json").write_text(json.dumps(
        {"bytes": SIZE, "nproc": os.cpu_count(), "results": results}, indent=2))
    print("%-10s %14s %14s %7s" % ("figure", "figure", "baseline", "ratio"))
    print("%-10s %12.2f s %12.2f s %7.2f" % ("upload", up, put, up / put))
    print("%-10s %12.2f s %12.2f s %7.2f" % ("download", down, get, down / get))
    print("%-10s %10.0f c/s %10.0f r/s %7.2f" % ("commits", commits, reads, commits / reads))
    print("%-10s %11.2f ms %11.2f ms %7.2f" % ("deep page", deep * 1e3, shallow * 1e3,
                                               deep / shallow))
    print("%-10s %12.2f s %12.2f s %7.2f" % ("merge", merge, whole, merge / whole))
    print_catalog_figures(results)
    subprocess.run(["rm", "-rf", str(tmp)])


if __name__ == "__main__":
    main()
