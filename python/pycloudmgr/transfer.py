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
from concurrent.futures import Future, InvalidStateError
from typing import TYPE_CHECKING, Any, Callable, Generator, List, Optional, Sequence, Type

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
    its start call returned); local_paths: its local files; cloud_paths: its
    cloud files or folder, where the call names them. sent, total,
    seconds_left, bytes_per_second and path are the figures of its latest
    progress event; retries counts its retry questions; code is its end code
    (None while it runs).

    A transfer is queued() until the library starts it, which the library
    reports at once with a first progress event of 0 bytes of its total
    (CLOUDMGR_MAX_TRANSFERS transfers run at once, the others wait); then it
    is running() until it ends.

    result() gives Code.S_CLOUNDMGR_OK or raises CloudError (with the file it
    was at as local_path); in asyncio code the transfer can be awaited, or
    made a task with asyncio.ensure_future() (cancelling that task, even
    before it first ran, cancels the transfer).
    """

    def __init__(self, session: "Session", operation: str, mid: int,
                 local_paths: Sequence[str], cloud_paths: Sequence[str] = ()) -> None:
        super().__init__()
        self.operation = operation
        self.mid = mid
        self.local_paths = tuple(local_paths)
        self.cloud_paths = tuple(cloud_paths)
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
        self._began = False
        self._progress_callbacks: List[ProgressCallback] = []
        # The iterator a task drives when it runs the transfer as a coroutine.
        self._driver: Optional[Generator[Any, None, Code]] = None

    def __repr__(self) -> str:
        return "<Transfer %s nMid=%d thread=%d %s>" % (
            self.operation, self.mid, self.thread_id,
            "done" if self.done() else "running" if self._began else "queued")

    def cancel(self) -> bool:
        """Cancels the transfer.

        A queued transfer (not started by the library yet) is cancelled at
        once: cancel() returns True and cancelled() is True from then on; the
        library drops it without moving a byte.

        A running transfer is asked to stop (CancelThread) and cancel()
        returns False, as a running concurrent.futures.Future does; from then
        on cancel_requested() is True. The library stops it soon, keeping no
        partial file, and the future then ends cancelled() (result() raises
        CancelledError), or, if it finished first, with its result. Wait for
        the end with result() or a done callback.

        Returns False as well when it has ended already."""
        with self._state_lock:
            if self.done():
                return False
            self._cancel_requested = True
        if self._session._unqueue(self):
            return True  # it was still in the session's own queue
        with self._state_lock:
            if self.done():
                return False
            queued = not self._began
            thread_id = self.thread_id
        if thread_id:
            self._session._cancel_thread(thread_id)
        return queued and self._end_cancelled()

    def cancel_requested(self) -> bool:
        """Whether cancel() was called before the transfer ended."""
        return self._cancel_requested

    def queued(self) -> bool:
        """Waiting to be started by the library (see the class)."""
        return not self._began and not self.done()

    def running(self) -> bool:
        """Started by the library and not ended."""
        return self._began and not self.done()

    def add_progress_callback(self, fn: ProgressCallback) -> None:
        """fn(transfer) is called after each of the transfer's progress
        events, on the library's thread."""
        with self._state_lock:
            self._progress_callbacks.append(fn)

    def __await__(self) -> Generator[Any, None, Code]:
        return asyncio.wrap_future(self).__await__()

    # A transfer is also a coroutine (send, throw, close), so that
    # asyncio.ensure_future() makes a task of the transfer itself: a task
    # cancelled before its first step throws into it, and that cancels the
    # transfer. Like any coroutine, it is driven by one task at a time;
    # `await transfer` may be used any number of times.

    def send(self, value: None) -> Any:
        if self._driver is None:
            self._driver = self.__await__()
        return self._driver.send(value)

    def throw(self, typ: Any, val: Any = None, tb: Any = None) -> Any:
        if self._driver is None:
            if isinstance(typ, BaseException):
                thrown = typ
            elif isinstance(val, BaseException):
                thrown = val
            else:
                thrown = typ() if val is None else typ(val)
            if isinstance(thrown, asyncio.CancelledError):
                self.cancel()
            raise thrown
        if val is None and tb is None:
            return self._driver.throw(typ)
        return self._driver.throw(typ, val, tb)

    def close(self) -> None:
        if self._driver is not None:
            self._driver.close()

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
            first = not self._began
            self._began = True
            stop = first and self._cancel_requested
            callbacks = list(self._progress_callbacks)
        if stop and self.thread_id:
            # Cancelled while queued as the library started it: the stop is
            # asked again from its own thread, before it moves a byte.
            self._session._cancel_thread(self.thread_id)
        for fn in callbacks:
            fn(self)

    def _error(self, code: int, error_type: Type[CloudError] = CloudError,
               meaning: str = "") -> CloudError:
        """The error of the end code, naming the file the transfer was at."""
        local = self.path or (self.local_paths[0] if self.local_paths else "")
        cloud = self.cloud_paths[0] if len(self.cloud_paths) == 1 else ""
        return error_type(code, self.operation, None, cloud, local, meaning)

    def _end_cancelled(self) -> bool:
        """Ends the future cancelled; False when it had ended already."""
        if not Future.cancel(self):
            return False
        self.set_running_or_notify_cancel()
        return True

    def _finish(self, code: int, error: Optional[CloudError] = None) -> None:
        """Completes the future from the end code; error: the exception to
        set in place of the code's own."""
        if self.done():
            return
        self.code = Code.of(code)
        try:
            if code == Code.S_CLOUNDMGR_OK:
                self.set_result(Code.S_CLOUNDMGR_OK)
            elif code == Code.E_CLOUDMGR_USER_CANCELED:
                self._end_cancelled()
            else:
                self.set_exception(error or self._error(code))
        except InvalidStateError:
            pass  # a cancel() of the queued transfer came first
