"""The demo session (`make demo`): tools/run-demo.sh against the build under
test, and examples/demo.py failing loudly when a step fails."""

import os
import re
import subprocess

import pytest

from e2esupport import BUILD, DEMO_TIMEOUT_S, REPO, STAGE_PYTHON, make_store, run_demo

STEPS = ["product information", "sign-in to the cloud storage",
         "sign-in to the content service", "upload started",
         "upload completed", "upload marked completed", "file checked",
         "download started", "download completed", "bytes equal",
         "account e-mail", "storage", "service expiry"]


def test_run_demo_succeeds_step_by_step():
    # Bytes: text mode would turn the bar's "\r" into line ends.
    result = subprocess.run(["bash", str(REPO / "tools" / "run-demo.sh"), str(BUILD)],
                            capture_output=True, timeout=DEMO_TIMEOUT_S)
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    lines = out.split("\n")
    for title in STEPS:
        assert any(line.startswith("ok    " + title) for line in lines), title
    assert "FAIL" not in out
    assert "ok    account e-mail: demo@example.invalid" in lines
    # The layer's reporter showed the upload and the download to their end:
    # tqdm bars on standard error where tqdm is installed, else log lines.
    shown = out + result.stderr.decode()
    for label in ("UploadPreset #1", "DownloadPreset #2"):
        assert re.search(re.escape(label) + r"\b.*100%", shown), label
    assert lines[-2:] == ["demo finished: every step succeeded", ""]
    # The store lived only for the run.
    store = [line.split(": ", 1)[1] for line in lines if line.startswith("store: ")]
    assert store and not os.path.exists(store[0])


@pytest.mark.parametrize("init_args, token, failed", [
    ([], "not-a-token", "sign-in to the cloud storage"),
    (["--quota", "1000000"], None, "upload completed"),
])
def test_the_demo_fails_on_a_failing_step(tmp_path, init_args, token, failed):
    store = make_store(tmp_path / "store", *init_args)
    result = run_demo(store, STAGE_PYTHON, access_token=token)
    assert result.returncode != 0
    lines = result.stdout.splitlines()
    assert [line for line in lines if line.startswith("FAIL")][0].startswith(
        "FAIL  " + failed)
    assert "demo finished" not in result.stdout
    assert "demo failed: " + failed in result.stderr
