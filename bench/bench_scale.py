#!/usr/bin/env python3
"""`make bench-scale`: the load generator (bench/scale, pcm_bench_scale) at
each size of SCALE_DESKTOPS against the engines REMOTE_PG_ENV and
REMOTE_S3_ENV name (tools/remote/with-engines.sh starts them), one run per
size on the same engines, each with new stores.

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


def main():
    sizes = [int(n) for n in os.environ.get("SCALE_DESKTOPS", "100 300 1000").split()]
    seconds = os.environ.get("SCALE_SECONDS", "60")
    extra = os.environ.get("SCALE_ARGS", "").split()
    idle = os.environ.get("SCALE_IDLE_TIMEOUT")
    if idle:
        extra += ["--idle-timeout", idle]
    runs = []
    for desktops in sizes:
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            args = [str(GENERATOR), "--desktops", str(desktops), "--seconds", seconds,
                    "--out", out.name] + extra
            print("==", " ".join(args[1:-2] + extra), flush=True)
            started = time.monotonic()
            status = subprocess.run(args).returncode
            if status != 0:
                print(f"== the run of {desktops} desktops failed (exit {status})")
                runs.append({"desktops": desktops, "failed": status})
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
    target = BUILD / "bench" / "scale-latest.json"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(json.dumps({"runs": runs}, indent=1) + "\n")
    print(f"== saved {target}")
    return 0 if all("failed" not in r for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
