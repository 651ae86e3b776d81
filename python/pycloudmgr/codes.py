"""The module's 20 result codes as an IntEnum, and the exception that
carries a failing code for callers who want exceptions.

A value outside the table (a library HRESULT that has no code, such as
-2147024809 for a bad page index) is kept as the plain int.
"""

import enum
from typing import Any, Optional, Tuple, Type, TypeVar, Union, overload

__all__ = ["Code", "CloudError", "ConflictError", "LocalFileError", "NotFoundError",
           "NotSignedInError", "OverQuotaError", "RevisionAheadError",
           "ServiceUnavailableError", "TransferCancelledError", "check", "code_name"]


class Code(enum.IntEnum):
    """The result codes, under the module's own names (the first two are
    spelled CLOUNDMGR)."""

    S_CLOUNDMGR_OK = 0
    E_CLOUNDMGR_UNKNOWN = 1
    E_CLOUDMGR_USER_CANCELED = 2
    E_CLOUDMGR_INVALID_ACCESSTOKEN = 3
    E_CLOUDMGR_INVALID_URL = 4
    E_CLOUDMGR_SERVER_RESPONSE_EMPTY = 5
    E_CLOUDMGR_SERVER_RESPONSE_FAIL = 6
    E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND = 7
    E_CLOUDMGR_SERVER_RESPONSE_FORMATCHANGED = 8
    E_CLOUDMGR_SERVICE_CLOSED = 9
    E_CLOUDMGR_ZERO_FILE = 10
    E_CLOUDMGR_METADATA_NO_TAGS = 11
    E_CLOUDMGR_THREAD_NOFOUND = 12
    E_CLOUDMGR_BAD_READ_LOCAL_FILE = 13
    E_CLOUDMGR_BAD_WRITE_LOCAL_FILE = 14
    E_CLOUDMGR_BAD_READ_SERVER_FILE = 15
    E_CLOUDMGR_BAD_WRITE_SERVER_FILE = 16
    E_CLOUDMGR_CREATE_THREAD_FAIL = 17
    E_CLOUDMGR_MD5_MISMATCH = 18
    E_CLOUDMGR_RETRY = 19

    @classmethod
    def of(cls, value: int) -> Union["Code", int]:
        """The member for value, or value itself when the table has none."""
        try:
            return cls(value)
        except ValueError:
            return value


def code_name(code: int) -> str:
    """The code's name, or its 32-bit hex form for a value the table lacks."""
    member = Code.of(code)
    if isinstance(member, Code):
        return member.name
    return "0x%08X" % (code & 0xFFFFFFFF)


# What each code means and what usually causes it, as a sentence of the
# error's message.
_MEANINGS = {
    1: "no library instance answered, or a needed value was missing; usually the "
       "cloud library was not found (run `python3 -m pycloudmgr.doctor`) or a "
       "value was None",
    2: "the transfer was cancelled: by cancel(), or because the session was closed "
       "while it ran",
    3: "not signed in, or the token was not accepted; sign in again with a current "
       "token",
    4: "the cloud path was refused; cloud paths are absolute, without empty, '.' "
       "or '..' parts",
    5: "the service gave no answer",
    6: "the catalog failed, or a file stands where a folder is needed (or a folder "
       "where a file is)",
    7: "the cloud file or folder does not exist",
    8: "the store's settings or catalog is of an unknown format, missing, damaged, "
       "newer, or of another store",
    9: "the service is not available: the library was not initialised (init()), "
       "there is no store at the configured location, or the remote catalog takes "
       "no more connections",
    13: "a local file could not be read: it is missing, not a regular file, or not "
        "readable",
    14: "a local file could not be written: its folder is missing or not writable, "
        "or the disk is full",
    15: "a stored file could not be read, or the size given for a download is not "
        "the stored file's",
    16: "the store did not take the data: the account's quota would be exceeded, "
        "or the store cannot be written (storage() tells which: a quota leaves "
        "less available than the upload's size)",
    17: "no thread could be started for the transfer",
    18: "the downloaded content does not match its recorded MD5 (the stored file is "
        "damaged); the destination was left as it was",
    -2147024809: "an argument was refused: a page index below 1, an unknown mode, "
                 "metadata that is not valid Unicode, or a feed revision after the "
                 "store's latest",
    -2147024891: "the store directory or its settings.json may be written by other "
                 "users",
    -2147024892: "no file descriptor was left",
}

_SERVER_MEANINGS = {
    400: "bad request", 401: "not signed in or token refused", 404: "not found",
    409: "conflict", 500: "store failure", 503: "service unavailable",
    507: "quota exceeded",
}


class CloudError(Exception):
    """A call that ended with a code other than S_CLOUNDMGR_OK.

    code: the result code (a Code member, or the plain int for a value the
    table lacks); name: its name; operation: what was asked (the module's
    function name where there is one); detail: the server code where the
    call gives one (the sign-in's, 409 for a feed revision after the latest),
    else None; cloud_path and local_path: what the operation was about, where
    known (for a transfer, the file it was at), else ""; meaning: a sentence
    of what the code means and what usually causes it. str() says all of it.

    CloudError(code, ...) makes the subclass of the code's kind, so that an
    application can catch the kinds it handles differently:

    - NotSignedInError: code 3, or server code 401.
    - NotFoundError: code 7, or server code 404.
    - ConflictError: server code 409 (code 6 or the feed's revision after the
      latest, RevisionAheadError).
    - OverQuotaError: server code 507, or an upload that ended with code 16
      while less was available (storage()) than the size of its files.
    - ServiceUnavailableError: code 9 or 5, or server code 503.
    - LocalFileError: codes 13 and 14.
    - TransferCancelledError: code 2.

    Code 6 without a server code is a catalog failure or a file where a
    folder is needed, and code 16 without one is a quota exceeded or a store
    that cannot be written: the calls give nothing more, so these raise
    CloudError itself. An upload that ends with 16 is told apart by the
    session, which then asks storage(): when less is available than the size
    of the upload's files, the quota is the cause (OverQuotaError, with both
    figures); otherwise, or when storage() fails too, it stays CloudError.
    """

    _meaning = ""  # a subclass's own sentence, over the code's

    def __new__(cls, code: int, *args: Any, **kwargs: Any) -> "CloudError":
        if cls is CloudError:
            detail = args[1] if len(args) > 1 else kwargs.get("detail")
            cls = _kind_of(int(code), detail)
        return super().__new__(cls)

    def __init__(self, code: int, operation: str = "", detail: Optional[int] = None,
                 cloud_path: str = "", local_path: str = "", meaning: str = "") -> None:
        self.code = Code.of(code)
        self.name = code_name(code)
        self.operation = operation
        self.detail = detail
        self.cloud_path = cloud_path or ""
        self.local_path = local_path or ""
        self.meaning = meaning or self._meaning or _MEANINGS.get(int(code), "")
        super().__init__(self._text())

    def _text(self) -> str:
        text = self.operation or "the call"
        about = []
        if self.cloud_path:
            about.append("cloud %s" % self.cloud_path)
        if self.local_path:
            about.append("local %s" % self.local_path)
        if about:
            text += " (%s)" % ", ".join(about)
        text += " failed: %s (%d)" % (self.name, int(self.code))
        if self.detail is not None:
            text += ", server code %d" % self.detail
            if self.detail in _SERVER_MEANINGS:
                text += " (%s)" % _SERVER_MEANINGS[self.detail]
        if self.meaning:
            text += ": " + self.meaning
        return text

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (int(self.code), self.operation, self.detail,
                             self.cloud_path, self.local_path, self.meaning))


class NotSignedInError(CloudError):
    """Not signed in, or the token was refused (code 3, server code 401)."""


class NotFoundError(CloudError):
    """The cloud file or folder does not exist (code 7, server code 404)."""


class ConflictError(CloudError):
    """What is there is in the way (server code 409)."""


class RevisionAheadError(ConflictError):
    """A storage feed asked for after a revision the store has not reached
    (server code 409): the store was replaced or restored; read the feed
    again from revision 0."""

    _meaning = ("the revision asked for is after the store's latest: the store was "
                "replaced or restored from a backup; read the feed again from 0")


class OverQuotaError(CloudError):
    """The account's quota would be exceeded (server code 507, or code 16 of
    an upload larger than the space available)."""

    _meaning = "the account's quota would be exceeded"


class ServiceUnavailableError(CloudError):
    """The service is not there: not initialised, no store, no connection
    (codes 9 and 5, server code 503)."""


class LocalFileError(CloudError):
    """A local file could not be read (13) or written (14)."""


class TransferCancelledError(CloudError):
    """A transfer was cancelled (code 2)."""


_BY_SERVER_CODE = {401: NotSignedInError, 404: NotFoundError, 409: ConflictError,
                   503: ServiceUnavailableError, 507: OverQuotaError}
_BY_CODE = {2: TransferCancelledError, 3: NotSignedInError, 5: ServiceUnavailableError,
            7: NotFoundError, 9: ServiceUnavailableError, 13: LocalFileError,
            14: LocalFileError}


def _kind_of(code: int, detail: Optional[int]) -> Type[CloudError]:
    if detail is not None and detail in _BY_SERVER_CODE:
        return _BY_SERVER_CODE[detail]
    return _BY_CODE.get(code, CloudError)


_T = TypeVar("_T")


@overload
def check(result: int, operation: str = ..., cloud_path: str = ...) -> None: ...
@overload
def check(result: Tuple[int, _T], operation: str = ..., cloud_path: str = ...) -> _T: ...


def check(result, operation="", cloud_path=""):  # type: ignore[no-untyped-def]
    """Raises CloudError unless result carries S_CLOUNDMGR_OK; returns the
    value that comes with the code. result: a code, or a (code, value) tuple
    as the module's functions return them; operation and cloud_path go to
    the error."""
    if isinstance(result, tuple):
        code, value = result
    else:
        code, value = result, None
    if code != Code.S_CLOUNDMGR_OK:
        raise CloudError(code, operation, cloud_path=cloud_path)
    return value
