"""Transfer: the concurrent.futures.Future of one upload or download, and
the retry policies.

A transfer's future is completed from its "BGUD_Done" event, found by the
nMid that the session gave it: with Code.S_CLOUNDMGR_OK on success, with a
CloudError carrying the code on failure, and cancelled when the transfer
ended with E_CLOUDMGR_USER_CANCELED (after cancel(), or when the session
was closed while it ran).

Progress events ("BGUD_Progress") carry no thread id, only the local path
of the file in progress. A transfer's progress is therefore the progress
reported for one of its local paths; when two running transfers of one
session share a local path, the one started last gets that path's progress.

Everything a transfer reports (progress callbacks, done callbacks, the retry
policy) runs on the cloud library's transfer thread, with the interpreter
lock held; keep such callbacks short and never wait there for another
transfer.
"""

import asyncio
import threading
from concurrent.futures import Future
from typing import TYPE_CHECKING, Any, Callable, Generator, List, Optional, Sequence

from .codes import Code, CloudError

if TYPE_CHECKING:
    from .session import Session

    _FutureOfCode = Future[Code]
else:  # concurrent.futures.Future takes no subscript before Python 3.9
    _FutureOfCode = Future

__all__ = ["Transfer", "RetryPolicy", "ProgressCallback", "no_retry", "retry_up_to"]

ProgressCallback = Callable[["Transfer"], None]
# Called on the transfer's own thread when a local file cannot be read or
# written: (transfer, attempt counted from 1) -> retry that file?
RetryPolicy = Callable[["Transfer", int], bool]


def no_retry(transfer: "Transfer", attempt: int) -> bool:
    """Never retries: the transfer ends with the local file's error."""
    return False


def retry_up_to(times: int) -> RetryPolicy:
    """Retries a failing local file up to `times` times per transfer (the
    library itself asks at most 3 times per file)."""
    def policy(transfer: "Transfer", attempt: int) -> bool:
        return attempt <= times
    return policy


class Transfer(_FutureOfCode):
    """One background upload or download of a Session.

    operation: the module function that started it; mid: the nMid the
    session gave it; thread_id: the library thread that carries it (0 until
    its start call returned); local_paths: its local files. sent, total,
    seconds_left, bytes_per_second and path are the figures of its latest
    progress event; retries counts its retry questions; code is its end code
    (None while it runs).

    result() gives Code.S_CLOUNDMGR_OK or raises CloudError; in asyncio code
    the transfer can be awaited.
    """

    def __init__(self, session: "Session", operation: str, mid: int,
                 local_paths: Sequence[str]) -> None:
        super().__init__()
        self.operation = operation
        self.mid = mid
        self.local_paths = tuple(local_paths)
        self.thread_id = 0
        self.code: Optional[int] = None
        self.sent = 0
        self.total = 0
        self.seconds_left = 0
        self.bytes_per_second = 0
        self.path = ""
        self.retries = 0
        self._session = session
        self._state_lock = threading.Lock()
        self._cancel_requested = False
        self._progress_callbacks: List[ProgressCallback] = []

    def __repr__(self) -> str:
        return "<Transfer %s nMid=%d thread=%d %s>" % (
            self.operation, self.mid, self.thread_id,
            "done" if self.done() else "running" if self.thread_id else "starting")

    def cancel(self) -> bool:
        """Asks the library to stop the transfer (CancelThread). Returns
        False when it has already ended. The future becomes cancelled() when
        the library reports the end, which it does soon and without keeping
        a partial file; a transfer that finished first keeps its result."""
        if self.done():
            return False
        if self._session._unqueue(self):  # still in the session's own queue
            return True
        with self._state_lock:
            self._cancel_requested = True
            thread_id = self.thread_id
        if thread_id:
            self._session._cancel_thread(thread_id)
        return True

    def running(self) -> bool:
        return self.thread_id != 0 and not self.done()

    @property
    def cancel_requested(self) -> bool:
        return self._cancel_requested

    def add_progress_callback(self, fn: ProgressCallback) -> None:
        """fn(transfer) is called after each of the transfer's progress
        events, on the library's thread."""
        with self._state_lock:
            self._progress_callbacks.append(fn)

    def __await__(self) -> Generator[Any, None, Code]:
        return asyncio.wrap_future(self).__await__()

    # --- called by the session ---------------------------------------------

    def _started(self, thread_id: int) -> bool:
        """Records the thread id; True when a cancel() came first."""
        with self._state_lock:
            self.thread_id = thread_id
            return self._cancel_requested

    def _progress(self, sent: int, total: int, seconds_left: int,
                  bytes_per_second: int, path: str) -> None:
        self.sent, self.total = sent, total
        self.seconds_left, self.bytes_per_second = seconds_left, bytes_per_second
        self.path = path
        with self._state_lock:
            callbacks = list(self._progress_callbacks)
        for fn in callbacks:
            fn(self)

    def _finish(self, code: int) -> None:
        if self.done():
            return
        self.code = Code.of(code)
        if code == Code.S_CLOUNDMGR_OK:
            self.set_result(Code.S_CLOUNDMGR_OK)
        elif code == Code.E_CLOUDMGR_USER_CANCELED:
            Future.cancel(self)
            self.set_running_or_notify_cancel()
        else:
            self.set_exception(CloudError(code, self.operation))
