"""Directory stores: the content on a mount every desktop shares, the
catalog in PostgreSQL. The catalog signs no object-store URL for such a
store, hands out a key and a reservation, commits the size and MD5 the
desktop measured, answers key + size + MD5 for a download, and tells a
collector which keys it holds. S3 stores refuse the directory calls."""
import hashlib
import json
import secrets

import pytest

from conftest import sql_error


def md5(data):
    return hashlib.md5(data).hexdigest()


def directory_desktop(accounts, admin, **kw):
    store = accounts.store(**kw)
    admin.value("SELECT cloud.admin_set_content_kind(%s, 'directory')", store)
    return accounts.desktop(store)


def put(d, path, data, media_type=None, meta=None):
    """An upload as the library makes it: a key, the bytes (elsewhere), the
    commit with what was measured."""
    key = d.call("begin_directory_upload", path, len(data))
    d.call("commit_directory_upload", key, len(data), md5(data), media_type,
           json.dumps(meta) if meta is not None else None)
    return key


def test_an_upload_is_a_key_then_a_commit_of_what_was_measured(accounts, admin):
    d = directory_desktop(accounts, admin)
    assert d.call("store_content") == "directory"
    key = d.call("begin_directory_upload", "/a/b.jpg", None)
    assert len(key) == 32 and int(key, 16) >= 0
    assert d.call("holds_content", key) is True  # pending
    rev = d.call("commit_directory_upload", key, 5, md5(b"hello"), "image/jpeg",
                 json.dumps([["k", "v"]]))
    item = d.item("/a/b.jpg")
    assert (item["size"], item["md5"], item["media_type"]) == (5, md5(b"hello"), "image/jpeg")
    assert d.call("used_bytes") == 5
    assert d.table("download_sources", ["/a/b.jpg"]) == [
        {"path": "/a/b.jpg", "content_key": key, "size": 5, "md5": md5(b"hello")}]
    assert d.call("holds_content", key) is True
    assert d.call("holds_content", secrets.token_hex(16)) is False
    # Asked again (the answer was lost): the same revision, other content refused.
    assert d.call("commit_directory_upload", key, 5, md5(b"hello"), None, None) == rev
    with sql_error("CM409"):
        d.call("commit_directory_upload", key, 5, md5(b"other"), None, None)
    with sql_error("CM404"):
        d.table("download_sources", ["/a"])


def test_no_object_store_url_is_signed_for_a_directory_store(accounts, admin):
    d = directory_desktop(accounts, admin)
    put(d, "/pub/f", b"data")
    d.mkdirs({"path": "/pub", "lists": {"hx": [["category", "1"]]}})
    refused = [
        ("start_upload", ("/g", 4, md5(b"data"), None)),
        ("download_urls", (["/pub/f"],)),
        ("probe_url", ()),
        ("probe_policy_url", ()),
        ("published_download_url", ("/pub/f",)),
    ]
    for fn, args in refused:
        with sql_error("CM405") as box:
            d.table(fn, *args)
        assert "signs no object-store URL" in str(box["error"]), fn
    # Nothing was left pending by the refused start.
    assert admin.value("SELECT count(*) FROM cloud.objects WHERE store_id = %s AND "
                       "state = 'pending'", d.store) == 0


def test_an_s3_store_refuses_the_directory_calls(accounts):
    d = accounts.desktop()
    assert d.call("store_content") == "s3"
    for fn, args in [("begin_directory_upload", ("/f", 1)),
                     ("commit_directory_upload", (secrets.token_hex(16), 1, md5(b"x"),
                                                  None, None)),
                     ("download_sources", (["/f"],))]:
        with sql_error("CM405"):
            d.table(fn, *args)


def test_the_quota_counts_the_reservation_and_the_measured_size(accounts, admin):
    d = directory_desktop(accounts, admin, quota=100)
    with sql_error("CM507"):
        d.call("begin_directory_upload", "/big", 101)
    key = d.call("begin_directory_upload", "/f", 60)
    with sql_error("CM507"):  # the 60 reserved count
        d.call("begin_directory_upload", "/g", 50)
    # A file that turned out bigger than declared is measured at commit.
    with sql_error("CM507"):
        d.call("commit_directory_upload", key, 101, md5(b"x"), None, None)
    assert d.item("/f") is None and d.call("used_bytes") == 0
    d.call("commit_directory_upload", key, 40, md5(b"y"), None, None)
    assert d.call("used_bytes") == 40
    # An unknown size reserves nothing; the commit counts.
    key = d.call("begin_directory_upload", "/h", None)
    with sql_error("CM507"):
        d.call("commit_directory_upload", key, 61, md5(b"z"), None, None)


def test_a_pending_upload_is_its_starters(accounts, admin):
    d = directory_desktop(accounts, admin)
    other = accounts.desktop(d.store)
    key = d.call("begin_directory_upload", "/f", 3)
    with sql_error("CM412"):
        other.call("commit_directory_upload", key, 3, md5(b"abc"), None, None)
    with sql_error("CM422"):
        d.call("commit_directory_upload", key, -1, md5(b"abc"), None, None)
    with sql_error("CM422"):
        d.call("commit_directory_upload", key, 3, "not an md5", None, None)
    d.call("cancel_upload", key)
    assert d.call("holds_content", key) is False
    with sql_error("CM412"):
        d.call("commit_directory_upload", key, 3, md5(b"abc"), None, None)


def test_the_collector_of_a_directory_store(accounts, admin):
    d = directory_desktop(accounts, admin)
    s3 = accounts.desktop()
    old = put(d, "/f", b"one")
    new = put(d, "/f", b"two")  # replaces: the old content is no file's
    pending = d.call("begin_directory_upload", "/g", 1)
    stray = secrets.token_hex(16)
    assert admin.rows("SELECT * FROM cloud.gc_holds_content(%s, %s)", d.store,
                      [old, new, pending, stray]) == [
        {"gc_holds_content": k} for k in sorted([old, new, pending])]
    # Unreferenced, but a reader may still read it for a URL's lifetime.
    candidates = "SELECT * FROM cloud.gc_directory_candidates(%s)"
    assert admin.rows(candidates, d.store) == []
    admin.value("UPDATE cloud.objects SET released_at = now() - interval '2 days' "
                "WHERE store_id = %s AND content_key = %s", d.store, old)
    assert admin.rows(candidates, d.store) == [{"content_key": old, "reason": "unreferenced"}]
    # The object-store collector never takes a directory store's objects.
    assert admin.value("SELECT count(*) FROM cloud.gc_candidates(100000) "
                       "WHERE store_id = %s", d.store) == 0
    assert admin.rows("SELECT * FROM cloud.gc_claim(%s, %s)", d.store, old) != []
    assert admin.rows("SELECT * FROM cloud.gc_holds_content(%s, %s)", d.store, [old]) == []
    with sql_error("CM405"):
        admin.rows(candidates, s3.store)


def test_a_store_keeps_its_kind_once_it_holds_content(accounts, admin):
    d = accounts.desktop()
    d.upload("/f", b"x")
    with sql_error("CM409"):
        admin.value("SELECT cloud.admin_set_content_kind(%s, 'directory')", d.store)
    admin.value("SELECT cloud.admin_set_content_kind(%s, 's3')", d.store)  # no change
    with sql_error("CM422"):
        admin.value("SELECT cloud.admin_set_content_kind(%s, 'webdav')", d.store)
    with sql_error("CM404"):
        admin.value("SELECT cloud.admin_set_content_kind(%s, 'directory')", -1)


@pytest.mark.parametrize("statement", [
    "SELECT cloud.admin_set_content_kind({store}, 's3')",
    "SELECT * FROM cloud.gc_holds_content({store}, ARRAY['00'])",
    "SELECT * FROM cloud.gc_directory_candidates({store})",
    "SELECT cloud._presign_s3('GET', '{store}/x')",
    "UPDATE cloud.stores SET content_kind = 's3'",
])
def test_desktops_only_call_their_functions(accounts, admin, statement):
    d = directory_desktop(accounts, admin)
    with sql_error("42501"):
        d.db.value(statement.format(store=d.store))


def test_published_files_of_a_directory_store_are_read_by_key(accounts, admin, engines):
    d = directory_desktop(accounts, admin)
    key = put(d, "/pub/a.jpg", b"abc")
    d.mkdirs({"path": "/pub", "lists": {"hx": [["category", "1"]]}})
    reader = engines.connect(*accounts.content_role(d.store))
    rows = reader.rows("SELECT * FROM cloud.published_source(%s, %s)", d.store, "/pub/a.jpg")
    assert rows == [{"path": "/pub/a.jpg", "content_key": key, "size": 3, "md5": md5(b"abc")}]
    with sql_error("CM404"):
        reader.rows("SELECT * FROM cloud.published_source(%s, %s)", d.store, "/elsewhere")
    s3 = accounts.desktop()
    with sql_error("CM405"):
        s3.table("published_source", "/f")
