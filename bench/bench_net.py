#!/usr/bin/env python3
"""`make bench-net`: a large transfer over the wire of
tools/remote/net/with-net.sh (a round trip of 50 ms ± 10 ms by default),
from inside a desktop's namespace, beside curl over the same link:

  upload     a file (NET_BENCH_MIB, default 1024 MiB) through the module
             (hash, parts in parallel, commit) / curl PUT of it (a URL the
             catalog presigns for the administrator)
  download   the same file back through the module / curl GET of it
  rtt        TCP connection set-ups to the object store (the wire's round
             trip): min, median, max

The aim is a ratio of at most 1.25 each way; the run reports it and does not
fail on it. NET_BENCH_RUNS (default 1) repeats each transfer, keeping the
best. The 1 GiB files go in NET_BENCH_TMP (default /tmp).

Usage: bench_net.py BUILD   (writes BUILD/bench/net-latest.json)
"""

import filecmp
import json
import os
import secrets
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve()
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
os.environ["PCM_BUILD_DIR"] = str(BUILD)
os.environ["PCM_E2E_BACKEND"] = "remote"
import e2esupport as support  # noqa: E402

MIB = 1 << 20
SIZE = int(os.environ.get("NET_BENCH_MIB", "1024")) * MIB
RUNS = int(os.environ.get("NET_BENCH_RUNS", "1"))
AIM = 1.25


def read_env(path):
    with open(path) as f:
        return {k: v.strip('"') for k, v in
                (line.rstrip("\n").split("=", 1) for line in f if "=" in line)}


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def rtt_ms(host, port, samples=20):
    out = []
    for _ in range(samples):
        t = time.perf_counter()
        socket.create_connection((host, port), timeout=5).close()
        out.append((time.perf_counter() - t) * 1e3)
        time.sleep(0.05)
    return {"min": min(out), "median": statistics.median(out), "max": max(out)}


def main():
    net = read_env(os.environ["NET_ENV"])
    pg = read_env(net["REMOTE_PG_ENV"])
    tmp = Path(tempfile.mkdtemp(dir=os.environ.get("NET_BENCH_TMP", "/tmp")))
    store = support.make_remote_store(tmp / "store", "--quota",
                                      str((RUNS + 1) * 2 * SIZE + (1 << 30)))
    store.env["CLOUDMGR_CATALOG"] = "host=%s port=%s dbname=%s user=%s" % (
        net["NET_SERVER_ADDR"], net["PG_PORT"], pg["PGDATABASE"], store.remote.role)
    os.environ.update(store.env)
    source = tmp / "source.bin"
    with open(source, "wb") as f:
        for _ in range(SIZE // MIB):
            f.write(os.urandom(MIB))
    s = support.Session(store)
    catalog = store.remote
    curl_name = "%s/bench-net-%s" % (catalog.store_id, secrets.token_hex(4))
    ca = support.read_env_file(net["REMOTE_S3_ENV"]).get("S3_CA_FILE")
    curl = ["curl", "-sf"] + (["--cacert", ca] if ca else [])
    rtt = rtt_ms(net["NET_SERVER_ADDR"], int(net["S3_PORT"]))

    def lib_upload(n):
        return timed(lambda: s.run(s.w.UploadPreset(
            1, {"cloudpath": "/N"}, {}, {}, {"/N/f%d.bin" % n: str(source)}, {}), 1))

    def curl_put():
        url = catalog.value("SELECT cloud.admin_presign('PUT', %s)", curl_name)
        return timed(lambda: subprocess.run(curl + ["-T", str(source), "-o", "/dev/null",
                                                    url], check=True))

    dest, curl_dest = tmp / "back.bin", tmp / "curl.bin"

    def lib_download():
        dest.unlink(missing_ok=True)
        return timed(lambda: s.run(s.w.DownloadPreset(
            2, [("c", "/N/f0.bin", str(dest), SIZE)]), 2))

    def curl_get():
        url = catalog.value("SELECT cloud.admin_presign('GET', %s)", curl_name)
        curl_dest.unlink(missing_ok=True)
        return timed(lambda: subprocess.run(curl + ["-o", str(curl_dest), url], check=True))

    results = {}
    for name, lib, base in (("upload", lambda: min(lib_upload(n) for n in range(RUNS)),
                             lambda: min(curl_put() for _ in range(RUNS))),
                            ("download", lambda: min(lib_download() for _ in range(RUNS)),
                             lambda: min(curl_get() for _ in range(RUNS)))):
        seconds, baseline = lib(), base()
        results[name] = {"seconds": seconds, "baseline_seconds": baseline,
                         "ratio": seconds / baseline, "within_aim": seconds / baseline <= AIM}
    assert filecmp.cmp(source, dest, shallow=False), "the download differs"
    s.close()

    out = BUILD / "bench"
    out.mkdir(exist_ok=True)
    report = {"bytes": SIZE, "nproc": os.cpu_count(), "runs": RUNS,
              "wire_delay_each_way_ms": net["NET_DELAY"], "rtt_ms": rtt,
              "aim_ratio": AIM, "results": results}
    (out / "net-latest.json").write_text(json.dumps(report, indent=2))
    print("round trip %.1f / %.1f / %.1f ms (min / median / max)"
          % (rtt["min"], rtt["median"], rtt["max"]))
    print("%-10s %12s %12s %7s" % ("transfer", "module", "curl", "ratio"))
    for name, r in results.items():
        print("%-10s %10.2f s %10.2f s %7.2f%s" % (
            name, r["seconds"], r["baseline_seconds"], r["ratio"],
            "" if r["within_aim"] else "  (over %.2f)" % AIM))
    subprocess.run(["rm", "-rf", str(tmp)])


if __name__ == "__main__":
    main()
