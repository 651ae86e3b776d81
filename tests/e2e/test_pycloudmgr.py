"""The pure-Python layer pycloudmgr over the proxy, end to end against the
real library and a fresh store: exceptions, transfers as futures
(completion, failure, cancel, retry, progress), the change feed pages,
asyncio and the progress reporters."""

import asyncio
import concurrent.futures
import logging
import os
import pickle
import subprocess
import sys
import threading
import types
from concurrent.futures import CancelledError

import pytest

import pycloudmgr
from e2esupport import (BUILD, INIT_INFO, REPO, TIMEOUT_S, PyCloudMgrWrapper, feed_pages,
                        pattern, write)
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
    error = CloudError(4, "DeleteCloudFolder", cloud_path="/a/../b")
    assert (error.code, error.name, str(error)) == (
        Code.E_CLOUDMGR_INVALID_URL, "E_CLOUDMGR_INVALID_URL",
        "DeleteCloudFolder (cloud /a/../b) failed: E_CLOUDMGR_INVALID_URL (4): the cloud "
        "path was refused; cloud paths are absolute, without empty, '.' or '..' parts")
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
    upload = s.upload_preset("/Presets/F", {source: "/Presets/F/p.preset"},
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
    upload = s.upload_preset("/Big", {source: "/Big/big.bin"})
    with pytest.raises(CancelledError):
        upload.result(TIMEOUT_S)
    assert upload.cancelled() and upload.cancel_requested()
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
    upload = s.upload_preset("/Big", {write(local / "big.bin", pattern(32 * MiB)): "/Big/big.bin"})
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
    upload = s.upload_preset("/Presets/R", {str(late): "/Presets/R/late.preset"})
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
            code = await s.upload_preset("/Presets/A", {source: "/Presets/A/a.preset"})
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
    s.upload_preset("/Presets/L", {write(local / "l.bin", pattern(4 * MiB)): "/Presets/L/l.bin"}
                    ).result(TIMEOUT_S)
    lines = [r.getMessage() for r in caplog.records if r.name == "pycloudmgr.progress"]
    assert lines[-1] == "UploadPreset #1: ended with S_CLOUNDMGR_OK"
    assert "UploadPreset #1: 4.0 of 4.0 MiB (100%), 0 s left" in lines
    assert 2 <= len(lines) <= 4  # one line per half, not one per event


def test_tqdm_progress_draws_a_bar_per_transfer(signed_in, local, capsys):
    pytest.importorskip("tqdm")
    s = signed_in(progress=pycloudmgr.TqdmProgress(ascii=True))
    s.upload_preset("/Presets/Q", {write(local / "q.bin", pattern(2 * MiB)): "/Presets/Q/q.bin"}
                    ).result(TIMEOUT_S)
    err = capsys.readouterr().err
    assert "UploadPreset #1" in err and "100%" in err and "2.00M/2.00M" in err


# --- errors that explain --------------------------------------------------------

@pytest.mark.parametrize("store_args", [["--quota", "1000000"]])
def test_errors_name_the_operation_its_paths_the_code_and_its_kind(store, signed_in, local):
    s = signed_in()
    cases = []

    def failing(action):
        with pytest.raises(CloudError) as raised:
            action()
        cases.append(raised.value)
        return raised.value

    e = failing(lambda: s.sign_in("not-a-token"))
    assert type(e) is pycloudmgr.NotSignedInError and e.detail == 401
    assert "MGRAuthorization failed: E_CLOUDMGR_INVALID_ACCESSTOKEN (3), server code 401" in str(e)
    s.sign_in(store.access_token)

    e = failing(lambda: list(s.changes(after=10 ** 6)))
    assert type(e) is pycloudmgr.RevisionAheadError and isinstance(e, pycloudmgr.ConflictError)
    assert (e.detail, e.operation) == (409, "GetTotalPageNum")
    assert "server code 409 (conflict): the revision asked for is after the store's latest" in str(e)
    e = failing(lambda: s.changes(after=10 ** 6).page(1))
    assert type(e) is pycloudmgr.RevisionAheadError and e.detail == 409

    missing = str(local / "missing")
    e = failing(lambda: s.download_setting("/no/such/file", missing).result(TIMEOUT_S))
    assert type(e) is pycloudmgr.NotFoundError
    assert (e.cloud_path, e.local_path) == ("/no/such/file", missing)
    assert str(e).startswith("DownloadSetting (cloud /no/such/file, local %s) failed: "
                             "E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND (7): the cloud file "
                             "or folder does not exist" % missing)

    e = failing(lambda: s.upload_preset("/P", {missing: "/P/m.preset"}).result(TIMEOUT_S))
    assert type(e) is pycloudmgr.LocalFileError and e.local_path == missing
    assert "could not be read" in str(e)

    # Over the quota: code 16 covers a store that cannot be written too; the
    # session tells them apart with storage().
    big = write(local / "big.bin", pattern(2 * MiB))
    e = failing(lambda: s.upload_preset("/Q", {big: "/Q/big.bin"}).result(TIMEOUT_S))
    assert type(e) is pycloudmgr.OverQuotaError and e.code is Code.E_CLOUDMGR_BAD_WRITE_SERVER_FILE
    available = s.storage().available
    assert str(e).endswith("the account's quota would be exceeded: %d bytes are available, "
                           "the upload's files have %d" % (available, 2 * MiB))
    # Where the call gives nothing more, a 16 is the general class.
    general = CloudError(16, "CopyFolderFiles")
    assert type(general) is CloudError
    assert "quota would be exceeded, or the store cannot be written" in str(general)

    for error in cases:  # each kind survives pickling with all it says
        back = pickle.loads(pickle.dumps(error))
        assert (type(back), str(back), back.detail, back.local_path) == (
            type(error), str(error), error.detail, error.local_path)
        assert isinstance(back, CloudError)


# --- queued and running transfers -------------------------------------------------

def test_a_queued_transfer_is_cancelled_at_once_and_a_running_one_when_it_stops(
        slow_transfers, monkeypatch, signed_in, local):
    monkeypatch.setenv("CLOUDMGR_MAX_TRANSFERS", "1")
    ends, transfers = [], {}
    s = signed_in(on_event=lambda event, *values: event == "BGUD_Done" and ends.append(
        (values[1], transfers["first"].done())))
    began = threading.Event()
    first = transfers["first"] = s.upload_preset(
        "/A", {write(local / "a.bin", pattern(32 * MiB)): "/A/a.bin"})
    first.add_progress_callback(lambda t: began.set())
    second = s.upload_preset("/B", {write(local / "b.bin", pattern(MiB)): "/B/b.bin"})
    assert began.wait(TIMEOUT_S)
    assert first.running() and not first.queued() and first.total == 32 * MiB
    assert second.queued() and not second.running()
    assert "queued" in repr(second)

    assert second.cancel() is True
    assert second.cancelled() and second.done() and second.cancel_requested()
    with pytest.raises(CancelledError):
        second.result(0)
    # The library ends it at once, long before the one ahead of it.
    for _ in range(TIMEOUT_S * 100):
        if second.thread_id in [tid for tid, _ in ends]:
            break
        threading.Event().wait(0.01)
    assert (second.thread_id, False) in ends

    assert first.cancel() is False  # running: asked to stop
    assert first.cancel_requested() and not first.cancelled()
    concurrent.futures.wait([first], TIMEOUT_S)
    assert first.cancelled() and first.code is Code.E_CLOUDMGR_USER_CANCELED
    assert s.file_info("/A/a.bin").exists is False and s.file_info("/B/b.bin").exists is False


def test_a_task_of_a_transfer_cancelled_before_it_ran_cancels_the_transfer(
        slow_transfers, store, local):
    from pycloudmgr.aio import AsyncSession

    source = write(local / "t.bin", pattern(32 * MiB))

    async def main():
        async with AsyncSession() as s:
            await s.init(dict(INIT_INFO))
            await s.sign_in(store.access_token)
            transfer = s.upload_preset("/T", {source: "/T/t.bin"})
            task = asyncio.ensure_future(transfer)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await asyncio.get_running_loop().run_in_executor(
                None, concurrent.futures.wait, [transfer], TIMEOUT_S)
            return transfer, await s.file_info("/T/t.bin")

    transfer, info = asyncio.run(main())
    assert transfer.cancelled() and info.exists is False


# --- shapes ---------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["upload_preset", "upload_project"])
def test_files_are_given_by_local_path_and_the_other_way_warns(signed_in, local, method,
                                                                recwarn):
    s = signed_in()
    source = write(local / "m.bin", b"mapped")
    getattr(s, method)("/M", {source: "/M/new.bin"}).result(TIMEOUT_S)
    assert not [w for w in recwarn if w.category is DeprecationWarning]
    with pytest.warns(DeprecationWarning, match="give them as {local path: cloud path}"):
        old = getattr(s, method)("/M", {"/M/old.bin": source})
    assert old.result(TIMEOUT_S) is Code.S_CLOUNDMGR_OK and old.local_paths == (source,)
    assert s.file_info("/M/new.bin") == (True, 6) and s.file_info("/M/old.bin") == (True, 6)


def test_links_storage_figures_and_the_runtime_types(signed_in):
    s = signed_in()
    with pytest.raises(CloudError) as raised:  # the store has no such link set
        s.link("uploaded-preset")
    assert raised.value.operation == "GetCloudUploadedPresetURL"
    for kind, message in [("privacy", "no getter for the privacy link"),
                          ("nonsense", "unknown link 'nonsense'")]:
        with pytest.raises(ValueError, match=message):
            s.link(kind)
    storage = s.storage()
    assert type(storage.total) is int and type(storage.available) is int
    assert 0 < storage.available <= storage.total

    from pycloudmgr.types import InitInfo, MediaUpload
    assert InitInfo.__required_keys__ == frozenset(INIT_INFO) - {"UUID"}
    assert "thumbfilelocalpath" in MediaUpload.__optional_keys__


def test_tqdm_progress_takes_a_description(signed_in, local, monkeypatch):
    bars = []

    class Bar:
        def __init__(self, total, desc, **options):
            self.total, self.desc, self.options, self.n = total, desc, options, 0
            bars.append(self)

        def update(self, n):
            self.n += n

        def close(self):
            self.closed = True

    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=Bar))
    s = signed_in(progress=pycloudmgr.TqdmProgress(desc="album", ascii=True))
    source = write(local / "q.bin", pattern(2 * MiB))
    s.upload_preset("/Presets/Q", {source: "/Presets/Q/q.bin"}).result(TIMEOUT_S)
    (bar,) = bars
    assert (bar.desc, bar.total, bar.n, bar.closed) == ("album: UploadPreset #1", 2 * MiB,
                                                        2 * MiB, True)
    assert bar.options["ascii"] is True


def test_the_readme_async_feed_and_the_layer_type_check_strictly(tmp_path):
    checked = tmp_path / "uses.py"
    checked.write_text(
        "import asyncio\n"
        "from typing import List\n"
        "from pycloudmgr import Change, Transfer\n"
        "from pycloudmgr.aio import AsyncSession\n"
        "from pycloudmgr.types import InitInfo\n"
        "\n"
        "async def main(a: AsyncSession, info: InitInfo) -> List[Change]:\n"
        "    await a.init(info)\n"
        "    changes: List[Change] = []\n"
        "    async for page in a.pages(a.changes(after=0)):\n"
        "        changes.extend(page)\n"
        "    t: Transfer = a.upload_preset('/P', {'p.preset': '/P/p.preset'})\n"
        "    task: 'asyncio.Task[object]' = asyncio.ensure_future(t)\n"
        "    total: int = (await a.storage()).total\n"
        "    return changes\n")
    env = dict(os.environ, MYPYPATH="%s:%s" % (REPO / "python" / "stubs", BUILD / "stage" / "Python"),
               MYPY_CACHE_DIR=str(tmp_path / "cache"))
    mypy = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           str(checked)], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert mypy.returncode == 0, mypy.stdout + mypy.stderr
