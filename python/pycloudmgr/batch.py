"""Progress of a batch of transfers as one figure: files done of total,
bytes done of total, a smoothed rate and the time left, shown as one tqdm
bar (Debian: python3-tqdm) or as log lines.

    batch = pycloudmgr.batch_progress(desc="album")   # tqdm when installed
    for photo in photos:
        batch.add(session.upload_media(...))
    batch.wait()                                      # every transfer ended
    batch.close()

A batch follows each transfer it is given through the transfer's progress
and done callbacks (see Transfer.add_progress_callback), so it needs no
reporter on the session and no thread of its own. A transfer counts its
local files: a file is done once the transfer's progress has moved past it,
or when the transfer ends; a transfer that failed or was cancelled counts
its files as ended but not done. Until a transfer reports its first
progress its bytes are the sizes of its local files (uploads) or unknown
(downloads: 0 until it starts).
"""

import logging
import math
import os
import importlib
import threading
import time
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional

from .transfer import Transfer

__all__ = ["BatchFigures", "BatchProgress", "LogBatchProgress", "TqdmBatchProgress",
           "batch_progress"]

MIB = 1024.0 * 1024.0


class BatchFigures(NamedTuple):
    """One moment of a batch. files_failed, files_cancelled: the files of
    transfers that failed or were cancelled, not done; bytes_total leaves
    out what those will not move. rate: bytes per second, smoothed over the
    last few seconds (None before there is one); eta: seconds left at that
    rate (None without a rate, 0 once every transfer ended)."""

    files_done: int
    files_total: int
    files_failed: int
    files_cancelled: int
    bytes_done: int
    bytes_total: int
    rate: Optional[float]
    eta: Optional[float]

    def text(self) -> str:
        """The figures as one line: "12/50 files, 30.0/120.5 MiB, 4.2 MiB/s,
        21 s left"."""
        line = "%d/%d files, %.1f/%.1f MiB" % (
            self.files_done, self.files_total, self.bytes_done / MIB, self.bytes_total / MIB)
        if self.files_failed:
            line += ", %d failed" % self.files_failed
        if self.files_cancelled:
            line += ", %d cancelled" % self.files_cancelled
        if self.rate is not None:
            line += ", %.1f MiB/s" % (self.rate / MIB)
        if self.eta is not None:
            line += ", %d s left" % int(math.ceil(self.eta))
        return line


class _Member:
    """What the batch knows of one transfer."""

    def __init__(self, transfer: Transfer) -> None:
        self.transfer = transfer  # held, so that its id stays its own
        self.files = len(transfer.local_paths)
        self.estimate = 0
        if transfer.operation.startswith("Upload"):
            for path in transfer.local_paths:
                try:
                    self.estimate += os.stat(path).st_size
                except OSError:
                    pass
        self.sent = 0
        self.total = 0
        self.files_done = 0
        self.ended = False
        self.failed = False  # failed or cancelled
        self.cancelled = False

    def bytes_total(self) -> int:
        return self.total if self.total else self.estimate


class BatchProgress:
    """The figures of a set of transfers, shown through show() (which a
    subclass defines) at most every `interval` seconds and at each end.

    half_life: the seconds after which a past rate counts half in the
    smoothed rate. Callbacks run on the library's threads; the batch's own
    lock is never held while showing."""

    def __init__(self, transfers: Iterable[Transfer] = (), *, interval: float = 0.5,
                 half_life: float = 3.0, clock: Callable[[], float] = time.monotonic) -> None:
        self.interval = interval
        self.half_life = half_life
        self._clock = clock
        self._lock = threading.Lock()
        self._all_ended = threading.Condition(self._lock)
        self._members: Dict[int, _Member] = {}
        self._rate: Optional[float] = None
        self._last_done = 0
        self._last_time = clock()
        self._shown = -math.inf
        self._closed = False
        for transfer in transfers:
            self.add(transfer)

    # --- following transfers ------------------------------------------------

    def add(self, transfer: Transfer) -> Transfer:
        """Follows transfer; returns it, so that `batch.add(s.upload_...(...))`
        reads as one step."""
        with self._lock:
            if id(transfer) in self._members:
                return transfer
            self._members[id(transfer)] = _Member(transfer)
        transfer.add_progress_callback(self._on_progress)
        transfer.add_done_callback(self._on_done)
        return transfer

    def _on_progress(self, transfer: Transfer) -> None:
        with self._lock:
            member = self._members.get(id(transfer))
            if member is None or member.ended:
                return
            member.sent = max(member.sent, transfer.sent)
            member.total = max(transfer.total, member.sent)
            paths = transfer.local_paths
            if transfer.path in paths:
                # The files before the one in progress are done.
                member.files_done = max(member.files_done, paths.index(transfer.path))
            self._advance()
        self._maybe_show(False)

    def _on_done(self, transfer: "Any") -> None:
        with self._lock:
            member = self._members.get(id(transfer))
            if member is None or member.ended:
                return
            member.ended = True
            ok = not transfer.cancelled() and transfer.exception() is None
            if ok:
                member.files_done = member.files
                member.sent = member.total = max(member.bytes_total(), member.sent)
            else:
                member.failed = True
                member.cancelled = transfer.cancelled()
            self._advance()
            self._all_ended.notify_all()
        self._maybe_show(True)

    # --- the figures ----------------------------------------------------------

    def _advance(self) -> None:
        """Folds the bytes done since the last call into the smoothed rate
        (with the lock held)."""
        now = self._clock()
        done = sum(m.sent for m in self._members.values())
        dt = now - self._last_time
        if dt <= 0 or done < self._last_done:
            self._last_done = min(self._last_done, done)
            return
        if done == self._last_done and self._rate is None:
            self._last_time = now
            return
        instant = (done - self._last_done) / dt
        if self._rate is None:
            self._rate = instant
        else:
            weight = 1.0 - 0.5 ** (dt / self.half_life) if self.half_life > 0 else 1.0
            self._rate += weight * (instant - self._rate)
        self._last_done, self._last_time = done, now

    def figures(self) -> BatchFigures:
        with self._lock:
            return self._figures()

    def _figures(self) -> BatchFigures:
        members = list(self._members.values())
        files_done = sum(m.files_done for m in members)
        files_total = sum(m.files for m in members)
        failed = sum(m.files - m.files_done for m in members if m.failed and not m.cancelled)
        cancelled = sum(m.files - m.files_done for m in members if m.cancelled)
        done = sum(m.sent for m in members)
        total = sum(max(m.bytes_total(), m.sent) for m in members if not m.failed)
        total += sum(m.sent for m in members if m.failed)
        rate = self._rate if self._rate else None
        eta: Optional[float] = None
        if all(m.ended for m in members):
            eta = 0.0 if members else None
        elif rate:
            eta = max(0.0, (total - done) / rate)
        return BatchFigures(files_done, files_total, failed, cancelled, done, total, rate, eta)

    def ended(self) -> bool:
        """True when every transfer followed has ended."""
        with self._lock:
            return all(m.ended for m in self._members.values())

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until every transfer followed has ended; False on timeout."""
        with self._all_ended:
            return self._all_ended.wait_for(
                lambda: all(m.ended for m in self._members.values()), timeout)

    def _maybe_show(self, force: bool) -> None:
        with self._lock:
            if self._closed:
                return
            now = self._clock()
            if not force and now - self._shown < self.interval:
                return
            self._shown = now
            figures = self._figures()
        self.show(figures)

    def show(self, figures: BatchFigures) -> None:
        """Shows the figures; a subclass defines it."""

    def close(self) -> None:
        """Shows the last figures; later events show nothing."""
        with self._lock:
            if self._closed:
                return
            figures = self._figures()
            self._closed = True
        self.show(figures)
        self._close()

    def _close(self) -> None:
        pass

    def __enter__(self) -> "BatchProgress":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


class LogBatchProgress(BatchProgress):
    """The batch's figures as log lines to `logger` (default
    "pycloudmgr.progress") at `level`, at most every `interval` seconds
    (default 5) and at each transfer's end."""

    def __init__(self, transfers: Iterable[Transfer] = (), *,
                 logger: Optional[logging.Logger] = None, level: int = logging.INFO,
                 desc: str = "batch", interval: float = 5.0, **options: Any) -> None:
        self.logger = logger or logging.getLogger("pycloudmgr.progress")
        self.level = level
        self.desc = desc
        super().__init__(transfers, interval=interval, **options)

    def show(self, figures: BatchFigures) -> None:
        self.logger.log(self.level, "%s: %s", self.desc, figures.text())


class TqdmBatchProgress(BatchProgress):
    """One tqdm bar for the whole batch, in bytes, with the files done in its
    postfix. Raises ImportError when tqdm is not installed. desc and further
    keyword arguments (file, ncols, leave, ...) go to tqdm."""

    def __init__(self, transfers: Iterable[Transfer] = (), *, desc: str = "batch",
                 interval: float = 0.2, half_life: float = 3.0,
                 clock: Callable[[], float] = time.monotonic, **tqdm_options: Any) -> None:
        # Imported by name, as progress.TqdmProgress does: tqdm has no type
        # information, and the installed tree type-checks without it.
        tqdm = importlib.import_module("tqdm")
        options: Dict[str, Any] = dict(unit="B", unit_scale=True, unit_divisor=1024,
                                       leave=True, total=0)
        options.update(tqdm_options)
        options["desc"] = desc
        self._bar = tqdm.tqdm(**options)
        self._bar_lock = threading.Lock()
        super().__init__(transfers, interval=interval, half_life=half_life, clock=clock)

    def show(self, figures: BatchFigures) -> None:
        with self._bar_lock:
            bar = self._bar
            bar.total = figures.bytes_total
            bar.n = figures.bytes_done
            postfix = "%d/%d files" % (figures.files_done, figures.files_total)
            if figures.files_failed:
                postfix += ", %d failed" % figures.files_failed
            if figures.files_cancelled:
                postfix += ", %d cancelled" % figures.files_cancelled
            if figures.eta is not None:
                postfix += ", %d s left" % int(math.ceil(figures.eta))
            bar.set_postfix_str(postfix, refresh=False)
            bar.refresh()

    def _close(self) -> None:
        with self._bar_lock:
            self._bar.close()


def batch_progress(transfers: Iterable[Transfer] = (), **options: Any) -> BatchProgress:
    """A TqdmBatchProgress when tqdm is installed, else a LogBatchProgress;
    options go to it (desc for both)."""
    members: List[Transfer] = list(transfers)
    try:
        return TqdmBatchProgress(members, **options)
    except ImportError:
        return LogBatchProgress(members, **options)
