#!/usr/bin/env python3
"""`make bench-scale`: the load generator (bench/scale, pcm_bench_scale) at
each size of SCALE_DESKTOPS against the engines REMOTE_PG_ENV and
REMOTE_S3_ENV name (tools/remote/with-engines.sh starts them), one run per
size on the same engines, each with new stores. `make bench-scale-pooler`
runs it on the multi-node engines instead (CLUSTER_ENV, from
tools/remote/cluster/with-cluster.sh): the desktops reach the catalog
through PgBouncer, the administrator's connections go to the primary.

Each run's "route" says which way the desktops went ("direct" or
"pooler"); scale-latest.json keeps the latest runs of each route.

  SCALE_DESKTOPS      desktops of each run (default "100 300 1000")
  SCALE_SECONDS       seconds of load per run (default 60)
  SCALE_IDLE_TIMEOUT  the desktops' CLOUDMGR_IDLE_TIMEOUT (default: the
                      library's)
  SCALE_ARGS          further options of pcm_bench_scale

Usage: bench_scale.py BUILD   (writes BUILD/bench/scale-latest.json)
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve()
GENERATOR = BUILD / "bench" / "pcm_bench_scale"


def cluster_engines(extra):
    """The cluster's facts in the single-node scripts' form, and the
    generator's options for the route through the pooler."""
    env = dict(line.rstrip("\n").split("=", 1)
               for line in open(os.environ["CLUSTER_ENV"]) if "=" in line)
    base = Path(env["CLUSTER_DIR"])
    pg = tempfile.NamedTemporaryFile("w", suffix=".env", delete=False)
    pg.write((base / "pg.env").read_text())
    pg.write("PG_PID_FILE=%s\n" % (base / "pg1" / "data" / "postmaster.pid"))
    pg.write("POOLER_PID_FILE=%s\n" % (base / "run" / "pgbouncer.pid"))
    pg.close()
    os.chmod(pg.name, 0o600)
    os.environ["REMOTE_PG_ENV"] = pg.name
    os.environ["REMOTE_S3_ENV"] = str(base / "ceph" / "env")
    return pg.name, extra + ["--catalog", "%s:%s" % (env["PG_POOLER_HOST"],
                                                    env["PG_POOLER_PORT"]),
                             "--route", "pooler"]


def main():
    sizes = [int(n) for n in os.environ.get("SCALE_DESKTOPS", "100 300 1000").split()]
    seconds = os.environ.get("SCALE_SECONDS", "60")
    extra = os.environ.get("SCALE_ARGS", "").split()
    idle = os.environ.get("SCALE_IDLE_TIMEOUT")
    if idle:
        extra += ["--idle-timeout", idle]
    route, made = "direct", None
    if os.environ.get("CLUSTER_ENV"):
        made, extra = cluster_engines(extra)
        route = "pooler"
    runs = []
    for desktops in sizes:
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            args = [str(GENERATOR), "--desktops", str(desktops), "--seconds", seconds,
                    "--out", out.name] + extra
            print("==", " ".join(a for a in args[1:] if a not in ("--out", out.name)),
                  flush=True)
            started = time.monotonic()
            status = subprocess.run(args).returncode
            if status != 0:
                print(f"== the run of {desktops} desktops failed (exit {status})")
                runs.append({"desktops": desktops, "route": route, "failed": status})
                continue
            run = json.loads(Path(out.name).read_text())
        run["run_s"] = round(time.monotonic() - started, 1)
        runs.append(run)
        print(f"== {desktops} desktops: {run['uploads_per_s']} uploads/s, feed "
              f"{run['feed_latency_p50_ms']} / {run['feed_latency_p95_ms']} / "
              f"{run['feed_latency_p99_ms']} ms, {run['server_connections_max']} "
              f"server connections at most, {run['errors']} errors, CPU "
              f"{run['cpu_cores']}", flush=True)
        time.sleep(5)  # the released instances' connections close
    if made:
        os.unlink(made)
    target = BUILD / "bench" / "scale-latest.json"
    target.parent.mkdir(parents=True, exist_ok=True)
    try:
        kept = [r for r in json.loads(target.read_text())["runs"]
                if r.get("route", "direct") != route]
    except (OSError, ValueError, KeyError, TypeError):
        kept = []
    target.write_text(json.dumps({"runs": kept + runs}, indent=1) + "\n")
    print(f"== saved {target}")
    return 0 if all("failed" not in r for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
