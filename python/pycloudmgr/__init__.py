"""A thin Pythonic layer over the SWIG proxy PyCloudMgrWrapper.

    import pycloudmgr

    with pycloudmgr.Session(progress=pycloudmgr.default_progress()) as s:
        s.init({"ProductName": "App", "Version": "1.0", "VersionType": "Release",
                "BuildNumber": "1", "SR": "SR", "Locale": "en-US"})
        s.sign_in(token)                     # raises CloudError when refused
        upload = s.upload_preset("/Presets/P", {"p.preset": "/Presets/P/p.preset"})
        upload.result(timeout=60)            # a concurrent.futures.Future
        for page in s.changes(after=0):      # the change feed, page by page
            ...

The proxy and the extension module stay as they are and are imported only
when a Session is made, so this package (and its doctor,
`python3 -m pycloudmgr.doctor`) imports even where the module does not.
"""

from pathlib import Path as _Path

from .codes import (CloudError, Code, ConflictError, LocalFileError, NotFoundError,
                    NotSignedInError, OverQuotaError, RevisionAheadError,
                    ServiceUnavailableError, TransferCancelledError, check, code_name)
from .feed import Change, ChangeFeed
from .progress import LogProgress, ProgressReporter, TqdmProgress, default_progress
from .session import FileStat, Session, Storage
from .transfer import RetryPolicy, Transfer, no_retry, retry_up_to
from .batch import (BatchFigures, BatchProgress, LogBatchProgress, TqdmBatchProgress,
                    batch_progress)
from .index import CloudIndex, Entry
from .retry import TRANSIENT_CODES, BackoffRetry, retry_with_backoff

# The project's VERSION, installed beside this file.
__version__: str = _Path(__file__).with_name("VERSION").read_text(encoding="ascii").strip()

__all__ = [
    "Change", "ChangeFeed", "CloudError", "Code", "ConflictError", "FileStat",
    "LocalFileError", "LogProgress", "NotFoundError", "NotSignedInError", "OverQuotaError",
    "ProgressReporter", "RetryPolicy", "RevisionAheadError", "ServiceUnavailableError",
    "Session", "Storage", "TqdmProgress", "Transfer", "TransferCancelledError",
    "check", "code_name", "default_progress", "no_retry", "retry_up_to",
    "BatchFigures", "BatchProgress", "LogBatchProgress", "TqdmBatchProgress",
    "batch_progress", "CloudIndex", "Entry", "TRANSIENT_CODES", "BackoffRetry",
    "retry_with_backoff",
]
