"""Folders, moves, copies and deletions: the semantics the local store has,
kept by the catalog's functions."""
import json
import os

import pytest

from conftest import sql_error


def test_create_folders_merges_pairs_and_creates_parents(accounts):
    d = accounts.desktop()
    d.mkdirs({"path": "/a/b", "media_type": "album", "meta": [["k1", "a"], ["k2", "b"]]})
    assert d.item("/a")["meta"] == [] and d.item("/a")["is_folder"]
    rev = d.mkdirs({"path": "/a/b", "meta": [["k3", "c"], ["k1", "x"], ["k3", "d"]]})
    b = d.item("/a/b")
    assert b["meta"] == [["k1", "x"], ["k2", "b"], ["k3", "d"]]
    assert b["media_type"] == "album"
    # A request that brings nothing new records nothing.
    assert d.mkdirs("/a/b", {"path": "/a/b", "media_type": "album"}) == rev
    assert d.mkdirs({"path": "/a/b", "media_type": "other"}) == rev + 1
    d.upload("/a/file", b"1")
    with sql_error("CM409"):
        d.mkdirs("/a/file")
    with sql_error("CM409"):
        d.mkdirs("/a/file/below")
    assert d.call("latest_revision") == rev + 2


def test_update_folders_merges_or_replaces_and_writes_lists(accounts):
    d = accounts.desktop()
    d.mkdirs({"path": "/f", "meta": [["a", "1"], ["b", "2"]],
              "lists": {"tags": [["t", "1"]], "more": [["m", "1"]]}})
    d.call("update_folders", json.dumps([{"path": "/f", "meta": [["b", "3"]],
                                          "lists": {"tags": [["t", "2"], ["t", "3"]]}}]), False)
    f = d.item("/f")
    assert f["meta"] == [["a", "1"], ["b", "3"]]
    assert f["lists"] == {"tags": [["t", "2"], ["t", "3"]], "more": [["m", "1"]]}
    d.call("update_folders", json.dumps([{"path": "/f", "meta": [["c", "4"]]}]), True)
    assert d.item("/f")["meta"] == [["c", "4"]]
    d.upload("/file", b"x")
    for path in ["/missing", "/file"]:
        with sql_error("CM404"):
            d.call("update_folders", json.dumps([{"path": path}]), False)


@pytest.mark.parametrize("requests", [
    {"path": "/x"},                            # not a list
    [["/x"]],                                  # not objects
    [{"path": "/x", "meta": {"k": "v"}}],      # pairs must be a list
    [{"path": "/x", "meta": [["k"]]}],
    [{"path": "/x", "meta": [["k", 1]]}],
    [{"path": "/x", "lists": [["k", "v"]]}],   # lists must be an object
    [{"path": "/x", "lists": {"l": [["k", "v", "w"]]}}],
    [{"path": "/x", "media_type": 3}],
])
def test_malformed_requests_are_refused_whole(accounts, requests):
    d = accounts.desktop()
    if isinstance(requests, list):
        requests = [{"path": "/ok"}] + requests
    with sql_error("CM422"):
        d.call("create_folders", json.dumps(requests))
    assert d.call("latest_revision") == 0


def expand(value):
    """The bytes of a path of tests/data/cloud_paths.json: a text or a list of
    parts (a text, {"repeat", "times"} or {"hex"})."""
    if isinstance(value, str):
        return value.encode()
    out = b""
    for part in value:
        if isinstance(part, str):
            out += part.encode()
        elif "repeat" in part:
            out += part["repeat"].encode() * part["times"]
        else:
            out += bytes.fromhex(part["hex"])
    return out


def cloud_path_cases():
    """The cases the C++ tests of the path rules read too, as (path, use,
    normal) with texts. A path that a PostgreSQL text cannot carry (a NUL, or
    bytes that are not UTF-8) is left out: no caller can send it."""
    with open(os.path.join(os.path.dirname(__file__), "..", "data",
                           "cloud_paths.json"), encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    result = []
    for case in cases:
        try:
            path = expand(case["path"]).decode()
        except UnicodeDecodeError:
            continue
        if "\0" in path:
            continue
        normal = None if case["normal"] is None else expand(case["normal"]).decode()
        result.append((path, case["use"], normal))
    assert len(result) > 40
    return result


def test_normal_path_of_each_case(admin):
    for path, use, normal in cloud_path_cases():
        got = admin.value("SELECT cloud._normal_path(%s, %s)", path, use == "folder")
        assert got == normal, (use, path[:80])


def test_folders_take_the_normal_form_or_are_refused(accounts):
    d = accounts.desktop()
    for path, use, normal in cloud_path_cases():
        if use != "item":
            continue
        if normal is None:
            with sql_error("CM400"):
                d.mkdirs(path)
        else:
            d.mkdirs(path)
            assert d.item(normal)["path"] == normal, path[:80]


def test_delete_and_move(accounts):
    d = accounts.desktop()
    d.mkdirs("/a/b/c", "/ab")
    d.upload("/a/b/f", b"12345")
    with sql_error("CM404"):
        d.call("delete_item", "/nothing")
    with sql_error("CM409"):
        d.call("move_item", "/a", "/ab")
    with sql_error("CM400"):
        d.call("move_item", "/a", "/a/b/inside")
    rev = d.call("latest_revision")
    assert d.call("move_item", "/a", "/a") == rev
    d.call("move_item", "/a/b", "/new/place")
    assert d.item("/a/b") is None and d.item("/new")["is_folder"]
    assert d.item("/new/place/f")["size"] == 5 and d.item("/new/place/c")
    assert d.call("folder_size", "/new") == 5
    d.call("delete_item", "/new")
    assert [r["path"] for r in accounts.admin.rows(
        "SELECT path FROM cloud.items WHERE store_id = %s ORDER BY path", d.store)] \
        == ["/a", "/ab"]
    assert d.call("used_bytes") == 0


def test_copy_folder(accounts):
    d = accounts.desktop()
    d.mkdirs({"path": "/s/sub", "meta": [["k", "v"]], "lists": {"hx": [["category", "1"]]}})
    d.upload("/s/sub/f", b"abc", meta=[["a", "1"]])
    d.mkdirs("/t/sub")
    d.upload("/t/sub/f", b"old-content", meta=[["a", "0"], ["z", "9"]])
    d.call("copy_folder", "/s", "/t")
    copied = d.item("/t/sub/f")
    assert (copied["size"], copied["meta"]) == (3, [["a", "1"], ["z", "9"]])
    assert d.item("/t/sub")["meta"] == []       # an existing folder is kept
    d.call("copy_folder", "/s", "/u")
    assert d.item("/u/sub")["meta"] == [["k", "v"]]
    assert d.item("/u/sub")["lists"] == {}      # named lists are not copied
    assert d.call("used_bytes") == 9
    assert d.call("folder_size", "/") == 9 and d.call("folder_size", "/u") == 3
    with sql_error("CM400"):
        d.call("copy_folder", "/s", "/s/sub/x")
    with sql_error("CM404"):
        d.call("copy_folder", "/s/sub/f", "/v")
    with sql_error("CM404"):
        d.call("folder_size", "/s/sub/f")


def test_a_copy_past_the_quota_changes_nothing(accounts):
    d = accounts.desktop(quota=10)
    d.upload("/s/f", b"123456")
    rev = d.call("latest_revision")
    with sql_error("CM507"):
        d.call("copy_folder", "/s", "/t")
    assert (d.call("latest_revision"), d.item("/t"), d.call("used_bytes")) == (rev, None, 6)


def test_account_info(accounts, admin):
    d = accounts.desktop(quota=12345, email="someone@example.org")
    admin.value("SELECT cloud.admin_set_links(%s, %s)", d.store,
                json.dumps({"0": "https://example.org/help", "7": "https://example.org/buy"}))
    admin.value("SELECT cloud.admin_set_account(%s, p_expiration => 1900000000)", d.store)
    d.upload("/f", b"abc")
    [info] = d.table("account_info")
    assert {k: info[k] for k in ("email", "quota_bytes", "used_bytes", "expiration")} == \
        {"email": "someone@example.org", "quota_bytes": 12345, "used_bytes": 3,
         "expiration": 1900000000}
    assert info["links"] == {"0": "https://example.org/help", "7": "https://example.org/buy"}
    assert 0 < info["server_time"] < 1 << 32
    assert d.db.rows("SELECT * FROM cloud.my_stores()") == \
        [{"store_id": d.store, "email": "someone@example.org", "can_write": True}]
