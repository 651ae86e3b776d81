"""Parts signed as they are read: a multipart upload started without MD5s
gets each part's URL from sign_parts with that part's MD5, the complete step
from complete_parts once every part is signed, and declares the file's MD5
at commit. A URL signs one part of one upload of its starter, with the
length the reservation fixes and the MD5 it was first signed with."""
import hashlib
import json
import urllib.error
import urllib.parse

import pytest

from conftest import MiB, http, sql_error

PART = 5 * MiB  # the engines' part size


def upload_id_of(body):
    return body.decode().split("<UploadId>")[1].split("</UploadId>")[0]


def md5(data):
    return hashlib.md5(data).hexdigest()


class Deferred:
    """A multipart upload of `data` started without MD5s, created in the
    object store and recorded with the catalog."""

    def __init__(self, d, path, data):
        self.d, self.data = d, data
        [create] = d.table("start_upload", path, len(data), None, None)
        assert create["step"] == "create"
        self.key = create["content_key"]
        status, body, _ = http("POST", create["url"], b"", create["headers"])
        assert status == 200, body
        self.upload_id = upload_id_of(body)
        [abort] = self.sign(1, [])
        assert abort["step"] == "abort"

    def chunk(self, n):
        return self.data[(n - 1) * PART:n * PART]

    def sign(self, first, md5s):
        return self.d.table("sign_parts", self.key, self.upload_id, first, md5s)

    def put(self, n):
        [step, abort] = self.sign(n, [md5(self.chunk(n))])
        assert (step["step"], step["part_number"], abort["step"]) == ("part", n, "abort")
        status, body, _ = http("PUT", step["url"], self.chunk(n), step["headers"])
        assert status == 200, body
        return step

    def complete(self):
        steps = self.d.table("complete_parts", self.key, self.upload_id)
        assert [s["step"] for s in steps] == ["complete", "abort"]
        status, body, _ = http("POST", steps[0]["url"], steps[0]["body"].encode(),
                               steps[0]["headers"])
        assert status == 200 and b"<Code>" not in body, body
        return steps


def refused(method, url, body, headers):
    """Whether the object store refused a request: a 4xx, or the connection
    closed before the body was taken."""
    try:
        status, answer, _ = http(method, url, body, headers)
    except urllib.error.URLError:
        return True
    return 400 <= status < 500


def object_name(d, key):
    return f"{d.store}/{key}"


def test_parts_signed_on_demand_come_back_whole_with_the_etag_the_catalog_expects(
        accounts, admin):
    d = accounts.desktop()
    data = bytes(range(256)) * (4096 * 5 * 2) + b"tail"  # two full parts and a short one
    up = Deferred(d, "/big", data)
    for n in (3, 1, 2):  # any order, as parallel parts go
        up.put(n)
    up.complete()
    d.call("commit_upload", up.key, None, None, md5(data))
    item = d.item("/big")
    assert (item["size"], item["md5"]) == (len(data), md5(data))
    [down] = d.table("download_urls", ["/big"])
    assert http("GET", down["url"])[:2] == (200, data)
    # The object store's ETag is the one the signed part MD5s make.
    etag = admin.value("SELECT etag FROM cloud.objects WHERE store_id = %s AND content_key = %s",
                       d.store, up.key)
    digests = b"".join(hashlib.md5(up.chunk(n)).digest() for n in (1, 2, 3))
    assert etag == hashlib.md5(digests).hexdigest() + "-3"
    head = http("HEAD", admin.value("SELECT cloud.admin_presign('HEAD', %s)",
                                    object_name(d, up.key)))
    etags = [v for k, v in head[2].items() if k.lower() == "etag"]
    assert head[0] == 200 and [e.strip('"') for e in etags] == [etag]


def test_a_part_url_is_for_its_part_of_its_starters_upload_only(accounts, admin):
    d = accounts.desktop()
    data = b"a" * PART + b"b" * PART + b"c"
    up = Deferred(d, "/big", data)
    part1 = md5(up.chunk(1))
    # Another store's desktop, and another desktop of the same store.
    stranger = accounts.desktop()
    neighbour = accounts.desktop(store=d.store)
    for other in (stranger, neighbour):
        with sql_error("CM412"):
            other.table("sign_parts", up.key, up.upload_id, 1, [part1])
        with sql_error("CM412"):
            other.table("complete_parts", up.key, up.upload_id)
    # Part numbers outside the reservation, malformed MD5s, another upload.
    for first, md5s, code in [(0, [part1], "CM422"), (4, [part1], "CM422"),
                              (3, [part1, part1], "CM422"), (1, ["not-an-md5"], "CM422"),
                              (1, None, "CM422")]:
        with sql_error(code):
            up.sign(first, md5s)
    with sql_error("CM409"):
        d.table("sign_parts", up.key, "another-upload-id", 1, [part1])
    # The previous call that signs every part at once has none to sign.
    with sql_error("CM422"):
        d.table("upload_parts", up.key, up.upload_id)
    step = up.put(1)
    # A part keeps the MD5 it was first signed with; signing it again with
    # that MD5 renews its URL.
    with sql_error("CM409"):
        up.sign(1, [md5(b"other bytes")])
    assert up.sign(1, [part1])[0]["step"] == "part"
    # The URL sends no other bytes: a replay with other content, more or
    # fewer bytes than the part's length.
    for body in (b"x" * PART, up.chunk(1) + b"more", up.chunk(1)[:-1]):
        assert refused("PUT", step["url"], body,
                       dict(step["headers"], **{"Content-Length": str(len(body))}))
    # An edited URL: the same signature for another part number.
    parts = urllib.parse.urlsplit(step["url"])
    query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
    query["partNumber"] = ["2"]
    edited = parts._replace(query=urllib.parse.urlencode(query, doseq=True)).geturl()
    assert refused("PUT", edited, up.chunk(2), step["headers"])
    # Nothing completes or commits before every part is signed.
    with sql_error("CM412"):
        d.table("complete_parts", up.key, up.upload_id)
    with sql_error("CM412"):
        d.call("commit_upload", up.key, None, None, md5(data))
    up.put(2)
    up.put(3)
    up.complete()
    d.call("commit_upload", up.key, None, None, md5(data))
    # The part that went up first is the object's: the replays were refused.
    [down] = d.table("download_urls", ["/big"])
    assert http("GET", down["url"])[:2] == (200, data)


def test_the_files_md5_is_declared_once(accounts):
    d = accounts.desktop()
    data = b"d" * PART + b"e"
    up = Deferred(d, "/big", data)
    up.put(1)
    up.put(2)
    up.complete()
    with sql_error("CM422"):  # an upload started without it gives it at commit
        d.call("commit_upload", up.key, None, None, None)
    with sql_error("CM422"):
        d.call("commit_upload", up.key, None, None, "not-an-md5")
    rev = d.call("commit_upload", up.key, None, None, md5(data))
    # Asked again: the same answer for the same statement, none for another.
    assert d.call("commit_upload", up.key, None, None, md5(data)) == rev
    assert d.call("commit_upload", up.key, None, None, None) == rev
    with sql_error("CM409"):
        d.call("commit_upload", up.key, None, None, md5(b"other"))
    # An upload that declared its MD5 at start commits with that one only.
    small = b"small file"
    [put] = d.table("start_upload", "/small", len(small), md5(small), None)
    assert http("PUT", put["url"], small, put["headers"])[0] == 200
    with sql_error("CM409"):
        d.call("commit_upload", put["content_key"], None, None, md5(b"other"))
    d.call("commit_upload", put["content_key"], None, None, md5(small))
    assert d.item("/small")["md5"] == md5(small)
    # A file up to the threshold declares its MD5 at start: its PUT signs it.
    with sql_error("CM422"):
        d.table("start_upload", "/small2", len(small), None, None)


def test_a_cancelled_deferred_upload_leaves_nothing(accounts, admin):
    d = accounts.desktop()
    data = b"f" * PART + b"g"
    up = Deferred(d, "/big", data)
    up.put(1)
    [abort] = up.sign(2, [md5(up.chunk(2))])[1:]
    assert http("DELETE", abort["url"])[0] == 204
    d.call("cancel_upload", up.key)
    assert admin.value("SELECT count(*) FROM cloud.objects WHERE store_id = %s", d.store) == 0
    listing = http("GET", admin.value("SELECT cloud.admin_presign('GET', '', %s::jsonb)",
                                      json.dumps({"uploads": "", "prefix": f"{d.store}/"})))[1]
    assert b"<Upload>" not in listing
    with sql_error("CM412"):
        up.sign(2, [md5(up.chunk(2))])
