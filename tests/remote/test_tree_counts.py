"""Tree copies, deletions and moves as whole statements, and the counters of
the store (bytes used, bytes and uploads reserved): the same records, order
and reference counts as one item at a time, counters that match what they
count."""
import hashlib

from conftest import sql_error


def changes_after(d, rev, **filters):
    return [(c["kind"], c["path"], c["is_folder"], c["size"], c["meta"])
            for c in d.changes(after=rev, **filters)]


def clean(admin, store):
    """The rows of verify_counts whose counter is not what it counts."""
    return [r for r in admin.rows("SELECT * FROM cloud.verify_counts(%s)", store)
            if r["recorded"] != r["counted"]]


def refs(admin, key):
    row = admin.rows("SELECT refs, released_at FROM cloud.objects WHERE content_key = %s", key)[0]
    return row["refs"], row["released_at"] is not None


def test_copy_delete_and_move_record_each_item_in_order(accounts, admin):
    d = accounts.desktop()
    d.mkdirs({"path": "/s/a", "meta": [["AP", "x"]]})
    shared = d.upload("/s/a/f1", b"shared", meta=[["name", "n"]])
    d.upload("/s/a/g", b"gg")
    d.call("copy_folder", "/s/a", "/s/c")            # /s/c/f1 shares the content
    d.mkdirs("/t/a")
    old = d.upload("/t/a/g", b"old-one", meta=[["z", "9"]])
    rev = d.call("latest_revision")

    d.call("copy_folder", "/s", "/t")
    assert changes_after(d, rev) == [
        (1, "/t/a/f1", False, 6, [["name", "n"]]),
        (2, "/t/a/g", False, 2, [["z", "9"]]),          # replaced, pairs merged
        (1, "/t/c", True, 0, [["AP", "x"]]),
        (1, "/t/c/f1", False, 6, [["name", "n"]]),
        (1, "/t/c/g", False, 2, [])]
    assert [c[1] for c in changes_after(d, rev, ap="x")] == ["/t/c"]
    assert [c[1] for c in changes_after(d, rev, need_name=True)] == ["/t/a/f1", "/t/c/f1"]
    assert refs(admin, shared) == (4, False)
    assert refs(admin, old) == (0, True)
    assert d.call("used_bytes") == 4 * 6 + 4 * 2
    assert clean(admin, d.store) == []

    rev = d.call("latest_revision")
    d.call("delete_item", "/t")
    assert [(c[0], c[1]) for c in changes_after(d, rev)] == [
        (3, p) for p in ["/t/c/g", "/t/c/f1", "/t/c", "/t/a/g", "/t/a/f1", "/t/a", "/t"]]
    assert refs(admin, shared) == (2, False)
    assert d.call("used_bytes") == 2 * 6 + 2 * 2

    rev = d.call("latest_revision")
    d.call("move_item", "/s", "/m")
    moved = changes_after(d, rev)
    assert [(c[0], c[1]) for c in moved] == \
        [(3, p) for p in ["/s/c/g", "/s/c/f1", "/s/c", "/s/a/g", "/s/a/f1", "/s/a", "/s"]] + \
        [(1, p) for p in ["/m", "/m/a", "/m/a/f1", "/m/a/g", "/m/c", "/m/c/f1", "/m/c/g"]]
    assert moved[9] == (1, "/m/a/f1", False, 6, [["name", "n"]])

    # Into its own parent: the copies land beside and inside the source.
    d.call("copy_folder", "/m/a", "/m")
    paths = [r["path"] for r in admin.rows(
        "SELECT path FROM cloud.items WHERE store_id = %s ORDER BY path", d.store)]
    assert paths == ["/m", "/m/a", "/m/a/f1", "/m/a/g", "/m/c", "/m/c/f1", "/m/c/g",
                     "/m/f1", "/m/g"]
    assert refs(admin, shared) == (3, False)
    assert clean(admin, d.store) == []
    # Changes run 1..latest without gaps through it all.
    assert [c["rev"] for c in d.changes()] == list(range(1, d.call("latest_revision") + 1))


def test_the_first_clash_in_path_order_stops_a_copy_and_changes_nothing(accounts):
    cases = [
        (["/t/a/"], "a folder blocks the copy"),         # a folder where the file /s/a goes
        (["/t/b"], "a file blocks the copy"),            # a file where the folder /s/b goes
        (["/t/b", "/t/a/"], "a folder blocks the copy"),  # /s/a comes first
    ]
    for blockers, message in cases:
        d = accounts.desktop()
        d.upload("/s/a", b"1")
        d.mkdirs("/s/b/c", "/t")
        for b in blockers:
            if b.endswith("/"):
                d.mkdirs(b.rstrip("/"))
            else:
                d.upload(b, b"22")
        rev, used = d.call("latest_revision"), d.call("used_bytes")
        with sql_error("CM409") as e:
            d.call("copy_folder", "/s", "/t")
        assert message in str(e["error"])
        assert (d.call("latest_revision"), d.call("used_bytes"), d.item("/t/b/c")) == \
            (rev, used, None)


def start(d, path, size):
    md5 = hashlib.md5(b"x" * size).hexdigest()
    return d.table("start_upload", path, size, md5, None)[0]["content_key"]


def test_pending_uploads_reserve_through_the_stores_counters(accounts, admin):
    d = accounts.desktop(quota=100)

    def counters():
        row = admin.rows("SELECT reserved_bytes, pending_uploads FROM cloud.stores "
                         "WHERE store_id = %s", d.store)[0]
        assert clean(admin, d.store) == []
        return row["reserved_bytes"], row["pending_uploads"]

    a = start(d, "/a", 40)
    b = start(d, "/b", 50)
    assert counters() == (90, 2)
    with sql_error("CM507") as e:
        start(d, "/c", 20)
    assert "pending uploads reserve" in str(e["error"])
    d.call("cancel_upload", b)
    assert counters() == (40, 1)
    d.call("commit_upload", a, None, None)
    assert counters() == (0, 0) and d.call("used_bytes") == 40
    d.call("abandon_upload", start(d, "/c", 30))
    assert counters() == (0, 0)

    # Past its time an upload stops reserving when a check of the store
    # meets it, and reserves again if a longer time takes it back.
    late = start(d, "/late", 10)
    admin.value("UPDATE cloud.objects SET created = now() - interval '2 days' "
                "WHERE content_key = %s", late)
    assert counters() == (10, 1)
    start(d, "/e", 55)                                  # 40 + 55 fit without /late
    assert counters() == (55, 1)
    admin.value("SELECT cloud.admin_set_limits(NULL, 3 * 86400)")
    assert counters() == (65, 2)
    admin.value("SELECT cloud.admin_set_limits(NULL, 86400)")
    assert counters() == (55, 1)
    admin.value("SELECT cloud.admin_set_max_pending(1)")
    try:
        with sql_error("CM507") as e:
            start(d, "/f", 1)
        assert "1 uploads pending" in str(e["error"])
    finally:
        admin.value("SELECT cloud.admin_set_max_pending(1000)")
    assert admin.rows("SELECT * FROM cloud.gc_claim(%s, %s)", d.store, late)
    assert counters() == (55, 1)

    # verify_counts names a counter that is not what it counts.
    admin.value("UPDATE cloud.stores SET reserved_bytes = 1 WHERE store_id = %s", d.store)
    assert clean(admin, d.store) == \
        [{"what": "reserved_bytes", "recorded": 1, "counted": 55}]
    admin.value("UPDATE cloud.stores SET reserved_bytes = 55 WHERE store_id = %s", d.store)



def test_a_copy_into_its_own_parent_copies_the_source_as_it_was(accounts, admin):
    d = accounts.desktop()
    x = d.upload("/a/b/c", b"x")
    y = d.upload("/a/b/b/c", b"yy")
    rev = d.call("latest_revision")
    # /a/b/b/c replaces /a/b/c, which is copied to /a/c as it was before.
    d.call("copy_folder", "/a/b", "/a")
    assert [(c[0], c[1], c[3]) for c in changes_after(d, rev)] == \
        [(2, "/a/b/c", 2), (1, "/a/c", 1)]
    assert (d.item("/a/b/c")["size"], d.item("/a/c")["size"]) == (2, 1)
    assert (refs(admin, x), refs(admin, y)) == ((1, False), (2, False))
    assert clean(admin, d.store) == []
