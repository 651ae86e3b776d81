"""Session: one PyCloudMgrWrapper behind Python calls that raise CloudError
on failure, transfers as futures, and the change feeds as page iterators.

The session sets the wrapper's callable to its own dispatcher, which
completes each transfer's future from "BGUD_Done", gives progress to the
transfer and the reporter, and answers each "BGUD_Retry" question with the
retry policy, called on the asking thread before the dispatcher returns (the
library waits for that answer). `on_event`, when given, receives every event
tuple afterwards, as a callable set on the wrapper would.

Closing the session (or leaving its `with` block) calls Uninitialize: the
library cancels the transfers still running, and their futures end
cancelled, as do the transfers still waiting in the session's own queue
(max_concurrency). The wrapper stays reachable as `wrapper` for everything this
layer does not cover; it must not be given another callable.
"""

import collections
import itertools
import logging
import os
import threading
import time
import warnings
import weakref
from typing import (TYPE_CHECKING, Any, Callable, Deque, Dict, Iterable, List, Mapping,
                    NamedTuple, Optional, Sequence, Set, Tuple, Union)

from .codes import Code, CloudError, OverQuotaError, check
from .feed import CONTENT_SERVICE, STORAGE, ChangeFeed
from .progress import ProgressReporter
from .retry import FileTracker
from .store import choose_store
from .transfer import RetryPolicy, Transfer, no_retry

if TYPE_CHECKING:
    from types import ModuleType

    from PyCloudMgrWrapper import PyCloudMgrWrapper

    from .types import (FileDownloadEntry, InitInfo, MediaThumbDownload, MediaUpload,
                        PresetDownloadEntry, SettingUploadCloud, ThumbDownload, TransferStart)

__all__ = ["Session", "FileStat", "Storage"]

_log = logging.getLogger("pycloudmgr")

_MID_LIMIT = 2 ** 31 - 1


def _proxy() -> "ModuleType":
    import PyCloudMgrWrapper
    return PyCloudMgrWrapper


class FileStat(NamedTuple):
    exists: bool
    size: int


class Storage(NamedTuple):
    """The account's storage in bytes."""

    total: int
    available: int


# The link types `cloudmgr-store set-link` takes, and the module's getter of
# each; the module has none for "support", "privacy" and "terms".
_LINKS: Dict[str, Optional[str]] = {
    "account": "GetAccountInfoURL",
    "support": None,
    "howto": "GetHowToURL",
    "uploaded_preset": "GetCloudUploadedPresetURL",
    "privacy": None,
    "terms": None,
    "subscription_signin": "GetSubscriptionSignInURL",
    "uploaded_media": "GetCloudUploadedMediaURL",
}


def _is_local_file(path: str) -> bool:
    try:
        return os.path.isfile(path)
    except (ValueError, OSError):  # a NUL, a name too long
        return False


def _local_to_cloud(files: Mapping[str, str], operation: str) -> List[Tuple[str, str]]:
    """files as (local path, cloud path) pairs, from {local path: cloud
    path}. The other direction, {cloud path: local path}, is taken when no
    key but some value is an existing local file, with a DeprecationWarning;
    its pairs are kept as they are, so one local file given for two cloud
    paths stays two pairs."""
    pairs = list(files.items())
    if (pairs and not any(_is_local_file(k) for k, _ in pairs)
            and any(_is_local_file(v) for _, v in pairs)):
        warnings.warn("%s: files given as {cloud path: local path}; give them as "
                      "{local path: cloud path}" % operation, DeprecationWarning,
                      stacklevel=3)
        return [(local, cloud) for cloud, local in pairs]
    return pairs


class _Dispatcher:
    """The wrapper's callable. It holds the session weakly, so that a
    session nobody closed can still be collected (its wrapper with it)."""

    def __init__(self, session: "Session") -> None:
        self._session = weakref.ref(session)

    def __call__(self, event: str, *values: Any) -> None:
        session = self._session()
        if session is not None:
            session._dispatch(event, values)


_Start = Callable[[int], "TransferStart"]


class Session:
    """A signed-in conversation with the cloud library; see the module
    documentation. retry: the retry policy (default: never retry; see
    pycloudmgr.retry_with_backoff); progress: a reporter (see
    pycloudmgr.progress), or None for none; on_event: a callable that also
    receives every event tuple.

    max_concurrency: at most this many of the session's transfers are
    handed to the library at once; the others wait in the session's queue,
    in order, each a Transfer at once (running() False, cancel() ends it at
    once), and the next starts when one ends. The process-wide limit
    CLOUDMGR_MAX_TRANSFERS still applies below it.

    root, or catalog and store: the store to use, set as the library's
    settings of the process before InitMgr (see pycloudmgr.store). The
    library reads them for the whole process, so the choice is one per
    process: a second session asking for another store raises ValueError.
    """

    def __init__(self, *, retry: Optional[RetryPolicy] = None,
                 progress: Optional[ProgressReporter] = None,
                 on_event: Optional[Callable[..., Any]] = None,
                 max_concurrency: Optional[int] = None,
                 root: Optional[Union[str, "os.PathLike[str]"]] = None,
                 catalog: Optional[str] = None, store: Optional[str] = None) -> None:
        if max_concurrency is not None and (
                isinstance(max_concurrency, bool) or not isinstance(max_concurrency, int)
                or max_concurrency < 1):
            raise ValueError("max_concurrency must be a whole number of 1 or more, not %r"
                             % (max_concurrency,))
        choose_store(None if root is None else os.fspath(root), catalog, store)
        self.retry: RetryPolicy = retry or no_retry
        self.progress = progress
        self.on_event = on_event
        self.max_concurrency = max_concurrency
        # Waiting transfers with the time before which they may not start
        # (0, or the end of a restart's backoff).
        self._queue: Deque[Tuple[Transfer, _Start, float]] = collections.deque()
        self._starts: Dict[int, _Start] = {}
        self._restarts: Dict[int, int] = {}
        self._slots: Set[int] = set()
        self._starter: Optional[threading.Thread] = None
        self._starters: List[threading.Thread] = []  # to join at close
        self._closing = threading.Event()
        self._files: Dict[int, FileTracker] = {}
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._by_mid: Dict[int, Transfer] = {}
        self._by_thread: Dict[int, Transfer] = {}
        self._by_path: Dict[str, List[Transfer]] = {}
        # Ends that arrived while a start call was still returning.
        self._early_ends: Dict[int, int] = {}
        self._starting = 0
        self._mids = itertools.count(1)
        self._closed = False
        self._wrapper: "PyCloudMgrWrapper" = _proxy().PyCloudMgrWrapper()
        self._wrapper.SetPyCallback(_Dispatcher(self))

    @property
    def wrapper(self) -> "PyCloudMgrWrapper":
        """The proxy object itself."""
        return self._wrapper

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def close(self) -> None:
        """Uninitializes the wrapper; running transfers end cancelled."""
        if self._closed:
            return
        self._closed = True
        with self._lock:
            self._closing.set()  # ends retry waits and the session's queue
            starters, self._starters = self._starters, []
            self._wake.notify_all()
        for starter in starters:
            if starter is not threading.current_thread():
                starter.join()
        try:
            self._wrapper.Uninitialize()
        finally:
            self._wrapper.SetPyCallback(None)
            with self._lock:
                left = list(self._by_mid.values())
                left += [item[0] for item in self._queue]
                self._queue.clear()
                self._by_mid.clear()
                self._by_thread.clear()
                self._by_path.clear()
            for transfer in left:
                self._end(transfer, Code.E_CLOUDMGR_USER_CANCELED)

    def _pause(self, seconds: float) -> bool:
        """Waits `seconds` unless the session closes first: True when the
        wait ran out, False when the session is closing."""
        if seconds > 0:
            return not self._closing.wait(seconds)
        return not self._closing.is_set()

    def _live(self) -> "PyCloudMgrWrapper":
        if self._closed:
            raise RuntimeError("the session is closed")
        return self._wrapper

    # --- sign-in and account ------------------------------------------------

    def init(self, info: "InitInfo") -> None:
        """Hands over product, build and locale information (InitMgr)."""
        check(self._live().InitMgr(info), "InitMgr")

    def sign_in(self, access_token: str) -> None:
        """Signs in to the cloud storage (MGRAuthorization); the CloudError
        of a refused token carries the server code as detail."""
        code, server_code = self._live().MGRAuthorization({"AccessToken": access_token})
        if code != Code.S_CLOUNDMGR_OK:
            raise CloudError(code, "MGRAuthorization", server_code if server_code >= 0 else None)

    def sign_in_content(self, token: str, revision_api: str = "1") -> None:
        """Signs in to the content service (HXAuthorization)."""
        check(self._live().HXAuthorization({"RevisionAPI": revision_api, "HXToken": token}),
              "HXAuthorization")

    def account_email(self) -> str:
        email = check(self._live().GetAccountInfoEmail(), "GetAccountInfoEmail")
        return email if isinstance(email, str) else ""

    def storage(self) -> Storage:
        """The account's total and available bytes."""
        info = check(self._live().GetAccountInfoStorage(), "GetAccountInfoStorage")
        return Storage(int(info.get("TOTAL", 0)), int(info.get("AVAILABLE", 0)))

    def service_expired(self) -> bool:
        return bool(check(self._live().CheckCloudServiceExpired(), "CheckCloudServiceExpired"))

    def link(self, kind: str) -> str:
        """A service link: "account", "howto", "uploaded_preset",
        "subscription_signin" or "uploaded_media" ("-" may stand for "_", as
        `cloudmgr-store set-link` spells them). "support", "privacy" and
        "terms" are link types of the store too, but the module has no getter
        for them: they raise ValueError, as an unknown kind does."""
        name = kind.replace("-", "_")
        if name not in _LINKS:
            raise ValueError("unknown link %r; the links are %s" % (
                kind, ", ".join(k for k, v in _LINKS.items() if v)))
        operation = _LINKS[name]
        if operation is None:
            raise ValueError(
                "the module has no getter for the %s link, which the store's "
                "administrator sets for other clients; the links it reads are %s" % (
                    name, ", ".join(k for k, v in _LINKS.items() if v)))
        info = check(getattr(self._live(), operation)(), operation)
        return str(info.get("URL", ""))

    # --- cloud files ----------------------------------------------------------

    def file_info(self, cloud_path: str) -> FileStat:
        info = check(self._live().CheckFileExist(cloud_path), "CheckFileExist", cloud_path)
        return FileStat(bool(info.get("bExist", 0)), info.get("fileSize", 0))

    def delete_file(self, cloud_path: str) -> None:
        check(self._live().DeleteCloudSingleFile(cloud_path), "DeleteCloudSingleFile",
              cloud_path)

    def delete_folder(self, cloud_path: str) -> None:
        check(self._live().DeleteCloudFolder(cloud_path), "DeleteCloudFolder", cloud_path)

    def copy_folder(self, source: str, destination: str,
                    meta: Optional[Mapping[str, str]] = None) -> None:
        check(self._live().CopyFolderFiles(source, destination, dict(meta or {})),
              "CopyFolderFiles", "%s to %s" % (source, destination))

    def mark_uploaded(self, media_type: str, cloud_folder: str) -> None:
        """Sets the folder's "uploadCompleted" to "true" (HandleUploadComplete)."""
        check(self._live().HandleUploadComplete(media_type, cloud_folder),
              "HandleUploadComplete", cloud_folder)

    # --- change feeds -----------------------------------------------------------

    def changes(self, after: int = 0, *, ap: Optional[str] = None,
                names_only: bool = False) -> ChangeFeed:
        """The storage feed after revision `after`, page by page."""
        return ChangeFeed(self._live(), STORAGE, after, ap=ap, names_only=names_only)

    def content_changes(self, category: int, after: int = 0, *, ap: Optional[str] = None,
                        names_only: bool = False) -> ChangeFeed:
        """The content service's publications of a category after a time."""
        return ChangeFeed(self._live(), CONTENT_SERVICE, after, category=category,
                          ap=ap, names_only=names_only)

    # --- transfers ----------------------------------------------------------------
    #
    # Every call that takes its files as a mapping takes {local path: cloud
    # path}, and every list of download entries names the local destination
    # before the cloud source.

    def upload_preset(self, cloud_folder: str, files: Mapping[str, str], *,
                      meta: Optional[Mapping[str, str]] = None,
                      hx_meta: Optional[Mapping[str, str]] = None,
                      thumbs: Optional[Mapping[str, str]] = None) -> Transfer:
        """Creates the preset folder and uploads files ({local path: cloud
        path}); hx_meta and thumbs become its "hx" and "thumbnailList".
        {cloud path: local path} still works, with a DeprecationWarning: it
        is taken so when no key but some value is an existing local file."""
        w, pairs = self._live(), _local_to_cloud(files, "upload_preset")
        by_cloud = {cloud: local for local, cloud in pairs}
        return self._start("UploadPreset", [local for local, _ in pairs], lambda mid: w.UploadPreset(
            mid, {"cloudpath": cloud_folder}, dict(meta or {}), dict(hx_meta or {}),
            by_cloud, dict(thumbs or {})), [cloud_folder])

    def download_preset(self, files: Iterable["PresetDownloadEntry"], *,
                        hx: bool = False) -> Transfer:
        """Downloads (name, source, local destination, size) entries."""
        w, entries = self._live(), list(files)
        return self._start("DownloadPreset", [e[2] for e in entries],
                           lambda mid: w.DownloadPreset(mid, entries, hx), [e[1] for e in entries])

    def download_thumbs(self, pairs: Iterable["ThumbDownload"], *,
                        hx: bool = False) -> Transfer:
        w, entries = self._live(), list(pairs)
        local = [p for e in entries for p in (e["ThumbBDLToPath"], e["ThumbADLToPath"])]
        return self._start("DownloadThumbs", local,
                           lambda mid: w.DownloadThumbs(mid, entries, hx))

    def upload_setting(self, cloud: "SettingUploadCloud", local_path: str) -> Transfer:
        w = self._live()
        return self._start("UploadSetting", [local_path], lambda mid: w.UploadSetting(
            mid, cloud, {"settingsrcpath": local_path}), [cloud.get("settingsrcpath", "")])

    def download_setting(self, cloud_path: str, local_path: str) -> Transfer:
        w = self._live()
        return self._start("DownloadSetting", [local_path], lambda mid: w.DownloadSetting(
            mid, {"SettingDLSrcPath": cloud_path, "SettingDLToPath": local_path}), [cloud_path])

    def upload_project(self, cloud_folder: str, files: Mapping[str, str], *,
                       meta: Optional[Mapping[str, str]] = None,
                       subfolders: Sequence[str] = (), note: str = "") -> Transfer:
        """Creates the project folder and its sub-folders and uploads files
        ({local path: cloud path}); note goes to the trace log. {cloud path:
        local path} still works, with a DeprecationWarning: it is taken so
        when no key but some value is an existing local file."""
        w, pairs = self._live(), _local_to_cloud(files, "upload_project")
        by_local = dict(pairs)
        if len(by_local) != len(pairs):
            raise ValueError("upload_project: a local file is given for more than one cloud "
                             "path; the library takes each local file once per request")
        return self._start("UploadProject", list(by_local), lambda mid: w.UploadProject(
            mid, dict(meta or {}), by_local, list(subfolders), note, cloud_folder),
            [cloud_folder])

    def download_project(self, files: Iterable["FileDownloadEntry"]) -> Transfer:
        """Downloads (local destination, cloud path) entries."""
        w, entries = self._live(), list(files)
        return self._start("DownloadProject", [e[0] for e in entries],
                           lambda mid: w.DownloadProject(mid, entries), [e[1] for e in entries])

    def upload_media(self, params: "MediaUpload", meta: Optional[Mapping[str, str]] = None,
                     thumb_meta: Optional[Mapping[str, str]] = None) -> Transfer:
        w = self._live()
        local = [params["mediafilelocalpath"]]
        if params.get("type") == "Video" and "thumbfilelocalpath" in params:
            local.append(params["thumbfilelocalpath"])
        return self._start("UploadMedia", local, lambda mid: w.UploadMedia(
            mid, params, dict(meta or {}), None if thumb_meta is None else dict(thumb_meta)),
            [params.get("mediafilecloudpath", "")])

    def download_media(self, files: Iterable["FileDownloadEntry"]) -> Transfer:
        w, entries = self._live(), list(files)
        return self._start("DownloadMedia", [e[0] for e in entries],
                           lambda mid: w.DownloadMedia(mid, entries), [e[1] for e in entries])

    def download_media_thumbs(self, thumbs: Iterable["MediaThumbDownload"]) -> Transfer:
        w, entries = self._live(), list(thumbs)
        return self._start("DownloadMediaThumbs", [e["ThumbDLToPath"] for e in entries],
                           lambda mid: w.DownloadMediaThumbs(mid, entries),
                           [e["ThumbDLSrcPath"] for e in entries])

    # --- the transfer registry -------------------------------------------------

    def _next_mid(self) -> int:
        return (next(self._mids) - 1) % _MID_LIMIT + 1

    def _start(self, operation: str, local_paths: Iterable[str], start: _Start,
               cloud_paths: Sequence[str] = ()) -> Transfer:
        transfer = Transfer(self, operation, self._next_mid(), list(local_paths),
                            [p for p in cloud_paths if p])
        if self.max_concurrency is None:
            return self._launch(transfer, start)
        with self._lock:
            queued = bool(self._queue) or len(self._slots) >= self.max_concurrency
            if queued:
                self._queue.append((transfer, start, 0.0))
                self._start_starter()
            else:
                self._slots.add(transfer.mid)
        return transfer if queued else self._launch(transfer, start)

    # --- the session's queue (max_concurrency) ------------------------------

    def _start_starter(self) -> None:
        """With the lock held: a thread that starts queued transfers as slots
        free, while there are any."""
        if self._starter is None and not self._closing.is_set():
            self._starter = threading.Thread(target=self._run_queue, daemon=True,
                                             name="pycloudmgr-queue")
            self._starters = [t for t in self._starters if t.is_alive()] + [self._starter]
            self._starter.start()

    def _run_queue(self) -> None:
        while True:
            with self._lock:
                while True:
                    if not self._queue or self._closing.is_set():
                        self._starter = None
                        return
                    limit = self.max_concurrency
                    wait: Optional[float] = None
                    if limit is None or len(self._slots) < limit:
                        now = time.monotonic()
                        item = next((i for i in self._queue if i[2] <= now), None)
                        if item is not None:
                            break
                        wait = min(i[2] for i in self._queue) - now
                    self._wake.wait(wait)
                self._queue.remove(item)
                transfer, start, _ = item
                if limit is not None:
                    self._slots.add(transfer.mid)
            try:
                self._launch(transfer, start)
            except CloudError as e:
                if not self._restart(transfer, int(e.code), start):
                    self._end(transfer, int(e.code))
            except BaseException as e:  # a bad argument, found at the start
                self._release(transfer)
                if not transfer.done():
                    transfer.set_exception(e)

    def _unqueue(self, transfer: Transfer) -> bool:
        """Ends a transfer still in the session's queue, cancelled; False
        when it is not there (the library has it, or it ended)."""
        with self._lock:
            for item in self._queue:
                if item[0] is transfer:
                    self._queue.remove(item)
                    break
            else:
                return False
        self._end(transfer, Code.E_CLOUDMGR_USER_CANCELED)
        return True

    def _restart(self, transfer: Transfer, code: int, start: Optional[_Start] = None) -> bool:
        """Queues an ended transfer again, after the backoff its retry policy
        gives for its end code (see retry_with_backoff); False when the
        policy gives none, and the transfer ends."""
        restart_delay = getattr(self.retry, "restart_delay", None)
        if (restart_delay is None or code in (Code.S_CLOUNDMGR_OK, Code.E_CLOUDMGR_USER_CANCELED)
                or transfer.cancel_requested() or self._closing.is_set()):
            return False
        with self._lock:
            start = start or self._starts.get(transfer.mid)
            attempt = self._restarts.get(transfer.mid, 0) + 1
        if start is None:
            return False
        try:
            delay = restart_delay(transfer, code, attempt)
        except Exception:
            _log.exception("retry policy failed for %r", transfer)
            return False
        if delay is None:
            return False
        self._release(transfer)
        _log.info("%r ended with %s: started again in %.1f s", transfer, Code.of(code), delay)
        transfer.thread_id = 0
        with self._lock:
            if self._closing.is_set():
                return False
            self._restarts[transfer.mid] = attempt
            self._queue.appendleft((transfer, start, time.monotonic() + float(delay)))
            self._start_starter()
            self._wake.notify_all()
        return True

    def _release(self, transfer: Transfer) -> None:
        """Frees the slot of an ended transfer for the next queued one."""
        with self._lock:
            self._files.pop(transfer.mid, None)
            self._starts.pop(transfer.mid, None)
            if transfer.mid in self._slots:
                self._slots.discard(transfer.mid)
                self._wake.notify_all()

    def _launch(self, transfer: Transfer, start: _Start) -> Transfer:
        tracker = FileTracker(transfer.operation, transfer.local_paths)
        with self._lock:
            self._files[transfer.mid] = tracker
            self._starts[transfer.mid] = start
            self._by_mid[transfer.mid] = transfer
            for path in transfer.local_paths:
                self._by_path.setdefault(path, []).append(transfer)
            self._starting += 1
        try:
            code, thread_id = start(transfer.mid)
        except BaseException:
            self._forget(transfer, started=False)
            self._release(transfer)
            raise
        if code != Code.S_CLOUNDMGR_OK or thread_id == 0:
            self._forget(transfer, started=False)
            self._release(transfer)
            if code != Code.S_CLOUNDMGR_OK:
                raise CloudError(code, transfer.operation,
                                 cloud_path=transfer.cloud_paths[0] if transfer.cloud_paths else "",
                                 local_path=transfer.local_paths[0] if transfer.local_paths else "")
            # Nothing to transfer (a media upload without its folder path).
            transfer._finish(Code.S_CLOUNDMGR_OK)
            return transfer
        cancel_first = transfer._started(thread_id)
        with self._lock:
            self._starting -= 1
            early = self._early_ends.pop(thread_id, None)
            if not self._starting:
                self._early_ends.clear()
            if transfer.mid in self._by_mid:
                self._by_thread[thread_id] = transfer
        if early is not None and self._forget(transfer):
            if not self._restart(transfer, early):
                self._end(transfer, early)
        elif cancel_first:
            self._cancel_thread(thread_id)
        return transfer

    def _forget(self, transfer: Transfer, started: bool = True) -> bool:
        """Takes transfer out of the registry; True for the one caller that
        did, which then ends it."""
        with self._lock:
            if not started:
                self._starting -= 1
            if self._by_mid.get(transfer.mid) is not transfer:
                return False
            del self._by_mid[transfer.mid]
            self._by_thread.pop(transfer.thread_id, None)
            for path in transfer.local_paths:
                same = self._by_path.get(path, [])
                if transfer in same:
                    same.remove(transfer)
                if not same:
                    self._by_path.pop(path, None)
            return True

    def _find(self, thread_id: int, mid: int) -> Optional[Transfer]:
        with self._lock:
            transfer = self._by_mid.get(mid) if mid else None
            if transfer is None or (transfer.thread_id and transfer.thread_id != thread_id):
                transfer = self._by_thread.get(thread_id)
            return transfer

    def _end(self, transfer: Transfer, code: int) -> None:
        self._release(transfer)
        with self._lock:
            self._restarts.pop(transfer.mid, None)
        transfer.code = Code.of(code)
        if self.progress is not None:
            try:
                self.progress.finish(transfer)
            except Exception:
                _log.exception("progress reporter failed for %r", transfer)
        error = None
        if code == Code.E_CLOUDMGR_BAD_WRITE_SERVER_FILE:
            error = self._over_quota(transfer)
        transfer._finish(code, error)

    def _over_quota(self, transfer: Transfer) -> Optional[CloudError]:
        """The error of an upload that ended with code 16 (a quota exceeded,
        or a store that cannot be written) when storage() shows the quota:
        less available than the size of its files; else None."""
        if self._closed or not transfer.operation.startswith("Upload"):
            return None
        try:
            needed = sum(os.path.getsize(p) for p in set(transfer.local_paths)
                         if _is_local_file(p))
            available = self.storage().available
        except (CloudError, OSError, RuntimeError):
            return None
        if available >= needed:
            return None
        return transfer._error(
            code=Code.E_CLOUDMGR_BAD_WRITE_SERVER_FILE, error_type=OverQuotaError,
            meaning="the account's quota would be exceeded: %d bytes are available, the "
                    "upload's files have %d" % (available, needed))

    def _cancel_thread(self, thread_id: int) -> None:
        if not self._closed:
            self._wrapper.CancelThread(thread_id)

    def _dispatch(self, event: str, values: Tuple[Any, ...]) -> None:
        try:
            if event == "BGUD_Progress" and len(values) == 5:
                self._on_progress(*values)
            elif event == "BGUD_Done" and len(values) == 3:
                self._on_done(*values)
            elif event == "BGUD_Retry" and len(values) == 3:
                self._on_retry(values[1], values[2])
        except Exception:
            _log.exception("handling %s%r failed", event, values)
        if self.on_event is not None:
            try:
                self.on_event(event, *values)
            except Exception:
                _log.exception("on_event failed for %s%r", event, values)

    def _on_progress(self, sent: int, total: int, seconds_left: int,
                     bytes_per_second: int, path: str) -> None:
        with self._lock:
            same = self._by_path.get(path)
            transfer = same[-1] if same else None
        if transfer is None:
            return
        with self._lock:
            tracker = self._files.get(transfer.mid)
        if tracker is not None:
            tracker.progress(path, sent, total)
        transfer._progress(sent, total, seconds_left, bytes_per_second, path)
        if self.progress is not None:
            self.progress.update(transfer)

    def _on_done(self, code: int, thread_id: int, mid: int) -> None:
        transfer = self._find(thread_id, mid)
        if transfer is None:
            with self._lock:
                if self._starting:
                    self._early_ends[thread_id] = code
            return
        if self._forget(transfer) and not self._restart(transfer, code):
            self._end(transfer, code)

    def _on_retry(self, thread_id: int, mid: int) -> None:
        transfer = self._find(thread_id, mid)
        answer = False
        if transfer is not None:
            transfer.retries += 1
            with self._lock:
                tracker = self._files.get(transfer.mid)
            attempt = transfer.retries
            if tracker is not None:
                # The question names no file: the policy is told the one
                # failing and its own count of attempts.
                transfer.path = tracker.failing()
                attempt = tracker.attempts[transfer.path]
            try:
                answer = bool(self.retry(transfer, attempt))
            except Exception:
                _log.exception("retry policy failed for %r", transfer)
        self._wrapper.SetRetry(answer)

