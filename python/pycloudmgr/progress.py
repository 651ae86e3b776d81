"""Progress reporters for a Session: through `logging`, or as tqdm bars when
tqdm is installed (Debian: python3-tqdm).

A reporter has two methods, both called on the library's transfer thread:
update(transfer) after each progress event of a transfer, and
finish(transfer) once it has ended (before its future completes).
"""

import importlib
import logging
import threading
from typing import TYPE_CHECKING, Any, Dict, Optional, Protocol

if TYPE_CHECKING:
    from .transfer import Transfer

__all__ = ["ProgressReporter", "LogProgress", "TqdmProgress", "default_progress"]

MIB = 1024.0 * 1024.0


class ProgressReporter(Protocol):
    def update(self, transfer: "Transfer") -> None: ...
    def finish(self, transfer: "Transfer") -> None: ...


def _label(transfer: "Transfer") -> str:
    return "%s #%d" % (transfer.operation, transfer.mid)


class LogProgress:
    """Logs each transfer's progress to `logger` (default "pycloudmgr.progress")
    at `level`: a line each time another `step` of the total is done, and one
    at the end."""

    def __init__(self, logger: Optional[logging.Logger] = None,
                 level: int = logging.INFO, step: float = 0.1) -> None:
        self.logger = logger or logging.getLogger("pycloudmgr.progress")
        self.level = level
        self.step = step
        self._lock = threading.Lock()
        self._last: Dict[int, int] = {}

    def update(self, transfer: "Transfer") -> None:
        total = transfer.total
        done = transfer.sent / total if total > 0 else 1.0
        slot = int(done / self.step) if self.step > 0 else 0
        with self._lock:
            if self._last.get(transfer.mid, -1) >= slot:
                return
            self._last[transfer.mid] = slot
        self.logger.log(self.level, "%s: %.1f of %.1f MiB (%d%%), %d s left",
                        _label(transfer), transfer.sent / MIB, total / MIB,
                        int(done * 100), transfer.seconds_left)

    def finish(self, transfer: "Transfer") -> None:
        with self._lock:
            self._last.pop(transfer.mid, None)
        self.logger.log(self.level, "%s: ended with %s", _label(transfer),
                        getattr(transfer.code, "name", transfer.code))


class TqdmProgress:
    """One tqdm bar per running transfer, in bytes, labelled with the
    transfer ("UploadPreset #3"; with desc="album", "album: UploadPreset #3").
    Raises ImportError when tqdm is not installed. Further keyword arguments
    go to tqdm."""

    def __init__(self, desc: Optional[str] = None, **options: Any) -> None:
        # Imported by name: tqdm has no type information, and the layer
        # type-checks without it wherever it is installed.
        tqdm = importlib.import_module("tqdm")  # fails early when it is missing
        self._tqdm = tqdm.tqdm
        self._desc = desc
        self._options = dict(unit="B", unit_scale=True, unit_divisor=1024,
                             leave=True)
        self._options.update(options)
        self._options.pop("total", None)  # each bar's is its transfer's
        self._lock = threading.Lock()
        self._bars: Dict[int, Any] = {}

    def update(self, transfer: "Transfer") -> None:
        with self._lock:
            bar = self._bars.get(transfer.mid)
            if bar is None:
                label = _label(transfer)
                if self._desc:
                    label = "%s: %s" % (self._desc, label)
                bar = self._tqdm(total=transfer.total, desc=label, **self._options)
                self._bars[transfer.mid] = bar
        if bar.total != transfer.total:
            bar.total = transfer.total
        bar.update(transfer.sent - bar.n)

    def finish(self, transfer: "Transfer") -> None:
        with self._lock:
            bar = self._bars.pop(transfer.mid, None)
        if bar is not None:
            bar.close()


def default_progress() -> ProgressReporter:
    """tqdm bars when tqdm is installed, log lines otherwise."""
    try:
        return TqdmProgress()
    except ImportError:
        return LogProgress()
