"""Content-service publications: times, kinds, categories, paging and the
files they publish."""
import hashlib
import json

import pytest

from conftest import http, sql_error


def publish(d, path, *pairs, thumbs=None):
    lists = {"hx": [list(p) for p in pairs]}
    if thumbs is not None:
        lists["thumbnailList"] = thumbs
    d.mkdirs({"path": path, "lists": lists})


def pubs(d, category, after=0, page=1, size=100, ap=None, need_name=False):
    return d.table("publication_page", category, after, page, size, ap, need_name)


def test_publication_times_increase_strictly_and_kinds_follow(accounts):
    d = accounts.desktop()
    for i in range(5):  # all within one second
        publish(d, f"/p{i}", ("category", "2"))
    publish(d, "/p1", ("category", "2"), ("note", "again"))
    rows = pubs(d, 2)
    times = [r["ts"] for r in rows]
    assert times == sorted(set(times)) and len(times) == 5
    assert [(r["path"], r["kind"]) for r in rows] == \
        [("/p0", 1), ("/p2", 1), ("/p3", 1), ("/p4", 1), ("/p1", 2)]
    assert d.call("latest_publication", 2) == times[-1]
    assert d.call("count_publications", 2, times[1]) == 3
    assert [r["path"] for r in pubs(d, 2, after=times[2])] == ["/p4", "/p1"]
    assert [r["path"] for r in pubs(d, 2, page=2, size=2)] == ["/p3", "/p4"]
    # Emptying "hx" withdraws the publication.
    d.call("update_folders", json.dumps([{"path": "/p0", "lists": {"hx": []}}]), False)
    assert d.call("count_publications", 2, 0) == 4


@pytest.mark.parametrize("text, category", [
    ("7", 7), ("  -3", -3), ("+4 ", 4), ("\t12", 12), ("12abc", 0), ("", 0),
    ("2147483647", 2147483647), ("2147483648", 0), ("1.5", 0),
])
def test_category_is_read_as_an_integer(accounts, text, category):
    d = accounts.desktop()
    publish(d, "/p", ("category", text))
    assert [r["category"] for r in pubs(d, category)] == [category]


def test_publication_filters_and_sizes(accounts):
    d = accounts.desktop()
    publish(d, "/a", ("category", "1"), ("AP", "x"), ("name", "A"))
    publish(d, "/b", ("category", "1"), ("AP", "y"))
    publish(d, "/c", ("category", "1"), ("name", "C"))
    publish(d, "/d", ("category", "9"), ("AP", "x"))
    d.upload("/a/one", b"12345")
    d.upload("/a/sub/two", b"678")
    paths = lambda rows: [r["path"] for r in rows]
    assert paths(pubs(d, 1, ap="x")) == ["/a"]
    assert paths(pubs(d, 1, need_name=True)) == ["/a", "/c"]
    assert paths(pubs(d, 1, ap="y", need_name=True)) == []
    [a] = pubs(d, 1, ap="x")
    assert (a["size"], a["hx"]) == (8, [["category", "1"], ["AP", "x"], ["name", "A"]])
    with sql_error("CM422"):
        pubs(d, 1, page=0)


def test_publication_times_stay_within_32_bits(accounts, admin):
    d = accounts.desktop()
    publish(d, "/p", ("category", "1"))
    admin.value("UPDATE cloud.stores SET pub_ts = 4294967295 WHERE store_id = %s", d.store)
    rev = d.call("latest_revision")
    with sql_error("CM500") as e:
        publish(d, "/q", ("category", "1"))
    assert "exhausted" in str(e["error"])
    assert (d.call("latest_revision"), d.item("/q")) == (rev, None)


def test_published_files_are_found_by_name_path_or_thumbnail(accounts, engines):
    d = accounts.desktop()
    d.mkdirs("/lib")
    d.upload("/lib/thumb.jpg", b"thumb")
    d.upload("/lib/hidden.jpg", b"hidden")
    publish(d, "/pub", ("category", "1"), thumbs=[["/lib/thumb.jpg", "service-name-1"]])
    d.upload("/pub/inside/photo.jpg", b"photo")
    content = engines.connect(*accounts.content_role(d.store))
    find = lambda source: content.rows(
        "SELECT path, size FROM cloud.published_download_url(%s, %s)", d.store, source)
    assert find("service-name-1") == [{"path": "/lib/thumb.jpg", "size": 5}]
    assert find("/lib/thumb.jpg") == [{"path": "/lib/thumb.jpg", "size": 5}]
    assert find("pub/inside/photo.jpg") == [{"path": "/pub/inside/photo.jpg", "size": 5}]
    [url] = content.rows("SELECT url, md5 FROM cloud.published_download_url(%s, %s)",
                         d.store, "service-name-1")
    status, body, _ = http("GET", url["url"])
    assert (status, hashlib.md5(body).hexdigest()) == (200, url["md5"])
    for source in ["/lib/hidden.jpg", "/pub", "unknown-name", "/../x"]:
        with sql_error("CM404"):
            find(source)
