"""The change feed: gap-free revisions under concurrent writers, the order
and content of recorded changes, and paging with filters."""
import json
import threading

import psycopg2

from conftest import sql_error


def test_sixteen_writers_and_a_paging_reader_see_revisions_one_to_n(accounts, engines):
    store = accounts.store()
    role, token = accounts.user(store)
    writers, rounds = 16, 12
    errors, seen, done = [], [], threading.Event()

    def write(n):
        db = engines.connect(role, token)
        try:
            for r in range(rounds):
                # One folder with a new parent: two changes in one transaction.
                db.value("SELECT cloud.create_folders(%s, %s)", store,
                         json.dumps([{"path": f"/w{n}/r{r}/leaf"}]))
                # A call that records a change and then fails gives its
                # revisions back when it rolls back.
                try:
                    db.value("SELECT cloud.create_folders(%s, %s)", store,
                             json.dumps([{"path": f"/x{n}/r{r}"}, {"path": "bad\\path"}]))
                except psycopg2.Error as e:
                    assert e.pgcode == "CM400"
        except Exception as e:  # reported by the main thread
            errors.append(e)

    def read():
        db = engines.connect(role, token)
        last = 0
        try:
            while True:
                finished = done.is_set()
                page = db.rows("SELECT rev FROM cloud.change_page(%s, %s, 1, 7)", store, last)
                revs = [r["rev"] for r in page]
                assert revs == list(range(last + 1, last + 1 + len(revs))), (last, revs)
                seen.extend(revs)
                last = revs[-1] if revs else last
                if finished and not revs:
                    return
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=write, args=(n,)) for n in range(writers)]
    reader = threading.Thread(target=read)
    reader.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    reader.join()
    assert not errors, errors
    total = writers * rounds * 2 + writers  # the /wN parents once each
    assert seen == list(range(1, total + 1))
    desk = engines.connect(role, token)
    assert desk.value("SELECT cloud.latest_revision(%s)", store) == total
    assert desk.value("SELECT cloud.count_changes(%s, 0)", store) == total
    assert not engines.admin().value(
        "SELECT count(*) FROM cloud.items WHERE store_id = %s AND path LIKE '/x%%'", store)


def test_changes_record_kinds_in_order_with_their_pairs(accounts):
    d = accounts.desktop()
    d.mkdirs({"path": "/a/b", "meta": [["k", "1"]]})
    d.upload("/a/b/f", b"data", meta=[["AP", "x"]])
    d.call("update_folders", json.dumps([{"path": "/a/b", "meta": [["k", "2"]]}]), False)
    d.call("move_item", "/a", "/m")
    d.call("delete_item", "/m")
    got = [(c["rev"], c["kind"], c["path"], c["is_folder"], c["meta"]) for c in d.changes()]
    assert got == [
        (1, 1, "/a", True, []),
        (2, 1, "/a/b", True, [["k", "1"]]),
        (3, 1, "/a/b/f", False, [["AP", "x"]]),
        (4, 2, "/a/b", True, [["k", "2"]]),
        # A move: deletions children first, then creations parents first.
        (5, 3, "/a/b/f", False, [["AP", "x"]]),
        (6, 3, "/a/b", True, [["k", "2"]]),
        (7, 3, "/a", True, []),
        (8, 1, "/m", True, []),
        (9, 1, "/m/b", True, [["k", "2"]]),
        (10, 1, "/m/b/f", False, [["AP", "x"]]),
        # A folder's deletion: one per item, deepest first, the folder last.
        (11, 3, "/m/b/f", False, [["AP", "x"]]),
        (12, 3, "/m/b", True, [["k", "2"]]),
        (13, 3, "/m", True, []),
    ]
    f = d.changes()[2]
    assert (f["size"], f["md5"]) == (4, "8d777f385d3dfec8815d20f7496026dc")


def test_identical_metadata_is_stored_once(accounts, admin):
    d = accounts.desktop()
    pairs = [["AP", "v"], ["name", "n"], ["long", "x" * 500]]
    d.mkdirs(*[{"path": f"/f{i}", "meta": pairs} for i in range(20)])
    d.call("delete_item", "/f0")
    assert len(d.changes()) == 21
    assert admin.value("SELECT count(*) FROM cloud.meta_sets WHERE store_id = %s",
                       d.store) == 1


def test_pages_and_filters(accounts):
    d = accounts.desktop()
    d.mkdirs(*[{"path": f"/p{i}",
                "meta": ([["AP", "a" if i % 2 else "b"]] if i % 3 else [])
                + ([["name", str(i)]] if i % 4 == 0 else [])}
               for i in range(1, 13)])
    revs = lambda rows: [r["rev"] for r in rows]
    # Unfiltered: page 2 of size 5 after revision 1 is 7..11.
    assert revs(d.changes(after=1, page=2, size=5)) == [7, 8, 9, 10, 11]
    assert revs(d.changes(after=10, page=1, size=5)) == [11, 12]
    assert d.changes(after=12) == []
    assert revs(d.changes(after=-5, size=3)) == [1, 2, 3]
    # "AP" = a: items 1,5,7,11 (odd, not multiples of 3); page 2 of 2.
    assert revs(d.changes(ap="a", page=2, size=2)) == [7, 11]
    assert revs(d.changes(after=5, ap="a")) == [7, 11]
    assert revs(d.changes(need_name=True)) == [4, 8, 12]
    assert revs(d.changes(ap="b", need_name=True)) == [4, 8]
    assert d.changes(ap="") == []
    assert d.call("count_changes", 4) == 8
    assert d.call("count_changes", 40) == 0
    for page, size in [(0, 5), (1, 0), (-1, 5)]:
        with sql_error("CM422"):
            d.changes(page=page, size=size)
