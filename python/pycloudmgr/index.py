"""CloudIndex: a local index of what the cloud holds, built from the
storage change feed and kept in a small SQLite file the application names.

    index = pycloudmgr.CloudIndex(session, "~/.cache/app/cloud.db",
                                  changed=lambda changes: ...)
    index.refresh()                   # the changes since the last revision seen
    for entry in index.list("/Presets"):
        print(entry.path, entry.folder, entry.size, entry.meta)

refresh() reads the feed after the last revision the index has applied
(kept in the file, so a restarted application reads only what is new),
applies each change in order (created and updated set the path's entry,
deleted removes it) and records the new revision, in one transaction; then
it calls `changed` with the changes applied. Changes made by anyone else on
the same store (another desktop, another process) arrive the same way.
When the store answers that the index's revision is past its latest (the
feed's 0x80070057 with server code 409: the file belongs to another store,
or to an earlier state of this one), refresh() reads the whole feed from
revision 0 and replaces the index with it.

Folders that hold entries but were never created themselves (a file's
parent made with the file) are listed too, as folders with no metadata.
The index is safe to use from several threads; it never holds its lock
while it calls the library.
"""

import json
import os
import sqlite3
import threading
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NamedTuple,
                    Optional, Tuple, Union)

from .codes import CloudError
from .feed import Change

if TYPE_CHECKING:
    from .session import Session

__all__ = ["CloudIndex", "Entry"]

CREATED, UPDATED, DELETED = 1, 2, 3
# The feed's answer to a revision after the store's latest.
REVISION_PAST_LATEST = -2147024809
_FORMAT = "1"

ChangedCallback = Callable[[List[Change]], None]


class Entry(NamedTuple):
    """An item of the cloud as the index holds it. revision: the change
    that last set it (0 for a folder that was never created itself)."""

    path: str
    folder: bool
    size: int
    revision: int
    meta: Dict[str, str]


def _parent(path: str) -> str:
    head = path.rsplit("/", 1)[0]
    return head if head else "/"


def _normal(folder: str) -> str:
    folder = folder.rstrip("/")
    return folder if folder else "/"


class CloudIndex:
    """The index of one store in the SQLite file `path` (made when missing).
    session: a signed-in Session (for asyncio code, AsyncSession.session,
    with refresh() run through AsyncSession.run); changed: called with the
    changes each refresh() applied, on the thread that called refresh()."""

    def __init__(self, session: "Session", path: Union[str, "os.PathLike[str]"], *,
                 changed: Optional[ChangedCallback] = None) -> None:
        self.session = session
        self.path = os.path.expanduser(os.fspath(path))
        self.changed = changed
        self._lock = threading.Lock()
        self._db = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
        try:
            self._open()
        except BaseException:
            self._db.close()
            raise

    def _open(self) -> None:
        db = self._db
        tables = {row[0] for row in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
        if tables and "cloud_index_state" not in tables:
            raise ValueError("%s is no cloud index (it holds other tables); name a file "
                             "of its own" % self.path)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("BEGIN IMMEDIATE")
        try:
            db.execute("CREATE TABLE IF NOT EXISTS cloud_index_state"
                       " (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
            fmt = db.execute("SELECT value FROM cloud_index_state WHERE key = 'format'"
                             ).fetchone()
            if fmt is not None and fmt[0] != _FORMAT:
                # Another layout: the index is only a copy, made again.
                db.execute("DROP TABLE IF EXISTS cloud_index_items")
                db.execute("DELETE FROM cloud_index_state")
            db.execute("CREATE TABLE IF NOT EXISTS cloud_index_items ("
                       " path TEXT PRIMARY KEY, parent TEXT NOT NULL,"
                       " folder INTEGER NOT NULL, size INTEGER NOT NULL,"
                       " revision INTEGER NOT NULL, meta TEXT NOT NULL,"
                       " implied INTEGER NOT NULL)")
            db.execute("CREATE INDEX IF NOT EXISTS cloud_index_by_parent"
                       " ON cloud_index_items (parent, path)")
            db.execute("INSERT OR IGNORE INTO cloud_index_state VALUES ('format', ?)",
                       (_FORMAT,))
            db.execute("INSERT OR IGNORE INTO cloud_index_state VALUES ('revision', '0')")
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    # --- keeping it up to date ------------------------------------------------

    @property
    def revision(self) -> int:
        """The last revision of the store the index has applied."""
        with self._lock:
            return self._revision()

    def _revision(self) -> int:
        row = self._db.execute(
            "SELECT value FROM cloud_index_state WHERE key = 'revision'").fetchone()
        return int(row[0]) if row else 0

    def refresh(self) -> List[Change]:
        """Applies the changes after the index's revision and returns them
        (rebuilding from revision 0 when the store is behind the index);
        raises CloudError when the feed cannot be read."""
        after = self.revision
        try:
            changes = self._read(after)
        except CloudError as e:
            if after == 0 or int(e.code) != REVISION_PAST_LATEST or e.detail not in (None, 409):
                raise
            return self.rebuild()
        return self._apply(changes, after, replace=False)

    def rebuild(self) -> List[Change]:
        """Reads the whole feed from revision 0 and replaces the index with it."""
        return self._apply(self._read(0), 0, replace=True)

    def _read(self, after: int) -> List[Change]:
        return list(self.session.changes(after=after).changes())

    def _apply(self, changes: List[Change], after: int, replace: bool) -> List[Change]:
        with self._lock:
            db = self._db
            db.execute("BEGIN IMMEDIATE")
            try:
                current = 0 if replace else self._revision()
                if replace:
                    db.execute("DELETE FROM cloud_index_items")
                # Another refresh may have applied some of them meanwhile.
                fresh = [c for c in changes if c.stamp > current]
                for change in fresh:
                    self._apply_one(change)
                last = max([current] + [c.stamp for c in fresh])
                db.execute("UPDATE cloud_index_state SET value = ? WHERE key = 'revision'",
                           (str(last),))
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
        if fresh and self.changed is not None:
            self.changed(fresh)
        return fresh

    def _apply_one(self, change: Change) -> None:
        db, path = self._db, change.path
        if not path.startswith("/") or path == "/":
            return
        if change.kind == DELETED:
            db.execute("DELETE FROM cloud_index_items WHERE path = ?", (path,))
            self._drop_implied(_parent(path))
            return
        db.execute("INSERT OR REPLACE INTO cloud_index_items VALUES (?, ?, ?, ?, ?, ?, 0)",
                   (path, _parent(path), int(change.folder), int(change.size),
                    int(change.stamp), json.dumps(dict(change.meta))))
        folder = _parent(path)
        while folder != "/":
            inserted = db.execute(
                "INSERT OR IGNORE INTO cloud_index_items VALUES (?, ?, 1, 0, 0, '{}', 1)",
                (folder, _parent(folder))).rowcount
            if not inserted:
                break
            folder = _parent(folder)

    def _drop_implied(self, folder: str) -> None:
        db = self._db
        while folder != "/":
            row = db.execute("SELECT implied FROM cloud_index_items WHERE path = ?",
                             (folder,)).fetchone()
            if row is None or not row[0] or db.execute(
                    "SELECT 1 FROM cloud_index_items WHERE parent = ? LIMIT 1",
                    (folder,)).fetchone():
                return
            db.execute("DELETE FROM cloud_index_items WHERE path = ?", (folder,))
            folder = _parent(folder)

    # --- reading it -----------------------------------------------------------

    @staticmethod
    def _entry(row: Tuple[Any, ...]) -> Entry:
        path, folder, size, revision, meta = row
        return Entry(path, bool(folder), int(size), int(revision), json.loads(meta))

    _COLUMNS = "path, folder, size, revision, meta"

    def stat(self, path: str) -> Optional[Entry]:
        """The entry of path, or None when the index has none."""
        with self._lock:
            row = self._db.execute("SELECT %s FROM cloud_index_items WHERE path = ?"
                                   % self._COLUMNS, (_normal(path),)).fetchone()
        return None if row is None else self._entry(row)

    def meta(self, path: str) -> Dict[str, str]:
        """The metadata of path; KeyError when the index has no such path."""
        entry = self.stat(path)
        if entry is None:
            raise KeyError("the cloud index has no %r (refresh() to see newer changes)"
                           % path)
        return entry.meta

    def list(self, folder: str = "/") -> List[Entry]:
        """The entries directly in folder, by path."""
        with self._lock:
            rows = self._db.execute("SELECT %s FROM cloud_index_items WHERE parent = ?"
                                    " ORDER BY path" % self._COLUMNS,
                                    (_normal(folder),)).fetchall()
        return [self._entry(row) for row in rows]

    def walk(self, folder: str = "/") -> Iterator[Entry]:
        """Every entry below folder (all of them for "/"), each folder before
        what it holds."""
        top = _normal(folder)
        prefix = "/" if top == "/" else top + "/"
        # Paths starting with prefix: from prefix up to prefix with its last
        # character ("/") raised by one.
        with self._lock:
            rows = self._db.execute("SELECT %s FROM cloud_index_items WHERE path >= ? AND"
                                    " path < ? ORDER BY path" % self._COLUMNS,
                                    (prefix, prefix[:-1] + "0")).fetchall()
        return iter(sorted((self._entry(row) for row in rows),
                           key=lambda e: e.path.split("/")))

    def __len__(self) -> int:
        with self._lock:
            return int(self._db.execute("SELECT count(*) FROM cloud_index_items").fetchone()[0])

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def __enter__(self) -> "CloudIndex":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()
