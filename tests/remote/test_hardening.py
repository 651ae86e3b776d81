"""What a desktop role signed in with its own token can no longer do: read
or lock a table, make large objects, see other tenants, choose its own
token, lift the catalog's bounds on its session, stall a migration and the
other tenants behind it, or keep working once revoked or given a new token;
and the limits of cloud.limits, which are the library's own."""
import json
import os
import re
import subprocess
import tempfile
import threading
import time

import psycopg2
import pytest

from conftest import scram_verifier, sql_error

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIMITS_H = os.path.join(ROOT, "cloudmgr", "common", "Limits.h")

TABLES = ["settings", "s3_config", "stores", "store_links", "store_members",
          "content_readers", "objects", "items", "named_lists", "meta_sets", "changes",
          "publications", "publication_thumbs", "schema_version", "limits",
          "issued_tokens"]


def library_limits():
    """The limits as cloudmgr/common/Limits.h states them."""
    text = open(LIMITS_H).read()
    return {name: eval(value) for name, value in
            re.findall(r'constexpr Limit \w+\{"(\w+)", ([^}]+)\}', text)}


@pytest.fixture
def limits(admin):
    """Sets catalog limits for one test and puts the library's back."""
    def set_limit(name, value):
        admin.value("UPDATE cloud.limits SET value = %s WHERE name = %s", value, name)
    yield set_limit
    for name, value in library_limits().items():
        set_limit(name, value)


@pytest.mark.parametrize("table", TABLES)
def test_no_table_can_be_read_or_locked(accounts, table):
    d = accounts.desktop()
    d.mkdirs("/a")
    with sql_error("42501"):
        d.db.value(f"SELECT count(*) FROM cloud.{table}")
    d.db.conn.autocommit = False
    try:
        with sql_error("42501"):
            d.db.value(f"LOCK TABLE cloud.{table} IN ACCESS SHARE MODE")
    finally:
        d.db.conn.rollback()
        d.db.conn.autocommit = True


@pytest.mark.parametrize("statement", [
    "SELECT lo_from_bytea(0, 'bytes')",
    "SELECT lo_create(0)",
    "SELECT lo_creat(-1)",
    "SELECT lo_put(1, 0, 'x')",
    "SELECT lo_get(1)",
    "SELECT lo_unlink(1)",
    "CREATE SCHEMA mine",
    "CREATE TABLE cloud.mine(x int)",
    "CREATE TEMP TABLE t(x int)",
    "SELECT rolname FROM pg_roles",
    "SELECT usename FROM pg_user",
    "SELECT * FROM pg_auth_members",
    "SELECT usename, state FROM pg_stat_activity",
    "SELECT * FROM pg_stat_get_activity(NULL)",
    "SELECT relname, n_live_tup FROM pg_stat_user_tables",
    "SELECT relname, n_tup_ins FROM pg_stat_all_tables",
    "SELECT pg_stat_get_live_tuples('cloud.items'::regclass)",
    "SELECT reltuples FROM pg_class",
    "SELECT tup_inserted FROM pg_stat_database",
])
def test_large_objects_creation_and_other_tenants_are_refused(accounts, statement):
    d = accounts.desktop()
    with sql_error("42501"):
        d.db.value(statement)


def test_advisory_locks_prepared_transactions_and_temp_files_are_bounded(accounts):
    d = accounts.desktop()
    for sql in ["SELECT pg_advisory_lock(7239001)", "SELECT pg_try_advisory_lock(1)",
                "SELECT pg_advisory_xact_lock(1)", "SET temp_file_limit = -1"]:
        with sql_error("42501"):
            d.db.value(sql)
    assert d.db.value("SHOW temp_file_limit") == "1GB"
    d.db.conn.autocommit = False
    try:
        d.mkdirs("/a")
        with sql_error("55000"):  # prepared transactions stay off
            d.db.value("PREPARE TRANSACTION 'kept'")
    finally:
        d.db.conn.rollback()
        d.db.conn.autocommit = True


def test_what_libpq_and_tools_read_still_works(accounts):
    d = accounts.desktop()
    assert d.db.value("SELECT current_user") == d.db.conn.info.user
    assert d.db.value("SELECT count(*) FROM pg_class WHERE relname = 'items'") == 1
    assert d.db.value("SELECT count(*) FROM cloud.my_stores()") == 1


def test_a_token_the_desktop_chose_calls_no_function(accounts, engines):
    store = accounts.store()
    role, token = accounts.user(store)
    desk = engines.connect(role, token)
    desk.value(f"ALTER ROLE {role} PASSWORD 'chosen-by-the-desktop'")
    chosen = engines.connect(role, "chosen-by-the-desktop")
    for sql in ["SELECT * FROM cloud.my_stores()",
                f"SELECT * FROM cloud.query_item({store}, '/')",
                f"SELECT cloud.create_folders({store}, '[{{\"path\": \"/x\"}}]')",
                f"SELECT * FROM cloud.start_upload({store}, '/f', 1, '{'0' * 32}')"]:
        with sql_error("CM401") as e:
            chosen.value(sql)
        assert "not issued by the administrator" in str(e["error"])
    # The changer is locked out, and the issued token is gone: the
    # administrator's new token brings the owner back.
    with pytest.raises(psycopg2.OperationalError, match="password authentication failed"):
        engines.connect(role, token)
    accounts.admin.value("SELECT cloud.admin_set_token(%s, %s)", role, scram_verifier("fresh"))
    assert engines.connect(role, "fresh").value("SELECT count(*) FROM cloud.my_stores()") == 1


def test_a_desktops_own_timeouts_do_not_lift_the_lock_bound(accounts, engines, admin, limits):
    store = accounts.store()
    role, token = accounts.user(store)
    desk = engines.connect(role, token)
    desk.value(f"ALTER ROLE {role} SET lock_timeout = 0")
    desk.value("SET lock_timeout = 0")
    limits("lock_wait_ms", 300)
    holder = engines.admin()
    holder.conn.autocommit = False
    holder.value("SELECT 1 FROM cloud.stores WHERE store_id = %s FOR UPDATE", store)
    try:
        with sql_error("55P03"):
            desk.value("SELECT cloud.create_folders(%s, '[{\"path\": \"/x\"}]')", store)
        # A lower lock_timeout of the caller's stands.
        limits("lock_wait_ms", 60000)
        desk.value("SET lock_timeout = '200ms'")
        with sql_error("55P03"):
            desk.value("SELECT cloud.create_folders(%s, '[{\"path\": \"/x\"}]')", store)
    finally:
        holder.conn.rollback()
        holder.conn.autocommit = True


def test_the_reaper_ends_long_statements_and_idle_transactions(accounts, engines, admin):
    store = accounts.store()
    role, token = accounts.user(store)
    runner, idler = engines.connect(role, token), engines.connect(role, token)
    for db in (runner, idler):
        db.value(f"ALTER ROLE {role} SET statement_timeout = 0")
        db.value("SET statement_timeout = 0; SET idle_in_transaction_session_timeout = 0")
    idler.conn.autocommit = False
    idler.value("SELECT cloud.latest_revision(%s)", store)  # a transaction left open
    failure = {}

    def run():
        try:
            runner.value("SELECT pg_sleep(60)")
        except psycopg2.Error as e:
            failure["error"] = e
    thread = threading.Thread(target=run)
    thread.start()
    time.sleep(1.5)
    assert admin.value("SELECT cloud.admin_reap(1, 1)") >= 2
    thread.join(20)
    assert not thread.is_alive()
    assert isinstance(failure["error"], psycopg2.OperationalError), failure
    with pytest.raises(psycopg2.OperationalError):
        idler.value("SELECT 1")
    # Where the server preloads pg_cron, the reaper runs on its own.
    if admin.value("SELECT count(*) FROM pg_extension WHERE extname = 'pg_cron'"):
        assert admin.value("SELECT command FROM cron.job WHERE jobname = 'cloud-reaper'") \
            == "SELECT cloud.admin_reap_for(55, 5)"


def store_tool():
    build = os.environ.get("PCM_BUILD_DIR", os.path.join(ROOT, "build"))
    return os.path.join(build, "stage", "bin", "cloudmgr-store")


def test_a_migration_behind_an_idle_session_does_not_stall_other_tenants(accounts, engines):
    idle, other = accounts.desktop(), accounts.desktop()
    other.mkdirs("/b")
    idle.db.conn.autocommit = False
    idle.mkdirs("/a")  # holds its tables' locks until it ends
    pg = engines.pg
    with tempfile.TemporaryDirectory() as sql_dir:
        with open(os.path.join(sql_dir, "9999_test_lock.sql"), "w") as f:
            f.write("LOCK TABLE cloud.changes IN ACCESS EXCLUSIVE MODE;\n")
        env = dict(os.environ, PGPASSWORD=pg["PG_ADMIN_PASSWORD"],
                   CLOUDMGR_ADMIN_CATALOG="host=%s port=%s dbname=%s user=%s" % (
                       pg["PG_SOCKET_DIR"], pg["PGPORT"], pg["PGDATABASE"],
                       pg["PG_ADMIN_USER"]))
        migration = subprocess.Popen([store_tool(), "remote", "migrate", "--sql-dir", sql_dir],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        try:
            time.sleep(1)
            answered = threading.Event()

            def read():
                other.changes()
                answered.set()
            threading.Thread(target=read, daemon=True).start()
            # Another store's reads go on while the idle session holds its
            # locks and the migration waits for them.
            assert answered.wait(15)
            assert migration.poll() is None
        finally:
            idle.db.conn.rollback()
            out, err = migration.communicate(timeout=60)
        assert migration.returncode == 0, err
        assert out == "applied 9999_test_lock\n"
    accounts.admin.value("DELETE FROM cloud.schema_version WHERE version = 9999")


def test_revoke_drops_both_roles_and_ends_their_sessions(accounts, engines, admin):
    store = accounts.store()
    role, token = "r_" + os.urandom(5).hex(), "access-token"
    admin.value("SELECT cloud.admin_create_user(%s, %s, %s)", role, scram_verifier(token), store)
    admin.value("SELECT cloud.admin_create_content_role(%s, %s, %s)", role + "_content",
                scram_verifier("content-token"), store)
    desk = engines.connect(role, token)
    content = engines.connect(role + "_content", "content-token")
    assert content.value("SELECT cloud.count_publications(%s, 0, 0)", store) == 0
    admin.value("SELECT cloud.admin_drop_role(%s)", role)
    for db in (desk, content):
        with pytest.raises(psycopg2.OperationalError):
            db.value("SELECT 1")
    for name, secret in [(role, token), (role + "_content", "content-token")]:
        with pytest.raises(psycopg2.OperationalError, match="password authentication failed"):
            engines.connect(name, secret)
    assert admin.value("SELECT count(*) FROM pg_roles WHERE rolname IN (%s, %s)",
                       role, role + "_content") == 0


def test_a_new_token_ends_the_sessions_of_the_old(accounts, engines, admin):
    store = accounts.store()
    role, token = accounts.user(store)
    before = engines.connect(role, token)
    assert before.value("SELECT count(*) FROM cloud.my_stores()") == 1
    admin.value("SELECT cloud.admin_set_token(%s, %s)", role, scram_verifier("next"))
    with pytest.raises(psycopg2.OperationalError):
        before.value("SELECT count(*) FROM cloud.download_urls(%s, '{}')", store)
    assert engines.connect(role, "next").value("SELECT count(*) FROM cloud.my_stores()") == 1


def test_the_catalog_holds_the_librarys_limits(admin):
    catalog = {r["name"]: r["value"] for r in admin.rows("SELECT name, value FROM cloud.limits")}
    assert catalog == library_limits()


def test_metadata_past_a_limit_is_refused_with_cm413(accounts, limits):
    limits("pairs_per_item", 4)
    limits("text_bytes", 8)
    limits("meta_bytes_per_item", 40)
    limits("requests_per_call", 3)
    d = accounts.desktop()
    d.mkdirs({"path": "/f", "meta": [["a", "1"], ["b", "2"]]})
    refused = [
        ("create_folders", [{"path": "/g", "meta": [["k", "123456789"]]}], "text_bytes"),
        ("create_folders", [{"path": "/g", "meta": [["k" * 9, "v"]]}], "text_bytes"),
        ("create_folders", [{"path": "/g", "meta": [[str(i), ""] for i in range(5)]}],
         "pairs_per_item"),
        ("create_folders", [{"path": "/f", "meta": [["c", "3"], ["d", "4"], ["e", "5"]]}],
         "pairs_per_item"),
        ("create_folders", [{"path": "/f", "lists": {"hx": [["c", "3"], ["d", "4"]]}}],
         "pairs_per_item"),
        ("create_folders", [{"path": "/f", "lists": {"n" * 9: []}}], "text_bytes"),
        ("create_folders", [{"path": "/g", "meta": [[f"k{i}0", "12345678"] for i in range(4)]}],
         "meta_bytes_per_item"),
        ("create_folders", [{"path": f"/m{i}"} for i in range(4)], "requests_per_call"),
    ]
    rev = d.call("latest_revision")
    for fn, requests, limit in refused:
        with sql_error("CM413") as e:
            d.call(fn, json.dumps(requests))
        assert f"({limit} is " in str(e["error"]), (requests, str(e["error"]))
    with sql_error("CM413"):
        d.call("update_folders", json.dumps([{"path": "/f", "meta": [["x", "1"]] * 5}]), False)
    with sql_error("CM413"):
        d.upload("/file", b"data", meta=[["k", "too long a value"]])
    assert d.call("latest_revision") == rev
    assert d.item("/f")["meta"] == [["a", "1"], ["b", "2"]] and d.item("/g") is None
    # Within the limits: three folders in a call, four pairs.
    d.mkdirs({"path": "/f", "meta": [["c", "3"], ["d", "4"]]}, "/m1", "/m2")
    assert d.item("/f")["meta"] == [["a", "1"], ["b", "2"], ["c", "3"], ["d", "4"]]


def test_items_past_a_limit_stay_readable_copyable_and_deletable(accounts, admin, limits):
    d = accounts.desktop()
    d.mkdirs({"path": "/big/sub", "meta": [[str(i), "v"] for i in range(6)]})
    d.upload("/big/f", b"bytes", meta=[[str(i), "v"] for i in range(6)])
    limits("pairs_per_item", 3)
    assert len(d.item("/big/sub")["meta"]) == 6
    d.call("copy_folder", "/big", "/copy")
    assert len(d.item("/copy/f")["meta"]) == 6
    d.call("move_item", "/copy", "/moved")
    d.upload("/big/f", b"new bytes")  # new content, no new pairs
    assert d.item("/big/f")["size"] == 9
    with sql_error("CM413"):
        d.mkdirs({"path": "/big/sub", "meta": [["new", "pair"]]})
    d.call("delete_item", "/big")
    d.call("delete_item", "/moved")
    assert d.item("/big") is None and d.item("/moved") is None


def test_merging_keeps_the_order_and_the_last_value(accounts):
    d = accounts.desktop()
    d.mkdirs({"path": "/f", "meta": [["a", "1"], ["b", "2"], ["a", "dup"]]})
    d.mkdirs({"path": "/f", "meta": [["c", "3"], ["a", "x"], ["c", "4"], ["d", "5"],
                                     ["a", "y"]]})
    assert d.item("/f")["meta"] == [["a", "y"], ["b", "2"], ["c", "4"], ["d", "5"]]
