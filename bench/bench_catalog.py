#!/usr/bin/env python3
"""Catalog work of the local store as it grows (the real cloud library of
<build>/stage/Kernel/Misc/CloudMgr.dll through the module), each figure
against the same work on a store or tree a tenth or a thousandth its size.

  bench_catalog.py --out FILE [--build DIR] [--quick] [--tree-sizes A,B]
                   [--items N]

Makes a store with cloudmgr-store and fills its catalog with SQLite in one
transaction per step, in the catalog's own schema (items, content
references, the change feed with consecutive revisions, metadata sets named
by the digest the library gives them), then times through the module:

  - tree_copy_files, tree_delete_files: CopyFolderFiles of a folder of A and
    of B files (100 files per sub-folder, every file with its own content
    file, 16 bytes each) into a new folder, and DeleteCloudFolder of the
    original once the copy is gone (every content reference dropped and its
    file unlinked); the deletion of the copy (references dropped, nothing
    unlinked) is in the JSON. Default A = 10 000, B = 100 000 (--quick:
    1 000 and 10 000).
  - storage_query_large: GetAccountInfoStorage with 1 000 and with N files
    in the store (default 1 000 000, --quick 100 000); a 1 KiB upload at
    both sizes is in the JSON.
  - filtered_deep_page: the feed of those N files' creations (plus the
    rest), filtered by "ap" (half of the changes pass), read page by page
    as a reader does; the last page against the first. The same with
    "bFilterName" (half pass as well), and a fresh instance that asks for the
    last page first, are in the JSON.

Times are medians of several calls, with their minimum and maximum, except
for the tree operations of more than 10 000 files, which run once.
"""

import argparse
import hashlib
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pcmbench as pb  # noqa: E402
from bench_store import INIT, Events  # noqa: E402

FILES_PER_FOLDER = 100
CONTENT = b"sixteen bytes..\n"
CONTENT_MD5 = hashlib.md5(CONTENT).hexdigest()
SMALL_STORE = 1000
PAGE = 100  # the module's page size
NOW = 1700000000


def stats(samples):
    """{"median", "min", "max", "runs"} of a list of seconds."""
    return {"median": statistics.median(samples), "min": min(samples),
            "max": max(samples), "runs": len(samples)}


def timed(call):
    start = time.perf_counter_ns()
    result = call()
    return (time.perf_counter_ns() - start) / 1e9, result


def meta_digest(pairs):
    """The name the library gives a set of pairs (Store.cpp, MetaDigest)."""
    text = "".join("%d:%s%d:%s" % (len(k.encode()), k, len(v.encode()), v)
                   for k, v in pairs)
    return hashlib.sha256(text.encode()).hexdigest()


class Catalog:
    """Writes rows into the store's catalog as the library would, one
    transaction per call."""

    def __init__(self, store):
        self.store = Path(store)
        self.db = sqlite3.connect(str(self.store / "catalog.db"),
                                  isolation_level=None, timeout=60)
        self.db.execute("PRAGMA foreign_keys=ON")

    def close(self):
        self.db.close()

    def meta_set(self, pairs):
        digest = meta_digest(pairs)
        row = self.db.execute("SELECT id FROM meta_sets WHERE digest = ?",
                              (digest,)).fetchone()
        if row:
            return row[0]
        ap = dict(pairs).get("AP")
        has_name = 1 if "name" in dict(pairs) else 0
        cur = self.db.execute(
            "INSERT INTO meta_sets(digest, ap, has_name) VALUES(?, ?, ?)",
            (digest, ap, has_name))
        for pos, (k, v) in enumerate(pairs):
            self.db.execute("INSERT INTO meta_set_pairs(set_id, pos, key, "
                            "value) VALUES(?, ?, ?, ?)",
                            (cur.lastrowid, pos, k, v))
        return cur.lastrowid

    def add(self, folder, files, meta_of=None, content_files=False):
        """Adds `folder` (under an existing parent or /) with `files` files
        in sub-folders of FILES_PER_FOLDER, every file with a content of its
        own, and their creations to the feed. meta_of(i) gives the pairs of
        file i (none by default). Returns the content ids when asked to
        write the content files."""
        db = self.db
        db.execute("BEGIN IMMEDIATE")
        try:
            sets = {}
            if meta_of:
                for i in range(min(files, 64)):
                    pairs = tuple(meta_of(i))
                    if pairs not in sets:
                        sets[pairs] = self.meta_set(list(pairs))
            db.execute("CREATE TEMP TABLE IF NOT EXISTS gen(i INTEGER "
                       "PRIMARY KEY, path TEXT, is_folder INTEGER, "
                       "meta_set INTEGER)")
            db.execute("DELETE FROM gen")
            rows = []
            parent = os.path.dirname(folder)
            while parent != "/" and not db.execute(
                    "SELECT 1 FROM items WHERE path = ?", (parent,)).fetchone():
                rows.insert(0, (parent, 1, 0))
                parent = os.path.dirname(parent)
            rows.append((folder, 1, 0))
            subs = (files + FILES_PER_FOLDER - 1) // FILES_PER_FOLDER
            for s in range(subs):
                sub = "%s/d%05d" % (folder, s)
                rows.append((sub, 1, 0))
                for f in range(s * FILES_PER_FOLDER,
                               min(files, (s + 1) * FILES_PER_FOLDER)):
                    rows.append(("%s/f%07d.bin" % (sub, f), 0,
                                 sets[tuple(meta_of(f))] if meta_of else 0))
            db.executemany("INSERT INTO gen(path, is_folder, meta_set) "
                           "VALUES(?, ?, ?)", rows)
            db.execute(
                "INSERT INTO items(path, is_folder, size, md5, blob, created, "
                "modified, meta_set) SELECT path, is_folder, "
                "CASE WHEN is_folder THEN 0 ELSE ? END, "
                "CASE WHEN is_folder THEN '' ELSE ? END, "
                "CASE WHEN is_folder THEN '' ELSE lower(hex(randomblob(16))) "
                "END, ?, ?, meta_set FROM gen ORDER BY i",
                (len(CONTENT), CONTENT_MD5, NOW, NOW))
            db.execute(
                "INSERT INTO blobs(id, refs) SELECT i.blob, 1 FROM items i "
                "JOIN gen g ON g.path = i.path WHERE g.is_folder = 0")
            first = db.execute(
                "SELECT value FROM revision WHERE id = 1").fetchone()[0]
            db.execute(
                "INSERT INTO changes(rev, path, kind, is_folder, size, md5, "
                "created, modified, meta_set, ap, has_name) "
                "SELECT ? + g.i, i.path, 1, i.is_folder, i.size, i.md5, "
                "i.created, i.modified, i.meta_set, m.ap, "
                "COALESCE(m.has_name, 0) FROM gen g JOIN items i ON "
                "i.path = g.path LEFT JOIN meta_sets m ON m.id = i.meta_set",
                (first,))
            db.execute("UPDATE revision SET value = ? WHERE id = 1",
                       (first + len(rows),))
            ids = []
            if content_files:
                ids = [r[0] for r in db.execute(
                    "SELECT i.blob FROM items i JOIN gen g ON g.path = i.path "
                    "WHERE g.is_folder = 0")]
                for blob in ids:
                    folder_dir = self.store / "content" / blob[:2]
                    folder_dir.mkdir(mode=0o700, exist_ok=True)
                    fd = os.open(folder_dir / blob,
                                 os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                    try:
                        os.write(fd, CONTENT)
                    finally:
                        os.close(fd)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        return ids


class Session:
    """One module instance signed in to the store."""

    def __init__(self, proxy, token):
        self.events = Events()
        self.w = proxy.PyCloudMgrWrapper()
        self.w.SetPyCallback(self.events)
        if self.w.InitMgr(dict(INIT)) != 0:
            raise RuntimeError("InitMgr failed")
        code, error = self.w.MGRAuthorization({"AccessToken": token})
        if code != 0:
            raise RuntimeError("MGRAuthorization gave (%d, %d)" % (code, error))

    def close(self):
        self.w.SetPyCallback(None)
        self.w.Uninitialize()

    def check(self, code, what):
        if code != 0:
            raise RuntimeError("%s gave %r" % (what, code))

    def used_bytes(self):
        result = self.w.GetAccountInfoStorage()
        self.check(result[0], "GetAccountInfoStorage")
        return result

    def upload(self, local, cloud, mid):
        self.events.done.clear()
        start = time.perf_counter_ns()
        started = self.w.UploadPreset(mid, {"cloudpath": os.path.dirname(cloud)},
                                      {}, {}, {cloud: str(local)}, {})
        self.check(started[0], "UploadPreset")
        if not self.events.done.wait(600):
            raise RuntimeError("no BGUD_Done")
        if self.events.result[1] != 0:
            raise RuntimeError("upload ended with %r" % (self.events.result,))
        return (self.events.done_ns - start) / 1e9

    def page(self, idx, **query):
        code, page = self.w.GetChangesByPageIdx(dict(query, idx=idx))
        self.check(code, "GetChangesByPageIdx")
        return page


def tree_case(session, catalog, files, tries):
    """Copy of a tree of `files` files into a new folder, deletion of the
    copy, and deletion of the original (its content files unlinked)."""
    runs = {"copy": [], "delete_copy": [], "delete": []}
    for t in range(tries):
        src, dst = "/trees/t%d" % t, "/trees/t%d-copy" % t
        ids = catalog.add(src, files, content_files=True)
        seconds, code = timed(lambda: session.w.CopyFolderFiles(src, dst, {}))
        session.check(code, "CopyFolderFiles")
        runs["copy"].append(seconds)
        seconds, code = timed(lambda: session.w.DeleteCloudFolder(dst))
        session.check(code, "DeleteCloudFolder")
        runs["delete_copy"].append(seconds)
        seconds, code = timed(lambda: session.w.DeleteCloudFolder(src))
        session.check(code, "DeleteCloudFolder")
        runs["delete"].append(seconds)
        left = [b for b in ids[:100] + ids[-100:]
                if (catalog.store / "content" / b[:2] / b).exists()]
        if left:
            raise RuntimeError("content files left after the delete: %d"
                               % len(left))
    return {"files": files, **{k: stats(v) for k, v in runs.items()},
            "tries_s": runs}


def store_size_case(session, work, label):
    """GetAccountInfoStorage and a 1 KiB upload (median of several)."""
    queries = []
    for _ in range(51):
        seconds, _result = timed(session.used_bytes)
        queries.append(seconds)
    local = Path(work) / "one-kib.bin"
    local.write_bytes(os.urandom(1024))
    uploads = [session.upload(local, "/small/%s-%d.bin" % (label, i), 100 + i)
               for i in range(7)]
    return {"storage_query": stats(queries), "upload_1kib": stats(uploads),
            "storage_info": session.used_bytes()[1]}


def feed_case(session, fresh, query, matches):
    """The first filtered page (median of several), then every page in turn
    as a reader reads them, the last one timed again; and the last page
    asked first by a fresh instance."""
    last = (matches + PAGE - 1) // PAGE
    cold_s, cold = timed(lambda: fresh.page(last, **query))
    firsts = []
    for _ in range(21):
        seconds, page = timed(lambda: session.page(1, **query))
        firsts.append(seconds)
    if len(page) != PAGE:
        raise RuntimeError("the first page holds %d entries" % len(page))
    walk_start = time.perf_counter_ns()
    in_turn = []
    for idx in range(1, last + 1):
        seconds, page = timed(lambda: session.page(idx, **query))
        in_turn.append(seconds)
        if not page:
            raise RuntimeError("page %d of %d is empty" % (idx, last))
    walk_s = (time.perf_counter_ns() - walk_start) / 1e9
    if cold != page:
        raise RuntimeError("the last page asked first differs")
    if session.page(last + 1, **query):
        raise RuntimeError("a page after the last one")
    lasts = []
    for _ in range(21):
        seconds, _page = timed(lambda: session.page(last, **query))
        lasts.append(seconds)
    return {"query": query, "matches": matches, "pages": last,
            "first_page": stats(firsts), "last_page": stats(lasts),
            "last_page_in_turn_s": in_turn[-1],
            "last_10_pages_in_turn": stats(in_turn[-10:]),
            "first_10_pages_in_turn": stats(in_turn[:10]),
            "whole_walk_s": walk_s,
            "last_page_asked_first_by_a_fresh_instance_s": cold_s}


def run(args):
    build = Path(args.build).resolve() if args.build else pb.build_dir()
    tool = build / "stage" / "bin" / "cloudmgr-store"
    quick = args.quick
    sizes = ([int(s) for s in args.tree_sizes.split(",")] if args.tree_sizes
             else [1000, 10000] if quick else [10000, 100000])
    items = args.items or (100000 if quick else 1000000)
    results = {"quick": quick, "tree_sizes": sizes, "items": items}
    work = Path(tempfile.mkdtemp(prefix="pcm-bench-catalog-",
                                 dir=os.environ.get("PCM_BENCH_TMP")))
    sessions = []
    catalog = None
    try:
        store = work / "store"
        text = subprocess.run(
            [str(tool), "--root", str(store), "init", "--email",
             "bench@example.invalid", "--quota", "1T"],
            check=True, capture_output=True, text=True).stdout
        token = dict(line.split("=", 1) for line in text.splitlines()
                     if "=" in line)["access_token"]
        os.environ["CLOUDMGR_ROOT"] = str(store)
        pb.log_off(work)
        _mod, proxy = pb.import_staged_module(build)
        session = Session(proxy, token)
        sessions.append(session)
        catalog = Catalog(store)

        trees = {}
        for n in sizes:
            print("  trees of %d files ..." % n, flush=True)
            trees[str(n)] = tree_case(session, catalog, n,
                                      3 if n <= 10000 else 1)
        results["trees"] = trees

        # The feed: of every four files, two carry "AP" Photo, one of them
        # also a name, one carries a name alone, one nothing.
        def meta_of(i):
            return ([("AP", "Photo"), ("name", "p")],
                    [("AP", "Photo")], [("name", "n")], [])[i % 4]

        print("  a store of %d files ..." % SMALL_STORE, flush=True)
        catalog.add("/big", SMALL_STORE, meta_of)
        small = store_size_case(session, work, "small")
        print("  a store of %d files ..." % items, flush=True)
        catalog.add("/bigger", items - SMALL_STORE, meta_of)
        large = store_size_case(session, work, "large")
        results["store_size"] = {"small_files": SMALL_STORE,
                                 "large_files": items,
                                 "small": small, "large": large}

        # Folders and the small uploads pass no filter; the files split as
        # meta_of says.
        files_by = {"ap": items // 2, "name": items // 2}
        fresh = Session(proxy, token)
        sessions.append(fresh)
        print("  the filtered feed ...", flush=True)
        results["feed_ap"] = feed_case(session, fresh, {"ap": "Photo"},
                                       files_by["ap"])
        fresh2 = Session(proxy, token)
        sessions.append(fresh2)
        results["feed_name"] = feed_case(session, fresh2,
                                         {"bFilterName": True},
                                         files_by["name"])
        results["latest_revision"] = catalog.db.execute(
            "SELECT value FROM revision").fetchone()[0]
        results["catalog_bytes"] = sum(
            p.stat().st_size for p in store.glob("catalog.db*"))
    except Exception as e:
        results["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        for s in sessions:
            s.close()
        if catalog:
            catalog.close()
        shutil.rmtree(work, ignore_errors=True)
        pb.write_json(args.out, results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--build", default=None)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--tree-sizes", default=None)
    parser.add_argument("--items", type=int, default=None)
    run(parser.parse_args())


if __name__ == "__main__":
    main()
