"""The module's 20 result codes as an IntEnum, and the exception that
carries a failing code for callers who want exceptions.

A value outside the table (a library HRESULT that has no code, such as
-2147024809 for a bad page index) is kept as the plain int.
"""

import enum
from typing import Optional, Tuple, TypeVar, Union, overload

__all__ = ["Code", "CloudError", "check", "code_name"]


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


class CloudError(Exception):
    """A call that ended with a code other than S_CLOUNDMGR_OK.

    code: the result code (a Code member, or the plain int for a value the
    table lacks); name: its name; operation: what was asked (the module's
    function name where there is one); detail: a further figure the call
    gave, such as the server code of a sign-in, else None.
    """

    def __init__(self, code: int, operation: str = "", detail: Optional[int] = None) -> None:
        self.code = Code.of(code)
        self.name = code_name(code)
        self.operation = operation
        self.detail = detail
        text = "%s (%d)" % (self.name, int(code))
        if operation:
            text = "%s failed: %s" % (operation, text)
        if detail is not None:
            text += ", server code %d" % detail
        super().__init__(text)

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (int(self.code), self.operation, self.detail))


_T = TypeVar("_T")


@overload
def check(result: int, operation: str = ...) -> None: ...
@overload
def check(result: Tuple[int, _T], operation: str = ...) -> _T: ...


def check(result, operation=""):  # type: ignore[no-untyped-def]
    """Raises CloudError unless result carries S_CLOUNDMGR_OK; returns the
    value that comes with the code. result: a code, or a (code, value) tuple
    as the module's functions return them."""
    if isinstance(result, tuple):
        code, value = result
    else:
        code, value = result, None
    if code != Code.S_CLOUNDMGR_OK:
        raise CloudError(code, operation)
    return value
