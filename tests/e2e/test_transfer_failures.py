"""Transfers that do not go to plan, through the module and the real
library: cancel, retry, quota, refused paths, corrupted content, a wrong
token, and the wrapper deleted while a transfer runs."""

import subprocess
import textwrap
import threading

import pytest

from e2esupport import INIT_INFO, STAGE_PYTHON, TIMEOUT_S, Session, pattern, write

MiB = 1 << 20


def local_files(directory):
    return sorted(p.name for p in directory.iterdir())


def upload_preset(w, mid, folder, files, meta=None):
    return w.UploadPreset(mid, {"cloudpath": folder}, meta or {}, {}, files, {})


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_cancel_at_the_first_progress_event(slow_transfers, session, store, local,
                                            direction):
    w = session.w
    data = pattern(32 * MiB)
    source = write(local / "big.bin", data)
    if direction == "download":
        assert session.run(upload_preset(w, 1, "/Big", {"/Big/big.bin": source}),
                           1) == 0
    first, go = threading.Event(), threading.Event()

    def hold_first(event):
        if not first.is_set():
            first.set()
            go.wait(TIMEOUT_S)

    session.events.on_progress = hold_first
    if direction == "upload":
        code, tid = upload_preset(w, 7, "/Big", {"/Big/big.bin": source})
    else:
        code, tid = w.DownloadPreset(
            7, [("big", "/Big/big.bin", str(local / "copy.bin"), len(data))])
    assert code == 0
    assert first.wait(TIMEOUT_S), "no progress event"
    w.CancelThread(tid)
    go.set()
    assert session.events.done(tid) == ("BGUD_Done", 2, tid, 7)
    assert session.events.dones(tid) == [("BGUD_Done", 2, tid, 7)]

    assert store.temporaries() == []
    if direction == "upload":
        assert session.exists("/Big/big.bin")[0] == 0
        assert store.blobs() == []
    else:
        assert local_files(local) == ["big.bin"]  # no partial copy


@pytest.mark.parametrize("answer, code", [(True, 0), (False, 13)])
def test_retry_after_a_missing_local_file(session, local, answer, code):
    w = session.w
    late = local / "late.preset"
    data = pattern(300000, seed=9)

    def answer_retry(event):
        if answer:
            write(late, data)
        w.SetRetry(answer)

    session.events.on_retry = answer_retry
    started = upload_preset(w, 5, "/Presets/R", {"/Presets/R/late.preset": str(late)})
    assert session.run(started, 5) == code
    assert session.events.named("BGUD_Retry") == [("BGUD_Retry", 19, started[1], 5)]
    if answer:
        assert session.exists("/Presets/R/late.preset") == (1, len(data))
        back = str(local / "back.preset")
        assert session.run(w.DownloadPreset(6, [("r", "/Presets/R/late.preset",
                                                  back, len(data))]), 6) == 0
        assert (local / "back.preset").read_bytes() == data
    else:
        assert session.exists("/Presets/R/late.preset")[0] == 0


@pytest.mark.parametrize("store_args", [["--quota", "1000000"]])
def test_an_upload_past_the_quota_stores_nothing(session, store, local):
    w = session.w
    source = write(local / "f.bin", pattern(600000))
    assert session.run(upload_preset(w, 1, "/Q", {"/Q/one.bin": source}), 1) == 0
    assert w.GetAccountInfoStorage() == (0, {"TOTAL": 1000000.0,
                                             "AVAILABLE": 400000.0})
    blobs = store.blobs()

    assert session.run(upload_preset(w, 2, "/Q", {"/Q/two.bin": source}), 2) == 16
    assert session.exists("/Q/two.bin")[0] == 0
    assert store.blobs() == blobs
    assert store.temporaries() == []
    assert w.GetAccountInfoStorage() == (0, {"TOTAL": 1000000.0,
                                             "AVAILABLE": 400000.0})


ESCAPES = {
    "preset folder": lambda w, src, dst: upload_preset(w, 1, "../x", {"../x/f": src})[0],
    "uploaded file": lambda w, src, dst: upload_preset(w, 1, "/ok", {"../x": src})[0],
    "downloaded file": lambda w, src, dst: w.DownloadProject(1, [(dst, "../x")])[0],
    "deleted folder": lambda w, src, dst: w.DeleteCloudFolder("../x"),
    "checked file": lambda w, src, dst: w.CheckFileExist("/a/../../x")[0],
}


@pytest.mark.parametrize("call", sorted(ESCAPES))
def test_a_path_out_of_the_store_is_refused(session, store, local, tmp_path, call):
    source = write(local / "f.bin", b"payload")
    # ../x next to the store root: make it exist, so a delete would show.
    (tmp_path / "x").mkdir()
    write(tmp_path / "x" / "keep", b"keep")
    before = sorted(str(p) for p in tmp_path.rglob("*")
                    if store.root not in p.parents and p != store.root)

    assert ESCAPES[call](session.w, source, str(local / "dest")) == 4

    after = sorted(str(p) for p in tmp_path.rglob("*")
                   if store.root not in p.parents and p != store.root)
    assert after == before
    assert (tmp_path / "x" / "keep").read_bytes() == b"keep"
    assert store.blobs() == []
    assert session.events.named("BGUD_Done") == []


def test_corrupted_content_is_detected_on_download(session, store, local):
    w = session.w
    data = pattern(500000, seed=11)
    source = write(local / "f.bin", data)
    assert session.run(upload_preset(w, 1, "/C", {"/C/f.bin": source}), 1) == 0
    (blob,) = store.blobs()
    stored = bytearray(blob.read_bytes())
    stored[len(stored) // 2] ^= 0x01
    blob.write_bytes(bytes(stored))

    dest = write(local / "dest.bin", b"previous content")
    assert session.run(w.DownloadPreset(
        2, [("c", "/C/f.bin", dest, len(data))]), 2) == 18
    assert (local / "dest.bin").read_bytes() == b"previous content"
    assert local_files(local) == ["dest.bin", "f.bin"]


def test_a_wrong_token_is_refused(store, local, pcm):
    w = pcm.PyCloudMgrWrapper()
    try:
        assert w.InitMgr(dict(INIT_INFO)) == 0
        code, error = w.MGRAuthorization({"AccessToken": store.content_token})
        assert code == 3 and error != 0
        assert w.HXAuthorization({"RevisionAPI": "1",
                                  "HXToken": store.access_token}) == 3
        # Nothing of the store is reachable without a sign-in.
        assert w.GetTotalPageNum(0) == (3, 0)
        assert w.CheckFileExist("/x")[0] == 3
        assert w.UploadPreset(1, {"cloudpath": "/P"}, {}, {},
                              {"/P/f": write(local / "f", b"x")}, {}) == (3, 0)
        assert store.blobs() == []
    finally:
        w.Uninitialize()


def test_deleting_the_wrapper_while_a_transfer_runs(slow_transfers, store, local):
    s = Session(store)
    source = write(local / "big.bin", pattern(64 * MiB))
    first, pace = threading.Event(), threading.Event()

    def slow_progress(event):
        first.set()
        pace.wait(0.01)

    s.events.on_progress = slow_progress
    code, tid = upload_preset(s.w, 3, "/D", {"/D/big.bin": source})
    assert code == 0
    assert first.wait(TIMEOUT_S), "no progress event"

    holder = [s.w]
    s.w = None  # the holder has the last reference

    def delete():
        holder.pop()  # dropping the last reference deletes the wrapper
        s.events("deleted")

    deleter = threading.Thread(target=delete)
    deleter.start()
    deleter.join(TIMEOUT_S)
    assert not deleter.is_alive(), "deleting the wrapper hangs"
    s.events.wait_for(lambda events: ("deleted",) in events, "deletion")

    events = s.events.snapshot()
    ends = [e for e in events if e[0] == "BGUD_Done"]
    assert ends == [("BGUD_Done", 2, tid, 3)]
    # It came before the delete returned, and nothing came after.
    assert events[-1] == ("deleted",)
    assert store.temporaries() == []
    assert store.blobs() == []


def test_the_interpreter_exits_while_a_transfer_runs(slow_transfers, store, local):
    write(local / "big.bin", pattern(64 * MiB))
    script = textwrap.dedent("""
        import sys, threading
        sys.path.insert(0, %r)
        import PyCloudMgrWrapper as pcm
        w = pcm.PyCloudMgrWrapper()
        moving = threading.Event()
        w.SetPyCallback(lambda *e: moving.set())
        assert w.InitMgr(%r) == 0
        assert w.MGRAuthorization({"AccessToken": %r}) == (0, 0)
        code, tid = w.UploadPreset(1, {"cloudpath": "/X"}, {}, {},
                                   {"/X/big.bin": %r}, {})
        assert code == 0 and moving.wait(%d)
        print("exiting", flush=True)
        sys.exit(3)
        """) % (str(STAGE_PYTHON), INIT_INFO, store.access_token,
                str(local / "big.bin"), TIMEOUT_S)
    result = subprocess.run(["/usr/bin/python3", "-c", script],
                            capture_output=True, text=True, timeout=TIMEOUT_S)
    assert (result.returncode, result.stdout) == (3, "exiting\n"), result.stderr
    assert store.temporaries() == []
    assert store.blobs() == []


def test_a_path_with_an_embedded_nul_stands_for_no_other(session, store, local, pcm):
    # "/N/report\0-v2" is refused, not read as "/N/report": the start fails
    # and nothing is stored, the first file included.
    files = {"/N/report": write(local / "a", pattern(1000, 1)),
             "/N/report\0-v2": write(local / "b", pattern(2000, 2))}
    assert upload_preset(session.w, 1, "/N", files) == (1, 0)
    assert session.exists("/N/report") == (0, -1)
    # Nor does a token followed by more text sign in.
    w = pcm.PyCloudMgrWrapper()
    try:
        assert w.InitMgr(dict(INIT_INFO)) == 0
        assert w.MGRAuthorization(
            {"AccessToken": store.access_token + "\0junk"}) == (3, -1)
        assert w.GetTotalPageNum(0) == (3, 0)
    finally:
        w.Uninitialize()
