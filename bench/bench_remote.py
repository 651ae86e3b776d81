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
    subprocess.run(["rm", "-rf", str(tmp)])


if __name__ == "__main__":
    main()
