"""The change feeds as iterators over pages.

Iterating a ChangeFeed reads the page count once, then fetches page 1, 2,
... in turn; each page is a list of Change entries, oldest first. Changes
made while it runs come after the pages counted, so a later feed from
`last_stamp` picks them up.
"""

from typing import TYPE_CHECKING, Dict, Iterator, List, NamedTuple, NoReturn, Optional

from .codes import CloudError, RevisionAheadError

# The library refuses a storage feed after a revision it has not reached with
# E_INVALIDARG and server code 409, which the module does not pass on; the
# layer asks with a page size and page index the library takes, so for the
# storage feed that code has no other cause.
_INVALID_ARGUMENT = -2147024809
_CONFLICT = 409

if TYPE_CHECKING:
    from PyCloudMgrWrapper import ChangeQuery, PyCloudMgrWrapper

__all__ = ["Change", "ChangeFeed"]

STORAGE = 1
CONTENT_SERVICE = 2


class Change(NamedTuple):
    """One entry of a feed, in the module's tuple order.

    Storage feed: stamp is the revision, kind 1 created / 2 updated /
    3 deleted, folder True for a folder, size the file's bytes (0 for a
    folder). Content service: stamp is the publication time (seconds since
    1970), kind 1 first published / 2 published again, path the preset
    folder, size the bytes of its files.
    """

    stamp: int
    kind: int
    meta: Dict[str, str]
    folder: bool
    path: str
    size: int


class ChangeFeed:
    """The pages of one feed after a revision (storage) or a time (content
    service), optionally filtered by "AP" metadata or by having a "name"."""

    def __init__(self, wrapper: "PyCloudMgrWrapper", space: int, after: int,
                 category: int = 0, ap: Optional[str] = None,
                 names_only: bool = False) -> None:
        self._wrapper = wrapper
        self.space = space
        self.after = after
        self.category = category
        self.ap = ap
        self.names_only = names_only
        self.pages: Optional[int] = None
        self.last_stamp = after

    def page_count(self) -> int:
        """The number of pages now; raises CloudError when it cannot be read."""
        if self.space == STORAGE:
            code, pages = self._wrapper.GetTotalPageNum(self.after)
            operation = "GetTotalPageNum"
        else:
            code, pages = self._wrapper.GetTotalPageNumHX(self.category, self.after)
            operation = "GetTotalPageNumHX"
        if code:
            self._raise(code, operation)
        return int(pages)

    def _raise(self, code: int, operation: str) -> NoReturn:
        if self.space == STORAGE and code == _INVALID_ARGUMENT:
            raise RevisionAheadError(code, operation, _CONFLICT)
        raise CloudError(code, operation)

    def page(self, idx: int) -> List[Change]:
        """Page idx (from 1); raises CloudError when it cannot be read."""
        query: "ChangeQuery" = {"idx": idx, "space": self.space,
                                "startfrom": self.after}
        if self.space != STORAGE:
            query["category"] = self.category
        if self.ap is not None:
            query["ap"] = self.ap
        if self.names_only:
            query["bFilterName"] = 1
        code, entries = self._wrapper.GetChangesByPageIdx(query)
        if code:
            if idx < 1:
                raise CloudError(code, "GetChangesByPageIdx", 400)
            self._raise(code, "GetChangesByPageIdx")
        return [Change(c, a, meta, bool(b), text, size)
                for c, a, meta, b, text, size in (entries[n] for n in sorted(entries))]

    def __iter__(self) -> Iterator[List[Change]]:
        self.pages = self.page_count()
        for idx in range(1, self.pages + 1):
            changes = self.page(idx)
            if changes:
                self.last_stamp = max(self.last_stamp, max(c.stamp for c in changes))
            yield changes

    def changes(self) -> Iterator[Change]:
        """Every entry of every page, in order."""
        for page in self:
            yield from page
