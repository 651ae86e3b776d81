"""The pure-Python layer pycloudmgr over the proxy, end to end against the
real library and a fresh store: exceptions, transfers as futures
(completion, failure, cancel, retry, progress), the change feed pages,
asyncio and the progress reporters."""

import asyncio
import logging
import threading
from concurrent.futures import CancelledError

import pytest

import pycloudmgr
from e2esupport import INIT_INFO, TIMEOUT_S, PyCloudMgrWrapper, feed_pages, pattern, write
from pycloudmgr import CloudError, Code, Session

MiB = 1 << 20


@pytest.fixture
def signed_in(store):
    """A factory of signed-in sessions on the test's store; all are closed
    at teardown."""
    made = []

    def make(**options):
        s = Session(**options)
        made.append(s)
        s.init(dict(INIT_INFO))
        s.sign_in(store.access_token)
        s.sign_in_content(store.content_token)
        return s
    yield make
    for s in made:
        s.close()


def test_codes_are_the_modules_own():
    names = str(PyCloudMgrWrapper.cvar).strip("()").split(", ")
    assert {c.name: int(c) for c in Code} == {
        name: getattr(PyCloudMgrWrapper.cvar, name) for name in names}
    assert len(Code) == 20
    error = CloudError(4, "DeleteCloudFolder")
    assert (error.code, error.name, str(error)) == (
        Code.E_CLOUDMGR_INVALID_URL, "E_CLOUDMGR_INVALID_URL",
        "DeleteCloudFolder failed: E_CLOUDMGR_INVALID_URL (4)")
    # A library value outside the table stays as it is.
    outside = CloudError(-2147024809)
    assert outside.code == -2147024809 and outside.name == "0x80070057"
    assert pycloudmgr.check((0, "x")) == "x"
    with pytest.raises(CloudError) as raised:
        pycloudmgr.check((7, {}), "CheckFileExist")
    assert raised.value.code is Code.E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND


def test_failures_raise_and_the_with_block_uninitializes(store):
    with Session() as s:
        s.init(dict(INIT_INFO))
        with pytest.raises(CloudError) as raised:
            s.sign_in("not-a-token")
        assert raised.value.code is Code.E_CLOUDMGR_INVALID_ACCESSTOKEN
        assert raised.value.detail == 401
        with pytest.raises(CloudError) as raised:
            s.delete_folder("/a/../b")
        assert raised.value.code is Code.E_CLOUDMGR_INVALID_URL
        wrapper = s.wrapper
    # Uninitialize ran: the wrapper has no library instances any more.
    assert wrapper.InitMgr(dict(INIT_INFO)) == Code.E_CLOUNDMGR_UNKNOWN
    with pytest.raises(RuntimeError, match="closed"):
        s.account_email()


def test_a_round_trip_through_futures_with_progress_by_local_path(signed_in, local):
    seen = []
    s = signed_in()
    data = pattern(3 * MiB + 17)
    source = write(local / "p.preset", data)
    upload = s.upload_preset("/Presets/F", {"/Presets/F/p.preset": source},
                             meta={"Title": "F"})
    upload.add_progress_callback(lambda t: seen.append((t.path, t.sent, t.total)))
    assert upload.result(TIMEOUT_S) is Code.S_CLOUNDMGR_OK
    assert upload.thread_id != 0 and upload.code is Code.S_CLOUNDMGR_OK
    assert (upload.sent, upload.total, upload.path) == (len(data), len(data), source)
    assert s.file_info("/Presets/F/p.preset") == (True, len(data))

    back = str(local / "back.preset")
    download = s.download_preset([("p", "/Presets/F/p.preset", back, len(data))])
    assert download.result(TIMEOUT_S) is Code.S_CLOUNDMGR_OK
    assert download.path == back and download.mid != upload.mid
    assert (local / "back.preset").read_bytes() == data
    # The upload's progress went to the upload only, by its local path.
    assert seen and all(path == source for path, _, _ in seen)


def test_a_failing_transfer_raises_its_code(store, signed_in, local, tmp_path):
    s = signed_in()
    with pytest.raises(CloudError) as raised:
        s.download_setting("/no/such/file", str(local / "x")).result(TIMEOUT_S)
    assert raised.value.code is Code.E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND
    assert raised.value.operation == "DownloadSetting"


def test_cancel_before_and_after_the_start_returned(slow_transfers, signed_in, local):
    """A reporter cancels at the first progress event, which may come before
    the start call has returned the thread id."""
    class CancelAtFirst:
        def update(self, transfer):
            transfer.cancel()

        def finish(self, transfer):
            pass

    s = signed_in(progress=CancelAtFirst())
    source = write(local / "big.bin", pattern(48 * MiB))
    upload = s.upload_preset("/Big", {"/Big/big.bin": source})
    with pytest.raises(CancelledError):
        upload.result(TIMEOUT_S)
    assert upload.cancelled() and upload.cancel_requested
    assert upload.code is Code.E_CLOUDMGR_USER_CANCELED
    assert s.file_info("/Big/big.bin").exists is False
    assert upload.cancel() is False  # already over


def test_closing_the_session_cancels_running_transfers(slow_transfers, signed_in, local):
    held, go = threading.Event(), threading.Event()

    class HoldFirst:
        def update(self, transfer):
            if not held.is_set():
                held.set()
                go.wait(TIMEOUT_S)

        def finish(self, transfer):
            pass

    s = signed_in(progress=HoldFirst())
    upload = s.upload_preset("/Big", {"/Big/big.bin": write(local / "big.bin", pattern(32 * MiB))})
    assert held.wait(TIMEOUT_S)
    closer = threading.Thread(target=s.close)
    closer.start()
    go.set()
    closer.join(TIMEOUT_S)
    assert upload.cancelled()


@pytest.mark.parametrize("times, attempts, outcome", [
    (0, [1], Code.E_CLOUDMGR_BAD_READ_LOCAL_FILE),
    (2, [1, 2], Code.S_CLOUNDMGR_OK),
])
def test_the_retry_policy_answers_on_the_asking_thread(signed_in, local, times, attempts,
                                                       outcome):
    late = local / "late.preset"
    asked = []

    def policy(transfer, attempt):
        asked.append((attempt, threading.current_thread() is threading.main_thread()))
        if attempt == 2:
            write(late, b"arrived")
        return pycloudmgr.retry_up_to(times)(transfer, attempt)

    s = signed_in(retry=policy)
    upload = s.upload_preset("/Presets/R", {"/Presets/R/late.preset": str(late)})
    try:
        assert upload.result(TIMEOUT_S) is outcome
    except CloudError as e:
        assert e.code is outcome
    assert asked == [(a, False) for a in attempts]
    assert upload.retries == len(attempts)


def test_the_change_feed_is_read_page_by_page(signed_in, local):
    s = signed_in()
    subfolders = ["/Projects/P/s%03d" % i for i in range(120)]
    files = {write(local / "f.bin", b"x" * 10): "/Projects/P/f.bin"}
    s.upload_project("/Projects/P", files, subfolders=subfolders).result(TIMEOUT_S)
    feed = s.changes()
    pages = list(feed)
    assert feed.pages == len(pages) == 2 and len(pages[0]) == 100
    entries = [tuple(c) for page in pages for c in page]
    expected = feed_pages(s.wrapper)
    assert entries == [(c, a, m, bool(b), t, n) for c, a, m, b, t, n in
                       (expected[k] for k in sorted(expected))]
    assert feed.last_stamp == max(c.stamp for c in pages[-1])
    assert list(s.changes(after=feed.last_stamp)) == []


def test_asyncio_awaits_transfers_and_runs_calls_off_the_loop(store, local):
    from pycloudmgr.aio import AsyncSession

    source = write(local / "a.preset", pattern(MiB))

    async def main():
        async with AsyncSession() as s:
            await s.init(dict(INIT_INFO))
            await s.sign_in(store.access_token)
            code = await s.upload_preset("/Presets/A", {"/Presets/A/a.preset": source})
            info = await s.file_info("/Presets/A/a.preset")
            pages = [page async for page in s.pages(s.changes())]
            with pytest.raises(CloudError):
                await s.sign_in("wrong")
            return code, info, pages

    code, info, pages = asyncio.run(main())
    assert code is Code.S_CLOUNDMGR_OK and info == (True, MiB)
    assert [c.path for c in pages[0]] == ["/Presets", "/Presets/A", "/Presets/A/a.preset"]


def test_log_progress_reports_steps_and_the_end(signed_in, local, caplog):
    caplog.set_level(logging.INFO, logger="pycloudmgr.progress")
    s = signed_in(progress=pycloudmgr.LogProgress(step=0.5))
    s.upload_preset("/Presets/L", {"/Presets/L/l.bin": write(local / "l.bin", pattern(4 * MiB))}
                    ).result(TIMEOUT_S)
    lines = [r.getMessage() for r in caplog.records if r.name == "pycloudmgr.progress"]
    assert lines[-1] == "UploadPreset #1: ended with S_CLOUNDMGR_OK"
    assert "UploadPreset #1: 4.0 of 4.0 MiB (100%), 0 s left" in lines
    assert 2 <= len(lines) <= 4  # one line per half, not one per event


def test_tqdm_progress_draws_a_bar_per_transfer(signed_in, local, capsys):
    pytest.importorskip("tqdm")
    s = signed_in(progress=pycloudmgr.TqdmProgress(ascii=True))
    s.upload_preset("/Presets/Q", {"/Presets/Q/q.bin": write(local / "q.bin", pattern(2 * MiB))}
                    ).result(TIMEOUT_S)
    err = capsys.readouterr().err
    assert "UploadPreset #1" in err and "100%" in err and "2.00M/2.00M" in err
