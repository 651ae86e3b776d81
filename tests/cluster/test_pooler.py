"""The library through PgBouncer in transaction mode: it signs in with
SCRAM and keeps no session state (its statement and lock timeouts are set
per call), threads and desktops share the pooler's server connections, and
a wrong, replaced or revoked token signs in no more (3)."""

import threading

import pytest

from conftest import open_session
from e2esupport import feed_pages, pattern, write

MiB = 1 << 20


def upload(session, mid, folder, files):
    return session.run(session.w.UploadPreset(mid, {"cloudpath": folder}, {}, {},
                                              files, {}), mid)


def test_uploads_feed_and_tree_through_the_pooler(pooled, local):
    w = pooled.w
    data = pattern(6 * MiB + 5)  # past the multipart threshold
    assert upload(pooled, 1, "/Presets/A", {"/Presets/A/a.preset": write(local / "a", data)}) == 0
    assert w.CopyFolderFiles("/Presets/A", "/Presets/B", {"name": "B"}) == 0
    assert w.DeleteCloudFolder("/Presets/A") == 0
    assert pooled.exists("/Presets/B/a.preset") == (1, len(data))
    assert pooled.run(w.DownloadPreset(2, [("a", "/Presets/B/a.preset", str(local / "b"),
                                            len(data))]), 2) == 0
    assert (local / "b").read_bytes() == data
    revisions = [e[0] for _, e in sorted(feed_pages(w).items())]
    assert revisions == sorted(set(revisions)) and len(revisions) >= 3


def test_parallel_desktops_share_the_pool(cluster, tmp_path, monkeypatch, local):
    """Eight threads of one desktop and a second desktop at once: every call
    succeeds on whatever server connection the pooler lends."""
    first = open_session(cluster.make_store(tmp_path / "s1"), monkeypatch)
    second = open_session(cluster.make_store(tmp_path / "s2"), monkeypatch)
    codes = []

    def work(session, n):
        for k in range(5):
            path = "/Presets/T%d_%d" % (n, k)
            codes.append(upload(session, 100 * n + k + 1, path,
                                {path + "/f.preset": write(local / ("f%d_%d" % (n, k)), b"x" * (n + 1))}))
            codes.append(session.w.CheckFileExist(path + "/f.preset")[0])

    threads = [threading.Thread(target=work, args=(first if n % 2 else second, n))
               for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert codes == [0] * 80
    assert first.w.GetTotalPageNum(0)[0] == 0
    first.close()
    second.close()


@pytest.mark.parametrize("change", ["wrong", "new-token", "revoke"])
def test_a_refused_token_gives_3_through_the_pooler(cluster, tmp_path, monkeypatch, change):
    store = cluster.make_store(tmp_path / "store")
    if change == "wrong":
        store.access_token = "not-" + store.access_token
    else:
        session = open_session(store, monkeypatch)
        assert session.w.GetTotalPageNum(0)[0] == 0
        role = store.env["CLOUDMGR_CATALOG"].rsplit("user=", 1)[1]
        conn = cluster.admin()
        with conn.cursor() as cur:
            if change == "revoke":
                cur.execute("SELECT cloud.admin_drop_role(%s)", (role,))
            else:
                import psycopg2.extensions
                verifier = psycopg2.extensions.encrypt_password(
                    "another-token", role, conn, "scram-sha-256")
                cur.execute("SELECT cloud.admin_set_token(%s, %s)", (role, verifier))
        conn.close()
        # The session opened before the change works on no more: the
        # pooler's server logins for it fail, so its call waits until the
        # pooler gives up on it (query_wait_timeout) and closes the client;
        # the library signs in anew, which the pooler refuses: 3, as
        # without a pooler, and nothing was read.
        assert session.w.GetTotalPageNum(0) == (3, 0)
        session.close()
    for name, value in store.env.items():
        monkeypatch.setenv(name, value)
    from e2esupport import INIT_INFO, PyCloudMgrWrapper
    w = PyCloudMgrWrapper.PyCloudMgrWrapper()
    assert w.InitMgr(dict(INIT_INFO)) == 0
    assert w.MGRAuthorization({"AccessToken": store.access_token}) == (3, 401)
    w.Uninitialize()


def test_the_library_leaves_no_setting_on_the_pooled_server_connections(cluster, pooled):
    """The library's calls bound themselves (a 10 s lock wait, its network
    timeout); another client of the same role, lent the same server
    connections by the pooler, still sees the role's own settings."""
    import psycopg2
    w = pooled.w
    for _ in range(20):
        assert w.GetTotalPageNum(0)[0] == 0
    env = cluster.env
    role = pooled.store.env["CLOUDMGR_CATALOG"].rsplit("user=", 1)[1]
    seen = set()
    for _ in range(10):
        conn = psycopg2.connect(host=env["PG_POOLER_HOST"], port=env["PG_POOLER_PORT"],
                                dbname=env["PGDATABASE"], user=role,
                                password=pooled.store.access_token,
                                sslmode="verify-full", sslrootcert=cluster.ca)
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute("SELECT current_setting('lock_timeout'),"
                        " current_setting('statement_timeout')")
            seen.add(cur.fetchone())
        conn.close()
    # What the role has of its own, read on a connection of its own.
    conn = psycopg2.connect("%s user=%s sslmode=verify-full sslrootcert=%s" % (
        env["PG_DIRECT"], role, cluster.ca), password=pooled.store.access_token)
    with conn.cursor() as cur:
        cur.execute("SELECT current_setting('statement_timeout')")
        role_timeout = cur.fetchone()[0]
    conn.close()
    assert {lock for lock, _ in seen} == {"0"}
    assert {st for _, st in seen} == {role_timeout}
