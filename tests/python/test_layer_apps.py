"""The Python layer's queue, retries and batch figures driven by the
recording fake library: scripted progress and retry questions show which
file the policy is told of, the journal shows which transfers reached the
library and when."""

import gc
import sys
import threading
from pathlib import Path

import pytest

from conftest import STAGE_PYTHON


@pytest.fixture
def layer(mod, fake):
    """pycloudmgr over the session layout's proxy (and so over the fake)."""
    sys.path.insert(0, str(STAGE_PYTHON))
    try:
        import pycloudmgr
        yield pycloudmgr
    finally:
        sys.path.remove(str(STAGE_PYTHON))
        # The test's sessions (and their wrappers) go now, not in a later
        # test's log.
        gc.collect()


def sized(path, size):
    Path(path).write_bytes(b"x" * size)
    return str(path)


def progress(path, sent, total):
    return ["progress64", path, 0, 0, 0, sent, total, 0, 1000]


@pytest.mark.parametrize("events, told", [
    # The first file's bytes are all done: the question is about the second.
    ([progress("A", 100, 150), ["check_retry", "ignored"],
      progress("B", 120, 150), ["check_retry", "ignored"]], [("B", 1), ("B", 2)]),
    # Part of the first file: the question is about the first.
    ([progress("A", 40, 150), ["check_retry", None], ["check_retry", None],
      progress("A", 100, 150), progress("B", 110, 150), ["check_retry", None]],
     [("A", 1), ("A", 2), ("B", 1)]),
    # No progress yet: the first file.
    ([["check_retry", None]], [("A", 1)]),
])
def test_the_policy_is_told_the_file_from_the_progress_before_the_question(
        layer, fake, tmp_path, events, told):
    paths = {"A": sized(tmp_path / "a", 100), "B": sized(tmp_path / "b", 50)}

    def real(event):
        return [paths.get(v, v) if isinstance(v, str) and i else v for i, v in enumerate(event)]
    fake.result("UploadFolderFile", {"transfer": [real(e) for e in events] + [["complete", 0]]})
    asked = []
    s = layer.Session(retry=lambda t, attempt: asked.append((t.path, attempt)) or True)
    try:
        upload = s.upload_preset("/P", {paths["A"]: "/P/a", paths["B"]: "/P/b"})
        assert upload.result(10) is layer.Code.S_CLOUNDMGR_OK
    finally:
        s.close()
    names = {v: k for k, v in paths.items()}
    assert [(names[p], n) for p, n in asked] == told
    answers = [e["answer"] for e in fake.calls("sink.CheckRetry")]
    assert answers == [True] * len(told)


def test_the_session_queue_keeps_a_cancelled_transfer_from_the_library(layer, fake, tmp_path):
    fake.result("UploadFolderFile", [
        {"transfer": [["signal", "first"], ["wait_signal", "go"], ["complete", 0]]},
        {"transfer": [["complete", 0]]}])
    source = sized(tmp_path / "f", 10)
    s = layer.Session(max_concurrency=1)
    try:
        first = s.upload_preset("/P", {source: "/P/1"})
        second = s.upload_preset("/P", {source: "/P/2"})
        third = s.upload_preset("/P", {source: "/P/3"})
        assert fake.wait_signal("first", 10)
        assert second.cancel() and second.cancelled() and not first.done()
        assert len(fake.calls("UploadFolderFile")) == 1
        fake.signal("go")
        assert third.result(10) is layer.Code.S_CLOUNDMGR_OK and first.done()
    finally:
        s.close()
    # The third reached the library only once the first had ended (one
    # call before "go", above); the cancelled one never did. The journal
    # may put the third's start before the first's completion entry, which
    # it writes when the completion call returns.
    ops = [e["op"] for e in fake.journal()
           if e["op"] in ("UploadFolderFile", "sink.OnBackgroundUploadComplete")]
    assert sorted(ops) == ["UploadFolderFile", "UploadFolderFile",
                           "sink.OnBackgroundUploadComplete", "sink.OnBackgroundUploadComplete"]
    assert second.thread_id == 0


def test_a_queued_start_that_fails_ends_its_transfer_with_the_code(layer, fake, tmp_path):
    fake.result("UploadFolderFile", [
        {"transfer": [["wait_signal", "go"], ["complete", 0]]},
        {"hr": "0x80040316"}])
    source = sized(tmp_path / "f", 10)
    s = layer.Session(max_concurrency=1)
    try:
        first = s.upload_preset("/P", {source: "/P/1"})
        second = s.upload_preset("/P", {source: "/P/2"})
        fake.signal("go")
        with pytest.raises(layer.CloudError) as raised:
            second.result(10)
        assert raised.value.code is layer.Code.E_CLOUDMGR_BAD_WRITE_SERVER_FILE
        assert first.result(10) is layer.Code.S_CLOUNDMGR_OK
    finally:
        s.close()


@pytest.mark.parametrize("attempt, base, cap, delay", [
    (1, 0.5, 30, 0.5), (2, 0.5, 30, 1.0), (4, 0.5, 30, 4.0), (9, 0.5, 30, 30.0),
    (10 ** 6, 0.5, 30, 30.0), (0, 0.5, 30, 0.0), (3, 0, 30, 0.0),
])
def test_backoff_doubles_up_to_its_cap(attempt, base, cap, delay):
    sys.path.insert(0, str(STAGE_PYTHON))
    from pycloudmgr.retry import backoff_delay
    assert backoff_delay(attempt, base, cap) == delay


def test_batch_figures_smooth_the_rate_and_give_the_time_left(layer, fake, tmp_path):
    now = [0.0]
    batch = layer.BatchProgress(clock=lambda: now[0], half_life=1.0, interval=0)
    source = sized(tmp_path / "f", 1000)
    done = threading.Event()
    fake.result("UploadFolderFile", {"transfer": [["wait_signal", "go"], ["complete", 0]]})
    s = layer.Session()
    try:
        a = batch.add(s.upload_preset("/P", {source: "/P/a", sized(tmp_path / "g", 1000): "/P/b"}))
        assert batch.figures()[:7] == (0, 2, 0, 0, 0, 2000, None)
        # Progress as the library would report it, a second apart.
        for t, sent, path in ((1.0, 500, source), (2.0, 1500, source)):
            now[0] = t
            a._progress(sent, 2000, 0, 0, path)
        figures = batch.figures()
        # 500 B/s, then 1000 B/s weighted by half: 750 B/s, 500 B left.
        assert figures.rate == 750.0 and figures.eta == pytest.approx(500 / 750.0)
        a.add_done_callback(lambda _: done.set())
        fake.signal("go")
        assert done.wait(10) and batch.wait(10)
        assert batch.figures()[:7] == (2, 2, 0, 0, 2000, 2000, batch.figures().rate)
        assert batch.figures().eta == 0.0
    finally:
        s.close()


@pytest.mark.parametrize("ends, concurrency, outcome, starts", [
    # The service went away (9) once: started again, then stored.
    (["0x80040310", 0], None, "ok", 2),
    (["0x80040310", 0], 1, "ok", 2),
    # Still away after the attempts: the last code.
    (["0x80040310"] * 4, None, 9, 3),
    # A refused path is no failure that passes: no second start.
    (["0x80040303"], None, 4, 1),
])
def test_a_transfer_that_ended_with_a_passing_failure_starts_again(
        layer, fake, tmp_path, ends, concurrency, outcome, starts):
    fake.result("UploadFolderFile", [{"transfer": [["complete", hr]]} for hr in ends])
    s = layer.Session(max_concurrency=concurrency,
                      retry=layer.retry_with_backoff(2, base=0.01, cap=0.02))
    try:
        upload = s.upload_preset("/P", {sized(tmp_path / "a", 10): "/P/a"})
        if outcome == "ok":
            assert upload.result(10) is layer.Code.S_CLOUNDMGR_OK
        else:
            with pytest.raises(layer.CloudError) as raised:
                upload.result(10)
            assert raised.value.code == outcome
    finally:
        s.close()
    assert len(fake.calls("UploadFolderFile")) == starts


def test_a_transfer_waiting_to_start_again_is_cancelled_at_once(layer, fake, tmp_path):
    fake.result("UploadFolderFile", {"transfer": [["complete", "0x80040310"]]})
    s = layer.Session(retry=layer.retry_with_backoff(3, base=600, cap=600))
    try:
        upload = s.upload_preset("/P", {sized(tmp_path / "a", 10): "/P/a"})
        assert fake.wait_idle(10)  # its end was handled: it waits to start again
        assert upload.thread_id == 0 and not upload.done() and not upload.running()
        assert upload.cancel() and upload.cancelled()
    finally:
        s.close()
    assert len(fake.calls("UploadFolderFile")) == 1


def test_batch_progress_logs_when_tqdm_is_missing(layer, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    with pytest.raises(ImportError):
        layer.TqdmBatchProgress()
    batch = layer.batch_progress(desc="album", interval=0)
    assert isinstance(batch, layer.LogBatchProgress)
    with caplog.at_level("INFO", logger="pycloudmgr.progress"):
        batch.close()
    assert [r.getMessage() for r in caplog.records] == ["album: 0/0 files, 0.0/0.0 MiB"]
