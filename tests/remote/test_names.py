"""The rules for the name of a new item, the local store's
(tests/data/cloud_names.json): direction and invisible marks are refused
(CM400), another spelling of a sibling's name is a conflict (CM409); items
that have such names already keep working."""
import hashlib
import json
import os

import psycopg2

from conftest import http, sql_error


def name_cases():
    with open(os.path.join(os.path.dirname(__file__), "..", "data",
                           "cloud_names.json"), encoding="utf-8") as f:
        return json.load(f)


def start(d, path, data=b"x"):
    return d.table("start_upload", path, len(data), hashlib.md5(data).hexdigest(), None)


def put_and_commit(d, steps, data=b"x"):
    status, body, _ = http("PUT", steps[0]["url"], data, steps[0]["headers"])
    assert status == 200, body
    return d.call("commit_upload", steps[0]["content_key"], None, None)


def test_marks_of_each_case(accounts):
    d = accounts.desktop()
    for i, case in enumerate(name_cases()["hidden"]):
        name = case["name"]
        for path in [f"/h{i}/{name}", f"/h{i}/{name}/below"]:
            if case["hidden"]:
                with sql_error("CM400"):
                    d.mkdirs(path)
                with sql_error("CM400"):
                    start(d, path)
            else:
                assert start(d, path)[0]["step"] == "put"
        if not case["hidden"]:
            d.mkdirs(f"/h{i}/{name}")
            assert d.item(f"/h{i}/{name}")["is_folder"]


def test_other_spellings_of_each_case_conflict(accounts):
    d = accounts.desktop()
    for i, case in enumerate(name_cases()["spellings"]):
        name = case["name"]
        for j, other in enumerate(case["others"]):
            folder = f"/s{i}-{j}"
            d.mkdirs(f"{folder}/{other}")
            for path in [f"{folder}/{name}", f"{folder}/{name}/below"]:
                with sql_error("CM409") as e:
                    d.mkdirs(path)
                with sql_error("CM409"):
                    start(d, path)
            assert "spelled otherwise" in str(e["error"])
        # Its own spelling beside no other is a new item like any.
        d.mkdirs(f"/own{i}/{name}")
        assert d.item(f"/own{i}/{name}")["path"] == f"/own{i}/{name}"


def test_moves_and_copies_that_rename_obey_the_rules(accounts):
    d = accounts.desktop()
    d.mkdirs("/Caf\u00e9", "/d")
    d.upload("/d/f", b"1")
    for fn in ["move_item", "copy_folder"]:
        with sql_error("CM409"):
            d.call(fn, "/d", "/Cafe\u0301")
        with sql_error("CM400"):
            d.call(fn, "/d", "/x\u2066y")
        # Folders made on the way to the target obey them too.
        with sql_error("CM400"):
            d.call(fn, "/d", "/\ufeffp/d")
    assert d.item("/d/f") and not d.item("/x\u2066y") and not d.item("/\ufeffp")
    # A move into another folder under the same name is no new name.
    d.call("move_item", "/d", "/Caf\u00e9/d")
    assert d.item("/Caf\u00e9/d/f")


def test_a_sibling_made_meanwhile_fails_the_commit(accounts):
    d = accounts.desktop()
    steps = start(d, "/p/Caf\u00e9")
    d.mkdirs("/p/Cafe\u0301")
    with sql_error("CM409"):
        put_and_commit(d, steps)
    assert d.item("/p/Caf\u00e9") is None
    # A folder of the upload's that another spelling took meanwhile.
    steps = start(d, "/\u00c5/f")
    d.mkdirs("/A\u030a")
    with sql_error("CM409"):
        put_and_commit(d, steps)
    assert d.item("/\u00c5") is None


def test_items_named_before_the_rules_keep_working(accounts, admin):
    d = accounts.desktop()
    d.mkdirs("/d/Caf\u00e9")
    d.upload("/d/f", b"old")
    odd, look_alike = "/d/a\u202eb", "/d/Cafe\u0301"
    # As a catalog before migration 0013 could hold them.
    admin.value("UPDATE cloud.items SET path = %s WHERE store_id = %s AND path = %s",
                odd, d.store, "/d/f")
    admin.value("INSERT INTO cloud.items(store_id, path, is_folder, created, modified) "
                "VALUES (%s, %s, true, 0, 0)", d.store, look_alike)
    assert d.table("download_urls", [odd])[0]["size"] == 3
    steps = start(d, odd, b"new")  # replacing the file makes no new name
    assert put_and_commit(d, steps, b"new") > 0
    assert d.item(odd)["size"] == 3
    d.mkdirs({"path": look_alike, "meta": [["k", "v"]]})
    assert d.item(look_alike)["meta"] == [["k", "v"]]
    d.call("copy_folder", "/d", "/e")
    assert d.item("/e/a\u202eb") and d.item("/e/Cafe\u0301") and d.item("/e/Caf\u00e9")
    d.call("move_item", "/e/a\u202eb", "/d/Caf\u00e9/a\u202eb")
    d.call("copy_folder", look_alike, "/e/x/Cafe\u0301")
    assert d.item("/e/x/Cafe\u0301")["is_folder"]
    d.call("delete_item", odd)
    d.call("delete_item", look_alike)
    assert d.item(odd) is None and d.item(look_alike) is None
    assert d.item("/d/Caf\u00e9/a\u202eb")["size"] == 3


def test_the_migration_refuses_a_database_in_another_encoding(admin, engines):
    """normalize() needs UTF8: 0013 stops before it changes anything."""
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "cloudmgr", "remote",
                           "sql", "0013_names.sql"), encoding="utf-8") as f:
        guard = f.read().split("SET ROLE cloud_owner;")[0]
    name = "ascii_" + os.urandom(4).hex()
    admin.value(f"CREATE DATABASE {name} ENCODING 'SQL_ASCII' TEMPLATE template0 "
                "LC_COLLATE 'C' LC_CTYPE 'C'")
    pg = engines.pg
    conn = psycopg2.connect(host=pg["PG_SOCKET_DIR"], port=pg["PGPORT"],
                            user=pg["PG_ADMIN_USER"], password=pg["PG_ADMIN_PASSWORD"],
                            dbname=name)
    try:
        with conn.cursor() as cur, sql_error("P0001") as e:
            cur.execute(guard)
        assert "needs a database in UTF8, not SQL_ASCII" in str(e["error"])
    finally:
        conn.close()
        admin.value(f"DROP DATABASE {name}")
