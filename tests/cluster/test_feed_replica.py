"""A reader that opts in (CLOUDMGR_FEED_REPLICA) reads the change feed's
counts and pages on a replica through the pooler: it sees every change,
once, in order, after the replica's lag; a revision it was told that the
replica has not replayed yet sends the read to the primary, so the feed
never goes back and no call fails for it. Everything else stays on the
primary."""

import socket
import threading
import time

import pytest

from conftest import open_session, wait_until
from e2esupport import feed_pages, write

FEED_FUNCTIONS = ("count_changes", "change_page")


def feed_calls(cluster, nodes):
    """Calls of the feed's functions executed on these nodes so far."""
    total = 0
    for i in nodes:
        conn = cluster.node_admin(i)
        with conn.cursor() as cur:
            cur.execute("SELECT pg_stat_clear_snapshot()")
            cur.execute("SELECT coalesce(sum(calls), 0) FROM pg_stat_user_functions"
                        " WHERE schemaname = 'cloud' AND funcname = ANY(%s)",
                        (list(FEED_FUNCTIONS),))
            total += cur.fetchone()[0]
        conn.close()
    return total


def upload(session, mid, path, local, data):
    return session.run(session.w.UploadPreset(
        mid, {"cloudpath": path.rsplit("/", 1)[0]}, {}, {}, {path: write(local, data)}, {}), mid)


@pytest.fixture
def writer_and_reader(cluster, tmp_path, monkeypatch):
    """Two desktops of one store: the writer on the primary, the reader
    with its feed on a replica."""
    store = cluster.make_store(tmp_path / "store")
    writer = open_session(store, monkeypatch)
    monkeypatch.setenv("CLOUDMGR_FEED_REPLICA", cluster.replica_conninfo())
    reader = open_session(store, monkeypatch)
    yield writer, reader
    reader.close()
    writer.close()


def test_a_reader_on_a_replica_sees_every_change_after_the_lag(cluster, writer_and_reader, local):
    writer, reader = writer_and_reader
    replicas = cluster.replicas()
    assert len(replicas) == 2
    before = feed_calls(cluster, replicas)
    done = {}  # path -> when its upload was reported complete

    def write_all():
        for k in range(40):
            path = "/Presets/R/f%02d.preset" % k
            assert upload(writer, k + 1, path, local / ("f%d" % k), b"x" * (k + 1)) == 0
            done[path] = time.monotonic()

    t = threading.Thread(target=write_all)
    t.start()
    seen, first_seen, after = {}, {}, 0
    deadline = time.monotonic() + 120
    while (t.is_alive() or set(done) - set(first_seen)) and time.monotonic() < deadline:
        for entry in sorted(feed_pages(reader.w, after).values()):
            rev, path = entry[0], entry[4]
            assert rev not in seen, ("seen twice", rev)
            assert rev > after
            seen[rev] = path
            first_seen.setdefault(path, time.monotonic())
            after = max(after, rev)
        time.sleep(0.01)
    t.join()
    # Gap-free: the reader's feed is the primary's, revision for revision.
    primary = {e[0]: e[4] for e in feed_pages(writer.w).values()}
    assert seen == primary
    assert set(done) <= set(first_seen)
    lags = sorted(max(0.0, first_seen[p] - done[p]) * 1000 for p in done)
    print("replica feed lag ms: p50 %.1f max %.1f (%d changes)"
          % (lags[len(lags) // 2], lags[-1], len(lags)))
    # The reader read on the replicas (a server process reports its
    # function calls within a few seconds of its last, or when it ends).
    wait_until(lambda: feed_calls(cluster, replicas) - before >= len(seen) // 2,
               "feed calls counted on the replicas", 30)


def test_a_revision_the_replica_has_not_replayed_goes_to_the_primary(
        cluster, writer_and_reader, local):
    writer, reader = writer_and_reader
    assert upload(writer, 1, "/Presets/A/old.preset", local / "old", b"old") == 0
    # Both replicas have it before they stop replaying.
    wait = time.monotonic() + 30
    while "/Presets/A/old.preset" not in [e[4] for e in feed_pages(reader.w).values()]:
        assert time.monotonic() < wait, "the replicas never replayed the first change"
        time.sleep(0.05)
    replicas = cluster.replicas()
    conns = [cluster.node_admin(i) for i in replicas]
    try:
        # The reader saw it on one replica; the round robin may ask another.
        primary = cluster.node_admin(cluster.primary())
        try:
            primary_cur = primary.cursor()
            primary_cur.execute("SELECT pg_current_wal_lsn()::text")
            written = primary_cur.fetchone()[0]
        finally:
            primary.close()

        def replayed(conn):
            cur = conn.cursor()
            cur.execute("SELECT pg_last_wal_replay_lsn() >= %s::pg_lsn", (written,))
            return cur.fetchone()[0]
        for conn in conns:
            wait_until(lambda: replayed(conn), "a replica replaying the first change", 30)
        for conn in conns:
            conn.cursor().execute("SELECT pg_wal_replay_pause()")
        assert upload(writer, 2, "/Presets/A/new.preset", local / "new", b"new") == 0
        latest = max(feed_pages(writer.w).values())[0]
        # Not replayed yet: the replica's feed lacks it, nothing failed.
        paths = [e[4] for e in feed_pages(reader.w).values()]
        assert "/Presets/A/old.preset" in paths and "/Presets/A/new.preset" not in paths
        # A revision from the primary is ahead of the replicas: the primary
        # counts it, and from then on pages the reader too, so its feed
        # does not go back.
        assert reader.w.GetTotalPageNum(latest) == (0, 0)
        paths = [e[4] for e in feed_pages(reader.w).values()]
        assert "/Presets/A/new.preset" in paths
    finally:
        for conn in conns:
            conn.cursor().execute("SELECT pg_wal_replay_resume()")
            conn.close()


def test_a_feed_replica_setting_with_a_password_is_refused(cluster, tmp_path, monkeypatch):
    store = cluster.make_store(tmp_path / "store")
    monkeypatch.setenv("CLOUDMGR_FEED_REPLICA", cluster.replica_conninfo() + " password=x")
    for name, value in store.env.items():
        monkeypatch.setenv(name, value)
    from e2esupport import INIT_INFO, PyCloudMgrWrapper
    w = PyCloudMgrWrapper.PyCloudMgrWrapper()
    signed_in = (w.InitMgr(dict(INIT_INFO)) == 0 and
                 w.MGRAuthorization({"AccessToken": store.access_token})[0] == 0)
    w.Uninitialize()
    assert not signed_in


def test_a_replica_that_cannot_be_reached_leaves_the_feed_to_the_primary(
        cluster, tmp_path, monkeypatch, local):
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    store = cluster.make_store(tmp_path / "store")
    writer = open_session(store, monkeypatch)
    monkeypatch.setenv("CLOUDMGR_FEED_REPLICA", "host=127.0.0.1 port=%d dbname=cloud" % port)
    reader = open_session(store, monkeypatch)
    try:
        assert upload(writer, 1, "/Presets/A/a.preset", local / "a", b"a") == 0
        assert feed_pages(reader.w) == feed_pages(writer.w)
    finally:
        reader.close()
        writer.close()
