"""Choosing the store in code: `Session(root=...)` for a local store,
`Session(catalog=..., store=...)` for the remote cloud.

The library reads its settings when InitMgr is called, from the process's
environment first (then from the configuration files), so the choice is
made by setting them for the whole process: CLOUDMGR_ROOT for a local
store (with CLOUDMGR_CATALOG set empty, which turns a remote cloud named
in a configuration file off), or CLOUDMGR_CATALOG and CLOUDMGR_STORE for
the remote cloud. The choice is therefore one per process: a later session
that asks for another store is refused with ValueError, and sessions that
ask for none use the chosen one.
"""

import os
import threading
from typing import Optional, Tuple

__all__ = ["choose_store", "chosen_store"]

_lock = threading.Lock()
_chosen: Optional[Tuple[str, str, str]] = None


def _describe(choice: Tuple[str, str, str]) -> str:
    kind, where, store = choice
    if kind == "root":
        return "the local store at %s" % where
    return "the remote store %s of the catalog given" % (store or "(the catalog's only one)")


def chosen_store() -> Optional[Tuple[str, str, str]]:
    """("root", directory, "") or ("catalog", connection string, store id)
    of the choice made in this process, else None."""
    return _chosen


def choose_store(root: Optional[str] = None, catalog: Optional[str] = None,
                 store: Optional[str] = None) -> None:
    """Sets the library's settings of the process for the store asked for;
    nothing when neither root nor catalog is given. Raises ValueError for
    both at once, a store id without a catalog, and a choice other than
    the one already made in this process."""
    if root is None and catalog is None:
        if store is not None:
            raise ValueError("store= names a store of the remote cloud: give catalog= too")
        return
    if root is not None and catalog is not None:
        raise ValueError("give root= (a local store) or catalog= (the remote cloud), not both")
    if root is not None:
        if store is not None:
            raise ValueError("store= names a store of the remote cloud, not of a local root")
        if not str(root):
            raise ValueError("root= is empty")
        choice = ("root", os.path.abspath(os.fspath(root)), "")
    else:
        if not catalog:
            raise ValueError("catalog= is empty")
        choice = ("catalog", str(catalog), str(store or ""))
    global _chosen
    with _lock:
        if _chosen is not None and _chosen != choice:
            raise ValueError(
                "this process already uses %s; the library reads its store from the "
                "process's settings, so every session of a process uses one store "
                "(asked for: %s)" % (_describe(_chosen), _describe(choice)))
        if choice[0] == "root":
            os.environ["CLOUDMGR_ROOT"] = choice[1]
            os.environ["CLOUDMGR_CATALOG"] = ""
            os.environ.pop("CLOUDMGR_STORE", None)
        else:
            os.environ["CLOUDMGR_CATALOG"] = choice[1]
            os.environ["CLOUDMGR_STORE"] = choice[2]
        _chosen = choice
