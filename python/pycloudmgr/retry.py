"""Retry with exponential backoff, told which file failed.

The library asks its retry question ("BGUD_Retry") when a transfer's local
file cannot be read (upload, code 13) or written (download, code 14), at
most 3 times per file; the question names the transfer, not the file. The
session tells the file itself: a transfer works its local files in the
order given, and each "BGUD_Progress" names the file in progress with the
transfer's overall bytes, so the failing file is the one in progress, or the
next one once the bytes of the one in progress are all done. Before the
policy is asked, the session sets `transfer.path` to that file and passes
the attempt counted for that file, from 1.

A retry is worth it only while the failure may pass: the file (upload) or
its destination's folder (download) is still there and open to this
process, so that the failure was something passing (a file being written
or replaced, a removable disk waking up or a full disk).
A missing file or folder, or one this user may not read or write, ends the
transfer at once with the library's code.

Other failures end the transfer; a policy with a restart_delay() method (as
retry_with_backoff's has) has the session start a transfer again as a whole
when it ended with a code that may pass (RESTART_CODES).
"""

import os
import random
from typing import Callable, Dict, FrozenSet, Iterable, List, Optional, Sequence, Tuple

from .codes import Code
from .transfer import Transfer

__all__ = ["BackoffRetry", "FILE_CODES", "RESTART_CODES", "TRANSIENT_CODES", "backoff_delay",
           "retry_with_backoff", "worth_retrying"]

# Failures that may pass. The library asks its retry question for the first
# two (a local file); a transfer that ends with one of the others is started
# again as a whole: the remote service unavailable (9, server code 503), an
# empty answer (5), no thread (17), no file descriptor left (0x80070004).
FILE_CODES = frozenset({
    Code.E_CLOUDMGR_BAD_READ_LOCAL_FILE, Code.E_CLOUDMGR_BAD_WRITE_LOCAL_FILE,
})
RESTART_CODES = frozenset({
    int(Code.E_CLOUDMGR_SERVICE_CLOSED), int(Code.E_CLOUDMGR_SERVER_RESPONSE_EMPTY),
    int(Code.E_CLOUDMGR_CREATE_THREAD_FAIL), -2147024892,
})
TRANSIENT_CODES = frozenset(int(c) for c in FILE_CODES) | RESTART_CODES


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


class BackoffRetry:
    """The policy retry_with_backoff gives: a RetryPolicy for the library's
    questions about local files, and restart_delay() for transfers that
    ended with a code of RESTART_CODES."""

    def __init__(self, attempts: int, base: float, cap: float, jitter: bool,
                 worth: Callable[[Transfer], bool], restart_codes: FrozenSet[int]) -> None:
        if attempts < 0 or base < 0 or cap < 0:
            raise ValueError("attempts, base and cap must not be negative")
        self.attempts, self.base, self.cap, self.jitter = attempts, base, cap, jitter
        self.worth = worth
        self.restart_codes = restart_codes

    def delay(self, attempt: int) -> float:
        delay = backoff_delay(attempt, self.base, self.cap)
        return delay * random.random() if self.jitter else delay

    def __call__(self, transfer: Transfer, attempt: int) -> bool:
        """The answer to a question about transfer.path, its attempt-th."""
        if attempt > self.attempts or not self.worth(transfer):
            return False
        return transfer._session._pause(self.delay(attempt))

    def restart_delay(self, transfer: Transfer, code: int, attempt: int) -> Optional[float]:
        """The seconds after which a transfer that ended with code starts
        again (its attempt-th restart), or None: it ends."""
        if attempt > self.attempts or int(code) not in self.restart_codes:
            return None
        return self.delay(attempt)


def retry_with_backoff(attempts: int = 3, base: float = 0.5, cap: float = 30.0, *,
                       jitter: bool = False,
                       worth: Callable[[Transfer], bool] = worth_retrying,
                       restart_codes: Iterable[int] = RESTART_CODES) -> BackoffRetry:
    """A retry policy with exponential backoff: waits
    backoff_delay(attempt, base, cap) seconds (with jitter: a random part of
    it) before each retry, `attempts` times at the most.

    - A local file that cannot be read or written (the library's question,
      at most 3 times per file) is retried when worth(transfer) says the
      failure may pass (default: worth_retrying). The wait runs on the
      library's transfer thread before the answer (the library waits for
      it); it holds no lock of the session's and ends at once, answering
      no, when the session is closed.
    - A transfer that ends with one of restart_codes (a service that went
      away, say) is started again as a whole, as the same Transfer, after
      the wait; it waits in the session's queue meanwhile (thread_id 0,
      cancel() ends it at once). Its files already stored are sent again.
    """
    return BackoffRetry(attempts, base, cap, jitter, worth, frozenset(int(c) for c in restart_codes))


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
