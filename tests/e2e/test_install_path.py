"""The staged tree installed under a directory whose name is not UTF-8: the
module finds and loads its cloud library beside it all the same."""

import os
import shutil
import subprocess

from e2esupport import INIT_INFO, STAGE

PYTHON = "/usr/bin/python3"
RUN_TIMEOUT_S = 120

SESSION = """
import sys
sys.path.insert(0, sys.argv[1])
import PyCloudMgrWrapper as pcm
w = pcm.PyCloudMgrWrapper()
print(w.InitMgr(%r), w.MGRAuthorization({"AccessToken": sys.argv[2]}))
w.Uninitialize()
""" % (INIT_INFO,)


def test_module_under_a_latin1_directory_loads_its_library(tmp_path, store):
    # os.fsdecode keeps the byte E9 as an escape, so the copy really lands in
    # a directory named with it.
    install = tmp_path / os.fsdecode(b"Programme-d\xe9mo")
    for part in ("Python", os.path.join("Kernel", "Misc")):
        shutil.copytree(STAGE / part, install / part)
    assert os.fsencode(install).endswith(b"d\xe9mo")

    result = subprocess.run(
        [PYTHON, "-c", SESSION, str(install / "Python"), store.access_token],
        capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == "0 (0, 0)"
