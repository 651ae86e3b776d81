"""What applications used to write themselves, end to end against the real
library (local, or remote under PCM_E2E_BACKEND=remote): the session's own
queue (max_concurrency), retries told the failing file, the store chosen in
code, the batch progress of many transfers and CloudIndex, with another
desktop's changes arriving from another process."""

import logging
import os
import sqlite3
import subprocess
import textwrap
import threading
import time
from concurrent.futures import CancelledError

import pytest

import pycloudmgr
import pycloudmgr.store
from e2esupport import (BACKEND, INIT_INFO, PYTHON, STAGE_PYTHON, TIMEOUT_S, make_store,
                        pattern, write)
from pycloudmgr import CloudError, CloudIndex, Code, Session

MiB = 1 << 20


@pytest.fixture
def fresh_choice(monkeypatch):
    """A process that has chosen no store yet; the settings a choice sets
    are put back afterwards."""
    monkeypatch.setattr(pycloudmgr.store, "_chosen", None)
    for name in ("CLOUDMGR_ROOT", "CLOUDMGR_CATALOG", "CLOUDMGR_STORE"):
        monkeypatch.setenv(name, os.environ.get(name, ""))
        if not os.environ[name]:
            monkeypatch.delenv(name)


from test_pycloudmgr import signed_in  # noqa: E402,F401  (a fixture)


def wait_until(predicate, what):
    deadline = time.monotonic() + TIMEOUT_S
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.01)


# --- the session's queue -------------------------------------------------------

def test_max_concurrency_queues_in_the_session_and_cancels_a_queued_one_at_once(
        slow_transfers, signed_in, local):
    s = signed_in(max_concurrency=1)
    seen_at_once = []
    uploads = []
    for n in range(3):
        source = write(local / ("f%d.bin" % n), pattern(8 * MiB, seed=n))
        uploads.append(s.upload_preset("/Q", {source: "/Q/f%d.bin" % n}))
    first, second, third = uploads
    wait_until(lambda: first.sent > 0, "the first upload's progress")
    # The others wait in the session: no library thread yet, not running.
    assert [t.thread_id != 0 for t in uploads] == [True, False, False]
    assert [t.running() for t in uploads] == [True, False, False]
    assert third.cancel() is True
    assert third.cancelled() and third.done()  # at once, not when the first ends
    assert not first.done()
    for t in (first, second):
        t.add_done_callback(lambda t: seen_at_once.append(
            sum(1 for u in (first, second) if u.running())))
    assert first.result(TIMEOUT_S) is second.result(TIMEOUT_S) is Code.S_CLOUNDMGR_OK
    with pytest.raises(CancelledError):
        third.result(0)
    assert second.thread_id not in (0, first.thread_id)
    assert seen_at_once == [0, 0]
    assert [s.file_info("/Q/f%d.bin" % n).exists for n in range(3)] == [True, True, False]


def test_closing_the_session_cancels_its_queued_transfers(slow_transfers, signed_in, local):
    s = signed_in(max_concurrency=1)
    source = write(local / "f.bin", pattern(16 * MiB))
    running = s.upload_preset("/C", {source: "/C/a.bin"})
    queued = s.upload_preset("/C", {source: "/C/b.bin"})
    wait_until(lambda: running.sent > 0, "progress")
    s.close()
    assert running.cancelled() and queued.cancelled() and queued.thread_id == 0


@pytest.mark.parametrize("value", [0, -1, 1.5, True, "2"])
def test_max_concurrency_must_be_a_positive_whole_number(value):
    with pytest.raises(ValueError, match="max_concurrency"):
        Session(max_concurrency=value)


# --- retries told the file --------------------------------------------------------

def test_the_policy_is_told_the_failing_file_and_counts_attempts_per_file(signed_in, local):
    """Three files; the second and the third arrive only at their second
    question: each question names its own file, counted from 1."""
    first = write(local / "a.bin", pattern(3 * MiB))
    late = [local / "b.bin", local / "c.bin"]
    asked = []

    def policy(transfer, attempt):
        asked.append((transfer.path, attempt))
        if attempt == 2:
            write(transfer.path, b"arrived " + os.path.basename(transfer.path).encode())
        return True

    s = signed_in(retry=policy)
    upload = s.upload_preset("/R", {first: "/R/a.bin", str(late[0]): "/R/b.bin",
                                    str(late[1]): "/R/c.bin"})
    assert upload.result(TIMEOUT_S) is Code.S_CLOUNDMGR_OK
    assert asked == [(str(late[0]), 1), (str(late[0]), 2), (str(late[1]), 1),
                     (str(late[1]), 2)]
    assert upload.retries == 4
    assert s.file_info("/R/c.bin") == (True, len(b"arrived c.bin"))


def test_retry_with_backoff_waits_and_retries_only_what_may_pass(signed_in, local):
    late = local / "late.bin"
    waited = []

    def worth(transfer):
        waited.append((transfer.path, time.monotonic()))
        if len(waited) == 2:
            write(late, b"now here")
        return pycloudmgr.retry.worth_retrying(transfer) or len(waited) < 3

    s = signed_in(retry=pycloudmgr.retry_with_backoff(3, base=0.2, cap=0.3, worth=worth))
    upload = s.upload_preset("/B", {str(late): "/B/late.bin"})
    assert upload.result(TIMEOUT_S) is Code.S_CLOUNDMGR_OK
    assert [p for p, _ in waited] == [str(late)] * 2
    # The second question came after the first answer's wait (0.2 s).
    assert waited[1][1] - waited[0][1] >= 0.2

    # A file that is not there is not worth a retry: one question, no wait.
    missing = str(local / "missing.bin")
    failed = s.upload_preset("/B", {missing: "/B/missing.bin"})
    with pytest.raises(CloudError) as raised:
        failed.result(TIMEOUT_S)
    assert raised.value.code is Code.E_CLOUDMGR_BAD_READ_LOCAL_FILE
    assert failed.retries == 1 and failed.path == missing


def test_a_backoff_wait_ends_when_the_session_closes(signed_in, local):
    asked = threading.Event()

    def worth(transfer):
        asked.set()
        return True

    s = signed_in(retry=pycloudmgr.retry_with_backoff(3, base=600, cap=600, worth=worth))
    upload = s.upload_preset("/W", {str(local / "never.bin"): "/W/x.bin"})
    assert asked.wait(TIMEOUT_S)
    begun = time.monotonic()
    s.close()
    assert time.monotonic() - begun < 60  # not the 600 s of the wait
    assert upload.done() and upload.retries == 1


def test_a_download_retry_names_its_destination(signed_in, local):
    s = signed_in()
    data = pattern(MiB)
    s.upload_preset("/D", {write(local / "a.bin", data): "/D/a.bin",
                           write(local / "b.bin", data): "/D/b.bin"}).result(TIMEOUT_S)
    asked = []

    def policy(transfer, attempt):
        asked.append((transfer.path, attempt))
        (local / "later").mkdir(exist_ok=True)
        return True

    s.retry = policy
    first, second = str(local / "a.back"), str(local / "later" / "b.back")
    download = s.download_project([(first, "/D/a.bin"), (second, "/D/b.bin")])
    assert download.result(TIMEOUT_S) is Code.S_CLOUNDMGR_OK
    assert asked == [(second, 1)]


# --- the store chosen in code --------------------------------------------------------

def test_the_store_is_chosen_in_code_once_per_process(fresh_choice, tmp_path, local,
                                                      monkeypatch):
    store = make_store(tmp_path / "chosen")
    # The environment names another store: the choice in code wins.
    monkeypatch.setenv("CLOUDMGR_ROOT", str(tmp_path / "elsewhere"))
    if store.remote is not None:
        choice = {"catalog": store.env["CLOUDMGR_CATALOG"], "store": str(store.remote.store_id)}
        monkeypatch.setenv("CLOUDMGR_CATALOG", "host=127.0.0.1 port=1 user=nobody")
        for name, value in store.env.items():
            if name != "CLOUDMGR_CATALOG":
                monkeypatch.setenv(name, value)
    else:
        choice = {"root": store.root}
    with Session(**choice) as s:
        s.init(dict(INIT_INFO))
        s.sign_in(store.access_token)
        s.upload_preset("/S", {write(local / "a.bin", b"a"): "/S/a.bin"}).result(TIMEOUT_S)
        # The same choice again is fine; another one is refused, clearly.
        Session(**choice).close()
        with pytest.raises(ValueError, match="one store"):
            Session(root=tmp_path / "other")
        assert pycloudmgr.store.chosen_store()[0] == next(iter(choice))
    with pytest.raises(ValueError, match="not both"):
        Session(root=tmp_path, catalog="host=x")


@pytest.mark.skipif(BACKEND == "remote", reason="a local root")
def test_a_local_root_turns_off_a_catalog_of_the_configuration_file(
        fresh_choice, tmp_path, local, monkeypatch):
    store = make_store(tmp_path / "chosen")
    config = tmp_path / "config"
    (config / "CloudMgr").mkdir(parents=True)
    (config / "CloudMgr" / "cloudmgr.conf").write_text(
        "CLOUDMGR_CATALOG=host=127.0.0.1 port=1 user=nobody\n")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    with Session(root=str(store.root)) as s:
        s.init(dict(INIT_INFO))
        s.sign_in(store.access_token)
        assert s.account_email() == "e2e@example.invalid"


# --- batch progress -------------------------------------------------------------------

def test_batch_progress_follows_many_transfers_to_the_end(signed_in, local, caplog):
    s = signed_in(max_concurrency=3)
    caplog.set_level(logging.INFO, logger="pycloudmgr.progress")
    batch = pycloudmgr.LogBatchProgress(desc="album", interval=0)
    sizes = [(n + 1) * 100_000 for n in range(12)]
    for n, size in enumerate(sizes):
        files = {write(local / ("p%02d.jpg" % n), pattern(size, n)): "/Album/p%02d.jpg" % n}
        if n % 4 == 0:  # some transfers hold two files
            files[write(local / ("q%02d.jpg" % n), pattern(size, n))] = "/Album/q%02d.jpg" % n
        batch.add(s.upload_preset("/Album", files))
    missing = batch.add(s.upload_preset("/Album", {str(local / "gone"): "/Album/gone.jpg"}))
    assert batch.wait(TIMEOUT_S)
    batch.close()
    with pytest.raises(CloudError):
        missing.result(0)
    figures = batch.figures()
    total = sum(sizes) + sum(sizes[::4])
    assert figures[:6] == (15, 16, 1, 0, total, total)
    assert figures.eta == 0.0
    lines = [r.getMessage() for r in caplog.records if r.name == "pycloudmgr.progress"]
    assert lines[-1].startswith("album: 15/16 files, ") and "1 failed" in lines[-1]
    done = [int(line.split(": ")[1].split("/")[0]) for line in lines]
    assert done == sorted(done)  # files done never go back


def test_the_tqdm_batch_bar_ends_full(signed_in, local, tmp_path):
    pytest.importorskip("tqdm")
    out = open(tmp_path / "bar.txt", "w+")
    s = signed_in()
    with pycloudmgr.TqdmBatchProgress(desc="album", file=out, ascii=True, ncols=200) as batch:
        for n in range(3):
            batch.add(s.upload_preset("/T", {write(local / str(n), pattern(MiB)): "/T/%d.jpg" % n}))
        assert batch.wait(TIMEOUT_S)
    out.seek(0)
    last = [line for line in out.read().replace("\r", "\n").split("\n") if line][-1]
    assert last.startswith("album: 100%") and "3/3 files" in last and "3.00M/3.00M" in last


# --- CloudIndex ------------------------------------------------------------------------

OTHER_DESKTOP = textwrap.dedent("""\
    import sys
    sys.path[:0] = [{python!r}, {stage!r}]
    import pycloudmgr
    with pycloudmgr.Session() as s:
        s.init({info!r})
        s.sign_in({token!r})
        s.upload_preset("/Album", {{{source!r}: "/Album/other.jpg"}},
                        meta={{"By": "other desktop"}}).result(60)
        s.delete_file("/Album/a.jpg")
    print("other desktop done")
    """)


def test_cloud_index_lists_what_the_cloud_holds_and_follows_other_desktops(
        store, signed_in, local, tmp_path):
    s = signed_in()
    for name in ("a", "b"):
        s.upload_preset("/Album", {write(local / name, pattern(1000)): "/Album/%s.jpg" % name},
                        meta={"Title": name.upper()}).result(TIMEOUT_S)
    s.upload_project("/Projects/P", {write(local / "p", b"pp"): "/Projects/P/deep/p.bin"},
                     subfolders=["/Projects/P/deep"]).result(TIMEOUT_S)
    seen = []
    db = tmp_path / "index.db"
    index = CloudIndex(s, db, changed=seen.append)
    first = index.refresh()
    assert first and seen == [first] and index.revision == max(c.stamp for c in first)
    album = index.list("/Album")
    assert [(e.path, e.folder, e.size) for e in album] == [
        ("/Album/a.jpg", False, 1000), ("/Album/b.jpg", False, 1000)]
    assert index.meta("/Album")["Title"] == "B"  # the folder's pairs
    assert index.stat("/Album").folder and index.stat("/nothing") is None
    with pytest.raises(KeyError, match="nothing"):
        index.meta("/nothing")
    walked = [e.path for e in index.walk()]
    assert walked.index("/Projects/P") < walked.index("/Projects/P/deep") < walked.index(
        "/Projects/P/deep/p.bin")
    assert [e.path for e in index.walk("/Projects/P/deep")] == ["/Projects/P/deep/p.bin"]
    assert index.refresh() == [] and len(seen) == 1  # nothing new: no call
    index.close()

    # Another desktop, in a process of its own, changes the same store.
    child = subprocess.run(
        [PYTHON, "-c", OTHER_DESKTOP.format(
            python=str(STAGE_PYTHON), stage=str(STAGE_PYTHON), info=dict(INIT_INFO),
            token=store.access_token, source=write(local / "o", b"other"))],
        capture_output=True, text=True, timeout=TIMEOUT_S, env=dict(os.environ))
    assert child.returncode == 0, child.stderr

    # A restarted application reads only what is new since its revision.
    seen.clear()
    with CloudIndex(s, db, changed=seen.append) as index:
        before = index.revision
        news = index.refresh()
        assert news and all(c.stamp > before for c in news) and seen == [news]
        assert [(c.kind, c.path) for c in news if c.path.endswith(".jpg")] == [
            (1, "/Album/other.jpg"), (3, "/Album/a.jpg")]
        assert [e.path for e in index.list("/Album")] == ["/Album/b.jpg", "/Album/other.jpg"]
        assert index.meta("/Album")["By"] == "other desktop"


def test_cloud_index_is_rebuilt_when_the_store_is_behind_it(signed_in, local, tmp_path):
    s = signed_in()
    s.upload_preset("/Album", {write(local / "a", b"a"): "/Album/a.jpg"}).result(TIMEOUT_S)
    db = tmp_path / "index.db"
    with CloudIndex(s, db) as index:
        index.refresh()
        latest = index.revision
    # The file says it has seen far more than the store ever had, and holds
    # an entry the store does not.
    with sqlite3.connect(db) as raw:
        raw.execute("UPDATE cloud_index_state SET value = '999999' WHERE key = 'revision'")
        raw.execute("INSERT INTO cloud_index_items VALUES"
                    " ('/Stale', '/', 1, 0, 5, '{}', 0)")
    with CloudIndex(s, db) as index:
        rebuilt = index.refresh()
        assert rebuilt[0].stamp == 1 and index.revision == latest
        assert index.stat("/Stale") is None and index.stat("/Album/a.jpg").size == 1


def test_cloud_index_keeps_out_of_files_it_did_not_make(signed_in, tmp_path):
    other = tmp_path / "app.db"
    with sqlite3.connect(other) as raw:
        raw.execute("CREATE TABLE photos (name TEXT)")
    with pytest.raises(ValueError, match="no cloud index"):
        CloudIndex(signed_in(), other)
    with sqlite3.connect(other) as raw:
        assert raw.execute("SELECT name FROM sqlite_master").fetchall() == [("photos",)]
