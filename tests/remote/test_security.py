"""Sign-in, membership and row-level security: what a desktop and a content
role can and cannot reach."""
import json

import psycopg2
import pytest

from conftest import sql_error


def test_wrong_or_missing_token_is_refused(accounts, engines):
    store = accounts.store()
    role, token = accounts.user(store)
    # libpq reports a refused sign-in as a failed connection, without an
    # SQLSTATE: the server's message is all there is.
    for password, message in [(token + "x", "password authentication failed"),
                              (token.upper(), "password authentication failed"),
                              ("", "no password supplied")]:
        with pytest.raises(psycopg2.OperationalError, match=message):
            engines.connect(role, password)
    # The unix socket only takes the administrator.
    with pytest.raises(psycopg2.OperationalError):
        engines.connect(role, token, host=engines.pg["PG_SOCKET_DIR"])
    # Nor may a desktop reach any other database.
    with pytest.raises(psycopg2.OperationalError, match="no pg_hba.conf entry"):
        psycopg2.connect(host="localhost", port=engines.pg["PGPORT"], user=role,
                         password=token, dbname="postgres", **engines.tls())
    engines.connect(role, token).value("SELECT 1")


def test_a_new_token_replaces_the_old(accounts, engines, admin):
    from conftest import scram_verifier
    store = accounts.store()
    role, token = accounts.user(store)
    admin.value("SELECT cloud.admin_set_token(%s, %s)", role, scram_verifier("fresh-token"))
    with pytest.raises(psycopg2.OperationalError, match="password authentication failed"):
        engines.connect(role, token)
    engines.connect(role, "fresh-token").value("SELECT 1")
    with sql_error("CM422"):
        admin.value("SELECT cloud.admin_set_token(%s, %s)", role, "plain-token")


def test_another_users_store_can_be_neither_read_nor_written(accounts):
    mine, theirs = accounts.desktop(), accounts.desktop()
    theirs.mkdirs({"path": "/secret", "meta": [["AP", "1"]]})
    # No table is readable at all (test_hardening.py); only functions.
    assert theirs.call("count_changes", 0) == 1
    # Functions refuse the other store outright.
    intruder = type(mine)(mine.db, theirs.store)
    for fn, args in [("query_item", ("/secret",)), ("change_page", (0, 1, 10, None, False)),
                     ("folder_size", ("/",)), ("account_info", ()),
                     ("download_urls", (["/secret"],))]:
        with sql_error("CM401"):
            intruder.table(fn, *args)
    for fn, args in [("create_folders", (json.dumps([{"path": "/x"}]),)),
                     ("delete_item", ("/secret",)), ("move_item", ("/secret", "/y")),
                     ("start_upload", ("/f", 1, "0" * 32, None))]:
        with sql_error("CM401"):
            intruder.call(fn, *args)
    assert theirs.call("latest_revision") == 1


def test_a_read_only_member_reads_but_cannot_write(accounts, engines):
    store = accounts.store()
    writer = engines.connect(*accounts.user(store))
    writer.value("SELECT cloud.create_folders(%s, %s)", store, json.dumps([{"path": "/a"}]))
    reader = engines.connect(*accounts.user(store, can_write=False))
    assert reader.value("SELECT count(*) FROM cloud.change_page(%s, 0, 1, 10)", store) == 1
    with sql_error("CM401") as e:
        reader.value("SELECT cloud.delete_item(%s, '/a')", store)
    assert "no write access" in str(e["error"])


@pytest.mark.parametrize("statement", [
    "UPDATE cloud.stores SET quota_bytes = quota_bytes * 1000",
    "UPDATE cloud.stores SET used_bytes = 0",
    "INSERT INTO cloud.items(store_id, path, is_folder, created, modified) "
    "SELECT store_id, '/direct', true, 0, 0 FROM cloud.stores",
    "DELETE FROM cloud.changes",
    "UPDATE cloud.objects SET refs = refs + 1",
    "INSERT INTO cloud.store_members(store_id, role_name) VALUES (1, session_user)",
    "SELECT * FROM cloud.s3_config",
    "SELECT cloud._presign('GET', 'x')",
    "SELECT cloud.admin_set_account(1, p_quota_bytes => 1)",
    "SELECT cloud.admin_presign('GET', '')",
    "SELECT cloud._record_change(i, 1) FROM cloud.items i",
    "SELECT cloud_crypto.gen_random_bytes(4)",
    "CREATE TABLE public.mine(x int)",
    "CREATE TEMP TABLE items(x int)",
    "CREATE FUNCTION cloud.evil() RETURNS int LANGUAGE sql AS 'SELECT 1'",
])
def test_direct_writes_and_secrets_are_refused(accounts, statement):
    d = accounts.desktop()
    d.mkdirs("/a")
    with sql_error("42501"):
        d.db.value(statement)


def test_the_content_role_only_reads_publications(accounts, engines):
    d = accounts.desktop()
    d.mkdirs({"path": "/pub", "lists": {"hx": [["category", "3"], ["name", "n"]]}},
             {"path": "/private", "meta": [["AP", "1"]]})
    d.upload("/pub/photo", b"jpeg")
    content = engines.connect(*accounts.content_role(d.store))
    assert content.value("SELECT array_agg(s) FROM cloud.my_content_stores() s") == [d.store]
    assert content.value("SELECT cloud.count_publications(%s, 3, 0)", d.store) == 1
    assert [r["path"] for r in content.rows(
        "SELECT * FROM cloud.publication_page(%s, 3, 0, 1, 10)", d.store)] == ["/pub"]
    url = content.rows("SELECT * FROM cloud.published_download_url(%s, '/pub/photo')", d.store)
    assert url[0]["size"] == 4
    for statement in ["SELECT * FROM cloud.items", "SELECT * FROM cloud.changes",
                      "SELECT * FROM cloud.stores", "SELECT * FROM cloud.publications",
                      "SELECT * FROM cloud.publication_thumbs",
                      f"SELECT cloud.create_folders({d.store}, '[]')",
                      f"SELECT * FROM cloud.query_item({d.store}, '/private')",
                      f"SELECT * FROM cloud.download_urls({d.store}, '{{/pub/photo}}')",
                      f"SELECT * FROM cloud.start_upload({d.store}, '/x', 1, '{'0' * 32}')"]:
        with sql_error("42501"):
            content.value(statement)
    with sql_error("CM404"):
        content.value("SELECT cloud.published_download_url(%s, '/private')", d.store)
    other = accounts.desktop()
    with sql_error("CM401"):
        content.value("SELECT cloud.count_publications(%s, 3, 0)", other.store)


def test_every_function_is_granted_explicitly_and_definers_pin_search_path(admin):
    # A function callable by PUBLIC, or a SECURITY DEFINER one that resolves
    # names through the caller's search_path, would be a way in.
    public = admin.rows("""
        SELECT p.oid::regprocedure::text AS fn FROM pg_proc p
         WHERE p.pronamespace = 'cloud'::regnamespace
           AND has_function_privilege('public', p.oid, 'EXECUTE')""")
    assert public == []
    unpinned = admin.rows("""
        SELECT p.oid::regprocedure::text AS fn FROM pg_proc p
         WHERE p.pronamespace = 'cloud'::regnamespace AND p.prosecdef
           AND NOT coalesce('search_path=pg_catalog, cloud' = ANY(p.proconfig), false)""")
    assert unpinned == []
    owners = admin.rows("""
        SELECT DISTINCT pg_get_userbyid(p.proowner) AS owner FROM pg_proc p
         WHERE p.pronamespace = 'cloud'::regnamespace""")
    assert owners == [{"owner": "cloud_owner"}]
