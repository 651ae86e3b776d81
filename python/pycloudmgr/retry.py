"""Retry with exponential backoff, told which file failed.

The library asks its retry question ("BGUD_Retry") when a transfer's local
file cannot be read (upload, code 13) or written (download, code 14), at
most 3 times per file; the question names the transfer, not the file. The
session tells the file itself: a transfer works its local files in the
order given, and each "BGUD_Progress" names the file in progress with the
transfer's overall bytes, so the failing file is the one in progress, or the
next one once the bytes of the one in progress are all done. Before the
policy is asked, the session sets `transfer.path` to that file and counts
the attempt per file (`transfer.attempts[path]`).

A retry is worth it only while the failure may pass: the file (upload) or
its destination's folder (download) is still there and open to this
process, so that the failure was something passing (a file being written
or replaced, a removable disk waking up or a full disk).
A missing file or folder, or one this user may not read or write, ends the
transfer at once with the library's code.
"""

import os
import random
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from .codes import Code
from .transfer import RetryPolicy, Transfer

__all__ = ["TRANSIENT_CODES", "retry_with_backoff", "backoff_delay", "worth_retrying"]

# The codes of failures that may pass: the library's retry question is
# asked for the first two (a local file), the others end a transfer.
TRANSIENT_CODES = frozenset({
    Code.E_CLOUDMGR_BAD_READ_LOCAL_FILE, Code.E_CLOUDMGR_BAD_WRITE_LOCAL_FILE,
})


def backoff_delay(attempt: int, base: float, cap: float) -> float:
    """base * 2 ** (attempt - 1), at most cap (attempt counted from 1)."""
    if attempt < 1 or base <= 0:
        return 0.0
    exponent = min(attempt - 1, 64)
    return float(min(cap, base * (2.0 ** exponent)))


def worth_retrying(transfer: Transfer) -> bool:
    """True when the failing file of transfer (transfer.path) may be read
    (upload) or written (download) by another attempt."""
    path = transfer.path
    if not path:
        return False
    if transfer.operation.startswith("Upload"):
        return os.path.isfile(path) and os.access(path, os.R_OK)
    folder = os.path.dirname(os.path.abspath(path))
    return os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK)


def retry_with_backoff(attempts: int = 3, base: float = 0.5, cap: float = 30.0, *,
                       jitter: bool = False,
                       worth: Callable[[Transfer], bool] = worth_retrying) -> RetryPolicy:
    """A retry policy: retries a failing local file up to `attempts` times
    (the library asks at most 3 times per file), waiting
    backoff_delay(attempt, base, cap) seconds before each retry (with
    jitter: a random part of it), and only when worth(transfer) says the
    failure may pass.

    The wait runs on the library's transfer thread, before the answer (the
    library waits for it); it holds no lock of the session's, and it ends
    at once, answering no, when the session is closed."""
    if attempts < 0 or base < 0 or cap < 0:
        raise ValueError("attempts, base and cap must not be negative")

    def policy(transfer: Transfer, attempt: int) -> bool:
        if attempt > attempts or not worth(transfer):
            return False
        delay = backoff_delay(attempt, base, cap)
        if jitter:
            delay *= random.random()
        return transfer._session._pause(delay)
    return policy


def _identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_mtime_ns)


class FileTracker:
    """Which of a transfer's local files is in progress, from its progress
    events (kept by the session on the transfer's thread)."""

    def __init__(self, operation: str, local_paths: Sequence[str]) -> None:
        self.paths = list(local_paths)
        # Uploads: the library adds up the files' sizes at the start as
        # well; downloads: unknown here.
        self.ends: Optional[List[int]] = None
        self.before: List[Optional[Tuple[int, int]]] = []
        if operation.startswith("Upload"):
            end, self.ends = 0, []
            for path in self.paths:
                try:
                    end += os.stat(path).st_size
                except OSError:
                    pass
                self.ends.append(end)
        else:
            self.before = [_identity(path) for path in self.paths]
        self.index = 0
        self.complete = False  # the file at index has all its bytes
        self.attempts: Dict[str, int] = {}

    def progress(self, path: str, sent: int, total: int) -> None:
        for idx in range(self.index, len(self.paths)):
            if self.paths[idx] == path:
                self.index = idx
                break
        else:
            return
        if self.ends is not None:
            self.complete = sent >= self.ends[self.index]
        else:
            # A download's file is complete once it is in place: a new file,
            # renamed over what was there before.
            self.complete = self._in_place(self.index)

    def _in_place(self, idx: int) -> bool:
        now = _identity(self.paths[idx])
        return now is not None and now != self.before[idx]

    def failing(self) -> str:
        """The file the library is asking about, and counts its attempt."""
        idx = self.index
        if not self.complete and self.ends is None and self.paths:
            # The rename that puts a download in place may follow its last
            # progress.
            self.complete = self._in_place(idx)
        if self.complete and idx + 1 < len(self.paths):
            idx += 1
            self.index, self.complete = idx, False
        path = self.paths[idx] if self.paths else ""
        self.attempts[path] = self.attempts.get(path, 0) + 1
        return path
