"""No token reaches a log: a whole session against the remote cloud, with
the library's debug trace (CLOUDMGR_DEBUG=1) and the module's trace log on,
wrong tokens and failing calls included. Runs with PCM_E2E_BACKEND=remote."""

import os
import subprocess
import sys
import textwrap

import pytest

import e2esupport as support

pytestmark = pytest.mark.skipif(support.BACKEND != "remote",
                                reason="the remote backend's trace")

SESSION = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import PyCloudMgrWrapper as pcm
    access, content, local = sys.argv[2], sys.argv[3], sys.argv[4]
    done = []
    w = pcm.PyCloudMgrWrapper()
    w.SetPyCallback(lambda *e: done.append(e) if e[0] == "BGUD_Done" else None)
    w.InitMgr(%r)
    w.MGRAuthorization({"AccessToken": access + "-wrong"})
    w.HXAuthorization({"RevisionAPI": "1", "HXToken": access})
    assert w.MGRAuthorization({"AccessToken": access})[0] == 0
    assert w.HXAuthorization({"RevisionAPI": "1", "HXToken": content}) == 0
    code, tid = w.UploadPreset(1, {"cloudpath": "/P"}, {}, {"hx": {"name": "n"}},
                               {"/P/f.bin": local + "/f.bin"}, {})
    import time
    deadline = time.time() + 60
    while not done and time.time() < deadline:
        time.sleep(0.05)
    w.DownloadPreset(2, [("c", "/P/f.bin", local + "/back.bin", 1000)])
    w.DownloadPreset(3, [("c", "/P/none", local + "/none.bin", 1)])
    w.CheckFileExist("/../x")
    w.GetTotalPageNum(10 ** 6)
    while len(done) < 3 and time.time() < deadline:
        time.sleep(0.05)
    print(done)
    w.Uninitialize()
""")


def test_no_token_reaches_the_trace(store, local, tmp_path):
    (local / "f.bin").write_bytes(support.pattern(1000))
    hive = tmp_path / "hklm.reg"
    hive.write_text("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
                    "\"DumpMsg\"=dword:00000001\n")
    env = dict(os.environ, **store.env, CLOUDMGR_DEBUG="1", PYCLOUDMGR_HKLM=str(hive))
    result = subprocess.run(
        [sys.executable, "-c", SESSION % (support.INIT_INFO,), str(support.STAGE_PYTHON),
         store.access_token, store.content_token, str(local)],
        env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    trace = result.stdout + result.stderr
    # Both traces are on, and the failures were traced.
    assert "[PyCloudMgrWrapper]" in trace and "[CloudMgr]" in trace
    assert "refused the sign-in" in trace
    for secret in (store.access_token, store.content_token):
        assert secret not in trace
    # Presigned URLs are credentials for their lifetime: none is traced.
    assert "X-Amz-Signature" not in trace and "X-Amz-Credential" not in trace
