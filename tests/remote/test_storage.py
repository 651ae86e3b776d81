"""Uploads and downloads through the catalog's presigned URLs against
radosgw: the object store itself holds the desktop to the signed bytes."""
import hashlib
import json
import os
import re

from conftest import MiB, http, s3_code, sql_error


def begin(d, path, data, parts=None):
    return d.table("start_upload", path, len(data), hashlib.md5(data).hexdigest(), parts)


def test_a_presigned_put_takes_only_the_signed_bytes(accounts):
    d = accounts.desktop()
    data = b"the photo's bytes"
    [put] = begin(d, "/album/photo.jpg", data)
    assert re.fullmatch(r"[0-9a-f]{32}", put["content_key"])
    assert "album" not in put["url"] and "photo" not in put["url"]
    # Other bytes of the same length: the object store checks Content-MD5.
    status, body, _ = http("PUT", put["url"], data[::-1], put["headers"])
    assert (status, s3_code(body)) == (400, "BadDigest")
    # Another length, or another MD5 header: the signature no longer fits.
    longer = dict(put["headers"], **{"Content-Length": str(len(data) + 1)})
    status, body, _ = http("PUT", put["url"], data + b"!", longer)
    assert (status, s3_code(body)) == (403, "SignatureDoesNotMatch")
    forged = dict(put["headers"], **{"Content-MD5": "1B2M2Y8AsgTpgAmY7PhCfg=="})
    status, body, _ = http("PUT", put["url"], b"", dict(forged, **{"Content-Length": "0"}))
    assert status == 403
    # Nothing committed yet.
    assert d.item("/album/photo.jpg") is None
    status, body, headers = http("PUT", put["url"], data, put["headers"])
    assert status == 200, body
    assert headers["ETag"].strip('"') == hashlib.md5(data).hexdigest()
    d.call("commit_upload", put["content_key"], "image/jpeg", json.dumps([["AP", "1"]]))
    item = d.item("/album/photo.jpg")
    assert (item["size"], item["md5"], item["media_type"], item["meta"]) == \
        (len(data), hashlib.md5(data).hexdigest(), "image/jpeg", [["AP", "1"]])
    [down] = d.table("download_urls", ["/album/photo.jpg"])
    assert (down["size"], down["md5"]) == (len(data), hashlib.md5(data).hexdigest())
    assert http("GET", down["url"])[:2] == (200, data)
    status, part, _ = http("GET", down["url"], headers={"Range": "bytes=4-8"})
    assert (status, part) == (206, data[4:9])


def test_edited_or_expired_urls_are_refused(accounts, admin):
    d = accounts.desktop()
    key_a = d.upload("/a", b"aaa")
    key_b = d.upload("/b", b"bbb")
    [down] = d.table("download_urls", ["/a"])
    status, body, _ = http("GET", down["url"].replace(key_a, key_b))
    assert (status, s3_code(body)) == (403, "SignatureDoesNotMatch")
    status, body, _ = http("PUT", down["url"], b"x", {"Content-Length": "1"})
    assert status == 403
    expired = admin.value(
        "SELECT cloud.admin_presign('GET', %s, p_expires => 60, p_at => now() - interval '1 hour')",
        f"{d.store}/{key_a}")
    status, body, _ = http("GET", expired)
    assert (status, s3_code(body)) == (403, "AccessDenied")


def test_multipart_upload_through_presigned_urls(accounts):
    d = accounts.desktop()
    data = os.urandom(5 * MiB) + os.urandom(5 * MiB) + b"tail"
    chunks = [data[i:i + 5 * MiB] for i in range(0, len(data), 5 * MiB)]
    parts = [hashlib.md5(c).hexdigest() for c in chunks]
    with sql_error("CM422"):  # the part MD5s must match the part size
        begin(d, "/big", data, parts[:2])
    with sql_error("CM422"):
        begin(d, "/small", b"x", ["0" * 32])
    [create] = begin(d, "/big", data, parts)
    assert (create["step"], create["method"]) == ("create", "POST")
    key = create["content_key"]
    with sql_error("CM412"):  # not committable before the upload exists
        d.call("commit_upload", key, None, None)
    status, body, _ = http("POST", create["url"], b"", create["headers"])
    assert status == 200, body
    upload_id = re.search(rb"<UploadId>(.*?)</UploadId>", body).group(1).decode()
    steps = d.table("upload_parts", key, upload_id)
    assert [(s["step"], s["part_number"]) for s in steps] == \
        [("part", 1), ("part", 2), ("part", 3), ("complete", None), ("abort", None)]
    part_steps, complete = steps[:3], steps[3]
    status, body, _ = http("PUT", part_steps[0]["url"], chunks[1][:5 * MiB], part_steps[0]["headers"])
    assert (status, s3_code(body)) == (400, "BadDigest")
    for step, chunk in zip(part_steps, chunks):
        assert http("PUT", step["url"], chunk, step["headers"])[0] == 200
    # Only the catalog's part list completes the object.
    shorter = complete["body"].split("<Part>")
    shorter = "<Part>".join(shorter[:-1]) + "</CompleteMultipartUpload>"
    status, body, _ = http("POST", complete["url"], shorter.encode(), complete["headers"])
    assert (status, s3_code(body)) == (400, "XAmzContentSHA256Mismatch")
    status, body, _ = http("POST", complete["url"], complete["body"].encode(), complete["headers"])
    assert status == 200, body
    d.call("commit_upload", key, None, None)
    item = d.item("/big")
    assert (item["size"], item["md5"]) == (len(data), hashlib.md5(data).hexdigest())
    [down] = d.table("download_urls", ["/big"])
    status, got, headers = http("GET", down["url"])
    assert status == 200 and hashlib.md5(got).hexdigest() == down["md5"]
    assert headers["ETag"].strip('"') != down["md5"]  # a multipart ETag is no MD5
    assert d.call("used_bytes") == len(data)


def test_quota_is_checked_at_begin_and_at_commit(accounts, admin):
    d = accounts.desktop(quota=100)
    d.upload("/a", b"x" * 60)
    with sql_error("CM507"):
        begin(d, "/b", b"y" * 41)
    [put] = begin(d, "/a", b"z" * 100)  # replacing counts the old size out
    d.call("cancel_upload", put["content_key"])  # pending uploads reserve their bytes
    [put2] = begin(d, "/c", b"w" * 40)
    assert http("PUT", put2["url"], b"w" * 40, put2["headers"])[0] == 200
    admin.value("SELECT cloud.admin_set_account(%s, p_quota_bytes => 90)", d.store)
    revision = d.call("latest_revision")
    with sql_error("CM507"):
        d.call("commit_upload", put2["content_key"], None, None)
    assert (d.call("latest_revision"), d.item("/c"), d.call("used_bytes")) == (revision, None, 60)
    # A store over its quota still deletes.
    d.call("delete_item", "/a")
    assert d.call("used_bytes") == 0
    assert put["content_key"]


def test_commit_refuses_unknown_or_mismatched_uploads(accounts):
    d = accounts.desktop()
    other = accounts.desktop()
    with sql_error("CM412"):
        d.call("commit_upload", "0" * 32, None, None)
    [put] = begin(other, "/f", b"data")
    with sql_error("CM412"):  # another store's upload
        d.call("commit_upload", put["content_key"], None, None)
    [put] = begin(d, "/f", b"data")
    d.mkdirs("/f")  # a folder took the path meanwhile
    with sql_error("CM409"):
        d.call("commit_upload", put["content_key"], None, None)
    with sql_error("CM409"):
        begin(d, "/f", b"data")
    d.upload("/file", b"1")
    with sql_error("CM409"):
        begin(d, "/file/below", b"data")
    with sql_error("CM404"):
        d.table("download_urls", ["/f"])
    with sql_error("CM422"):
        d.table("start_upload", "/g", 4, "not-an-md5", None)
    d.call("cancel_upload", put["content_key"])
    with sql_error("CM412"):
        d.call("commit_upload", put["content_key"], None, None)


def test_replacing_and_copying_share_and_release_objects(accounts, admin):
    d = accounts.desktop()
    d.mkdirs("/src")
    first = d.upload("/src/f", b"one", media_type="text/plain", meta=[["a", "1"], ["b", "2"]])
    d.call("copy_folder", "/src", "/dst")
    assert admin.value("SELECT refs FROM cloud.objects WHERE content_key = %s", first) == 2
    second = d.upload("/src/f", b"two!", meta=[["b", "3"], ["c", "4"]])
    assert second != first
    item = d.item("/src/f")
    assert (item["media_type"], item["meta"], item["size"]) == \
        ("text/plain", [["a", "1"], ["b", "3"], ["c", "4"]], 4)
    assert d.call("used_bytes") == 7
    d.call("delete_item", "/dst")
    row = admin.rows("SELECT refs, released_at FROM cloud.objects WHERE content_key = %s", first)
    assert row[0]["refs"] == 0 and row[0]["released_at"] is not None
    assert admin.rows("SELECT * FROM cloud.verify_counts(%s)", d.store) == \
        [{"what": "used_bytes", "recorded": 4, "counted": 4},
         {"what": "reserved_bytes", "recorded": 0, "counted": 0},
         {"what": "pending_uploads", "recorded": 0, "counted": 0}]


def test_the_collector_takes_only_what_nothing_can_use(accounts, admin, engines):
    d = accounts.desktop()
    old = d.upload("/f", b"old")
    d.upload("/f", b"new")
    [pending] = begin(d, "/p", b"pending")
    mine = lambda: [(r["content_key"], r["reason"]) for r in
                    admin.rows("SELECT * FROM cloud.gc_candidates() WHERE store_id = %s", d.store)]
    # Released just now, begun just now: download and upload URLs may live.
    assert mine() == []
    admin.value("UPDATE cloud.objects SET released_at = now() - interval '901 seconds' "
                "WHERE content_key = %s", old)
    admin.value("UPDATE cloud.objects SET created = now() - interval '2 days' "
                "WHERE content_key = %s", pending["content_key"])
    assert sorted(mine()) == sorted([(old, "unreferenced"),
                                     (pending["content_key"], "expired upload")])
    claimed = admin.rows("SELECT * FROM cloud.gc_claim(%s, %s)", d.store, pending["content_key"])
    assert claimed == [{"object_name": f"{d.store}/{pending['content_key']}", "upload_id": None}]
    assert admin.rows("SELECT * FROM cloud.gc_claim(%s, %s)", d.store, pending["content_key"]) == []
    with sql_error("CM412"):
        d.call("commit_upload", pending["content_key"], None, None)
    [live] = admin.rows("SELECT * FROM cloud.verify_files(%s)", d.store)
    names = [live["object_name"], f"{d.store}/{old}", f"{d.store}/{'f' * 32}", f"{d.store}/young"]
    unknown = admin.rows("SELECT cloud.gc_unknown_objects(%s, ARRAY[now() - interval '1 hour', "
                         "now() - interval '1 hour', now() - interval '1 hour', now()])", names)
    assert [r["gc_unknown_objects"] for r in unknown] == [f"{d.store}/{'f' * 32}"]
    assert (live["path"], live["size"], live["md5"]) == ("/f", 3, hashlib.md5(b"new").hexdigest())


def test_concurrent_commits_never_pass_the_quota_together(accounts, engines):
    import threading
    import psycopg2
    store = accounts.store(quota=200)
    role, token = accounts.user(store)
    d = accounts.desktop(store)
    puts = []
    for i in range(8):  # each fits alone; four together fill the quota
        data = bytes([i]) * 25
        [put] = begin(d, f"/f{i}", data)
        assert http("PUT", put["url"], data, put["headers"])[0] == 200
        puts.append(put["content_key"])
    # Lowered after the uploads began (their reservations fitted).
    accounts.admin.value("SELECT cloud.admin_set_account(%s, p_quota_bytes => 100)", store)
    results = []

    def commit(key):
        db = engines.connect(role, token)
        try:
            db.value("SELECT cloud.commit_upload(%s, %s)", store, key)
            results.append("ok")
        except psycopg2.Error as e:
            results.append(e.pgcode)

    threads = [threading.Thread(target=commit, args=(k,)) for k in puts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == ["CM507"] * 4 + ["ok"] * 4
    assert d.call("used_bytes") == 100
    assert d.call("latest_revision") == 4


def test_presigning_matches_the_published_query_string_example(engines):
    """The signing against the object store's published example of a
    presigned GET (its keys, region, time and expiry). The catalog signs
    path-style URLs, /bucket/key; the example's virtual-hosted /test.txt on
    host examplebucket.s3.amazonaws.com is the same canonical request as the
    bucket "test.txt" itself on that endpoint. The configuration is changed
    in a transaction that is rolled back."""
    db = engines.admin()
    db.conn.autocommit = False
    try:
        db.value("SELECT cloud.admin_set_storage(%s, %s, %s, %s, %s)",
                 "https://examplebucket.s3.amazonaws.com", "us-east-1", "test.txt",
                 "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")
        url = db.value("SELECT cloud._presign('GET', '', p_expires => 86400, "
                       "p_at => '2013-05-24T00:00:00Z')")
    finally:
        db.conn.rollback()
    assert url == (
        "https://examplebucket.s3.amazonaws.com/test.txt"
        "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
        "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
        "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
        "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404")
