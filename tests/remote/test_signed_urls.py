"""A URL the catalog signed does one thing: headers the desktop adds to it
are refused by the object store (their values are signed, or the bucket's
policy and public-access block refuse them), and nothing is stored, copied
or exposed. Pending uploads reserve their bytes and are bounded; a commit
may be asked again; a second multipart upload of one URL is never the
file's."""
import hashlib
import json
import urllib.parse

import pytest

from conftest import MiB, http, s3_code, sql_error

ALL_USERS = 'uri="http://acs.amazonaws.com/groups/global/AllUsers"'
CUSTOMER_KEY = {
    "x-amz-server-side-encryption-customer-algorithm": "AES256",
    "x-amz-server-side-encryption-customer-key": "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDE=",
    "x-amz-server-side-encryption-customer-key-MD5": "KYvwGXoFFJ42a2u2GDWhwQ==",
}
LOCK = {"x-amz-object-lock-mode": "GOVERNANCE",
        "x-amz-object-lock-retain-until-date": "2030-01-01T00:00:00Z"}

# (name, headers added); "{source}" is another store's object.
FORMS = [
    ("copy", {"x-amz-copy-source": "{source}"}),
    ("copy replacing metadata", {"x-amz-copy-source": "{source}",
                                 "x-amz-metadata-directive": "REPLACE"}),
    ("public ACL", {"x-amz-acl": "public-read"}),
    ("grant read", {"x-amz-grant-read": ALL_USERS}),
    ("grant full control", {"x-amz-grant-full-control": ALL_USERS}),
    ("grant ACL write", {"x-amz-grant-write-acp": ALL_USERS}),
    ("tagging", {"x-amz-tagging": "a=b"}),
    ("website redirect", {"x-amz-website-redirect-location": "https://example.org/"}),
    ("object lock", LOCK),
    ("legal hold", {"x-amz-object-lock-legal-hold": "ON"}),
    ("customer key", CUSTOMER_KEY),
    ("server-side encryption", {"x-amz-server-side-encryption": "AES256"}),
    ("storage class", {"x-amz-storage-class": "STANDARD_IA"}),
]


def begin(d, path, data, parts=None):
    return d.table("start_upload", path, len(data), hashlib.md5(data).hexdigest(), parts)


def with_forms(headers, added, source):
    return dict(headers, **{k: v.format(source=source) for k, v in added.items()})


def used(admin, store):
    return admin.value("SELECT used_bytes FROM cloud.stores WHERE store_id = %s", store)


def anonymous(engines, bucket, name):
    return http("GET", f"{engines.s3['S3_ENDPOINT']}/{bucket}/{name}")[0]


@pytest.fixture
def victim(accounts, admin):
    """Another store's committed object (its name, as a leaked URL shows it)."""
    other = accounts.desktop()
    key = other.upload("/secret", b"s" * (3 * MiB))
    bucket = admin.value("SELECT bucket FROM cloud.s3_config")
    return bucket, f"{other.store}/{key}"


@pytest.mark.parametrize("name,added", FORMS, ids=[f[0] for f in FORMS])
def test_a_signed_put_refuses_every_other_form(name, added, accounts, admin, engines, victim):
    bucket, source = victim
    d = accounts.desktop()
    before = used(admin, d.store)
    # A declared empty file: what a copy would turn into 3 MiB.
    [put] = begin(d, "/f", b"")
    status, body, _ = http("PUT", put["url"], b"",
                           with_forms(put["headers"], added, f"{bucket}/{source}"))
    assert 400 <= status < 500, (status, body)
    name_ = f"{d.store}/{put['content_key']}"
    assert http("GET", admin.value("SELECT cloud.admin_presign('GET', %s)", name_))[0] == 404
    assert anonymous(engines, bucket, name_) in (403, 404)
    assert used(admin, d.store) == before
    # The step's own headers still do what was signed, privately.
    status, body, _ = http("PUT", put["url"], b"", put["headers"])
    assert status == 200, body
    assert anonymous(engines, bucket, name_) == 403


CREATE_FORMS = [f for f in FORMS if not f[0].startswith("copy")]
# radosgw 16 evaluates no policy condition on CreateMultipartUpload and these
# headers take no value that disables them: the store accepts them (see the
# README's threat model). The test keeps them in view.
KNOWN_CREATE_GAPS = {"object lock", "legal hold", "server-side encryption"}


@pytest.mark.parametrize("name,added", CREATE_FORMS, ids=[f[0] for f in CREATE_FORMS])
def test_a_signed_multipart_create_refuses_every_other_form(name, added, accounts, admin):
    d = accounts.desktop()
    data = b"m" * (6 * MiB)
    parts = [hashlib.md5(data[:5 * MiB]).hexdigest(), hashlib.md5(data[5 * MiB:]).hexdigest()]
    [create] = begin(d, "/big", data, parts)
    status, body, _ = http("POST", create["url"], b"", dict(create["headers"], **added))
    if name in KNOWN_CREATE_GAPS:
        assert status == 200, body
        upload_id = body.decode().split("<UploadId>")[1].split("</UploadId>")[0]
        url = admin.value("SELECT cloud.admin_presign('DELETE', %s, %s::jsonb)",
                          f"{d.store}/{create['content_key']}", json.dumps({"uploadId": upload_id}))
        assert http("DELETE", url)[0] == 204
        return
    assert 400 <= status < 500, (status, body)
    listing = http("GET", admin.value("SELECT cloud.admin_presign('GET', '', %s::jsonb)",
                                      json.dumps({"uploads": "", "prefix": f"{d.store}/"})))[1]
    assert b"<Upload>" not in listing


def test_a_signed_part_is_no_copy_and_the_file_comes_back_whole(accounts, admin, engines, victim):
    bucket, source = victim
    d = accounts.desktop()
    data = bytes(range(256)) * (24 * 1024)  # 6 MiB
    parts = [hashlib.md5(data[:5 * MiB]).hexdigest(), hashlib.md5(data[5 * MiB:]).hexdigest()]
    [create] = begin(d, "/big", data, parts)
    status, body, _ = http("POST", create["url"], b"", create["headers"])
    assert status == 200, body
    upload_id = body.decode().split("<UploadId>")[1].split("</UploadId>")[0]
    steps = d.table("upload_parts", create["content_key"], upload_id)
    part1 = steps[0]
    copied = dict(part1["headers"], **{"x-amz-copy-source": f"{bucket}/{source}",
                                       "x-amz-copy-source-range": "bytes=0-5242879",
                                       "Content-Length": "0"})
    status, body, _ = http("PUT", part1["url"], b"", copied)
    assert status == 403, body
    for step, chunk in zip(steps[:2], (data[:5 * MiB], data[5 * MiB:])):
        status, body, _ = http("PUT", step["url"], chunk, step["headers"])
        assert status == 200, body
    complete = next(s for s in steps if s["step"] == "complete")
    status, body, _ = http("POST", complete["url"], complete["body"].encode(), complete["headers"])
    assert status == 200 and b"<Code>" not in body, body
    d.call("commit_upload", create["content_key"], None, None)
    [down] = d.table("download_urls", ["/big"])
    assert http("GET", down["url"])[:2] == (200, data)
    name = f"{d.store}/{create['content_key']}"
    assert anonymous(engines, admin.value("SELECT bucket FROM cloud.s3_config"), name) == 403


def test_the_bucket_refuses_unsigned_forms_even_to_its_owner(accounts, admin):
    d = accounts.desktop()
    # The catalog's own keys sign a PUT that does not sign the ACL: the
    # bucket's policy and public-access block still refuse the forms.
    name = f"{d.store}/{'a' * 32}"
    for added in ({"x-amz-acl": "public-read"}, {"x-amz-grant-read": ALL_USERS},
                  {"x-amz-server-side-encryption": "AES256"}):
        url = admin.value("SELECT cloud.admin_presign('PUT', %s, '{}', %s::jsonb)", name,
                          json.dumps({"content-length": "0"}))
        status, body, _ = http("PUT", url, b"", dict(added, **{"Content-Length": "0"}))
        assert (status, s3_code(body)) == (403, "AccessDenied"), added
    # The desktop's probe (cloudmgr-store remote check) sees the policy.
    probe = d.call("probe_policy_url")
    status, body, _ = http("PUT", probe, b"", {"Content-Length": "0",
                                                "x-amz-server-side-encryption": "AES256"})
    assert (status, s3_code(body)) == (403, "AccessDenied")


def test_the_previous_librarys_begin_upload_is_refused_by_name(accounts):
    d = accounts.desktop()
    with sql_error("CM426") as e:
        d.table("begin_upload", "/f", 1, hashlib.md5(b"x").hexdigest(), None)
    assert "1.1.0" in str(e["error"])


def test_pending_uploads_reserve_their_bytes_and_are_bounded(accounts, admin):
    d = accounts.desktop(quota=100)
    [first] = begin(d, "/a", b"x" * 60)
    with sql_error("CM507") as e:
        begin(d, "/b", b"y" * 60)
    assert "pending" in str(e["error"])
    d.call("cancel_upload", first["content_key"])
    [second] = begin(d, "/b", b"y" * 60)
    # Replacing a file reserves only what it adds.
    status, _, _ = http("PUT", second["url"], b"y" * 60, second["headers"])
    assert status == 200
    d.call("commit_upload", second["content_key"], None, None)
    begin(d, "/b", b"z" * 90)
    with sql_error("CM507"):
        begin(d, "/c", b"z" * 20)

    many = accounts.desktop()
    admin.value("SELECT cloud.admin_set_max_pending(3)")
    try:
        for i in range(3):
            begin(many, f"/f{i}", b"x")
        with sql_error("CM507") as e:
            begin(many, "/f3", b"x")
        assert "3 uploads pending" in str(e["error"])
    finally:
        admin.value("SELECT cloud.admin_set_max_pending(1000)")


def test_a_commit_asked_again_answers_its_revision(accounts):
    d = accounts.desktop()
    data = b"once"
    [put] = begin(d, "/f", data)
    assert http("PUT", put["url"], data, put["headers"])[0] == 200
    rev = d.call("commit_upload", put["content_key"], None, None)
    assert d.call("commit_upload", put["content_key"], None, None) == rev
    assert [c["path"] for c in d.changes()] == ["/f"]
    with sql_error("CM412"):
        d.call("commit_upload", "0" * 32, None, None)


def test_a_second_multipart_upload_of_one_url_is_never_the_files(accounts, admin):
    d = accounts.desktop()
    data = b"m" * (6 * MiB)
    parts = [hashlib.md5(data[:5 * MiB]).hexdigest(), hashlib.md5(data[5 * MiB:]).hexdigest()]
    [create] = begin(d, "/big", data, parts)
    ids = []
    for _ in range(2):
        status, body, _ = http("POST", create["url"], b"", create["headers"])
        assert status == 200, body
        ids.append(body.decode().split("<UploadId>")[1].split("</UploadId>")[0])
    d.table("upload_parts", create["content_key"], ids[0])
    d.table("upload_parts", create["content_key"], ids[0])  # renewed URLs
    with sql_error("CM409"):
        d.table("upload_parts", create["content_key"], ids[1])
    name = f"{d.store}/{create['content_key']}"
    unknown = admin.rows(
        "SELECT * FROM cloud.gc_unknown_uploads(%s, %s, ARRAY[now() - interval '1 hour', "
        "now() - interval '1 hour', now()])", [name, name, name], ids + ["fresh"])
    assert unknown == [{"object_name": name, "upload_id": ids[1]}]
    for upload_id in ids:
        url = admin.value("SELECT cloud.admin_presign('DELETE', %s, %s::jsonb)", name,
                          json.dumps({"uploadId": upload_id}))
        assert http("DELETE", url)[0] == 204


def test_an_abandoned_upload_reserves_nothing_and_is_collected(accounts, admin):
    d = accounts.desktop(quota=7 * MiB)
    data = b"m" * (6 * MiB)
    parts = [hashlib.md5(data[:5 * MiB]).hexdigest(), hashlib.md5(data[5 * MiB:]).hexdigest()]
    [create] = begin(d, "/big", data, parts)
    status, body, _ = http("POST", create["url"], b"", create["headers"])
    upload_id = body.decode().split("<UploadId>")[1].split("</UploadId>")[0]
    d.table("upload_parts", create["content_key"], upload_id)
    with sql_error("CM507"):
        begin(d, "/other", data, parts)
    # The abort got no answer: the desktop abandons the upload.
    d.call("abandon_upload", create["content_key"])
    with sql_error("CM412"):
        d.call("commit_upload", create["content_key"], None, None)
    with sql_error("CM412"):
        d.table("upload_parts", create["content_key"], upload_id)
    [other] = begin(d, "/other", data, parts)
    d.call("cancel_upload", other["content_key"])
    admin.value("SELECT cloud.admin_set_limits(1, NULL, NULL, NULL)")
    try:
        import time
        time.sleep(1.5)
        [row] = admin.rows("SELECT content_key, upload_id, reason FROM cloud.gc_candidates() "
                           "WHERE store_id = %s", d.store)
        assert row == {"content_key": create["content_key"], "upload_id": upload_id,
                       "reason": "abandoned upload"}
        assert admin.rows("SELECT * FROM cloud.gc_claim(%s, %s)", d.store,
                          create["content_key"]) == [
            {"object_name": f"{d.store}/{create['content_key']}", "upload_id": upload_id}]
    finally:
        admin.value("SELECT cloud.admin_set_limits(900, NULL, NULL, NULL)")
    url = admin.value("SELECT cloud.admin_presign('DELETE', %s, %s::jsonb)",
                      f"{d.store}/{create['content_key']}", json.dumps({"uploadId": upload_id}))
    assert http("DELETE", url)[0] == 204
