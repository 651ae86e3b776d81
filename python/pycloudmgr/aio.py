"""asyncio face of a Session.

Transfers are awaitable (`await session.upload_preset(...)` gives
Code.S_CLOUNDMGR_OK or raises CloudError); cancelling the awaiting task
cancels the transfer. AsyncSession runs the calls that wait for the library
(sign-in, queries, pages, close) in the event loop's default executor, so
they do not stall the loop, and starts transfers at once (a start returns
as soon as the library has its thread).

Retry questions are still answered by the session's retry policy on the
library's own thread: the answer must be given before the event callable
returns, which an event loop cannot promise.
"""

import asyncio
import functools
from typing import Any, AsyncIterator, Awaitable, Callable, List, Optional, TypeVar

from .codes import Code
from .feed import Change, ChangeFeed
from .session import Session
from .transfer import Transfer

__all__ = ["AsyncSession", "wait"]

_T = TypeVar("_T")


def wait(transfer: Transfer) -> "asyncio.Future[Code]":
    """An asyncio future for the transfer (what `await transfer` awaits)."""
    return asyncio.wrap_future(transfer)


class _InExecutor:
    """A Session method that waits for the library, as a coroutine."""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, obj: "AsyncSession", objtype: Any = None) -> Callable[..., Awaitable[Any]]:
        method = getattr(obj.session, self.name)

        async def call(*args: Any, **kwargs: Any) -> Any:
            return await obj.run(method, *args, **kwargs)
        return call


class _Started:
    """A Session method that starts a transfer; the Transfer is awaitable."""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, obj: "AsyncSession", objtype: Any = None) -> Callable[..., Transfer]:
        method: Callable[..., Transfer] = getattr(obj.session, self.name)
        return method


class AsyncSession:
    """A Session (made from the options, or the one given) for asyncio code;
    `async with` closes it."""

    def __init__(self, session: Optional[Session] = None, **options: Any) -> None:
        self.session = session if session is not None else Session(**options)

    async def run(self, fn: Callable[..., _T], *args: Any, **kwargs: Any) -> _T:
        """fn(*args, **kwargs) in the loop's default executor."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, functools.partial(fn, *args, **kwargs))

    async def __aenter__(self) -> "AsyncSession":
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()

    async def close(self) -> None:
        await self.run(self.session.close)

    async def pages(self, feed: ChangeFeed) -> AsyncIterator[List[Change]]:
        """The feed's pages, each read in the executor."""
        count = await self.run(feed.page_count)
        feed.pages = count
        for idx in range(1, count + 1):
            yield await self.run(feed.page, idx)

    init = _InExecutor()
    sign_in = _InExecutor()
    sign_in_content = _InExecutor()
    account_email = _InExecutor()
    storage = _InExecutor()
    service_expired = _InExecutor()
    link = _InExecutor()
    file_info = _InExecutor()
    delete_file = _InExecutor()
    delete_folder = _InExecutor()
    copy_folder = _InExecutor()
    mark_uploaded = _InExecutor()

    changes = _Started()  # a ChangeFeed: read it with pages()
    content_changes = _Started()
    upload_preset = _Started()
    download_preset = _Started()
    download_thumbs = _Started()
    upload_setting = _Started()
    download_setting = _Started()
    upload_project = _Started()
    download_project = _Started()
    upload_media = _Started()
    download_media = _Started()
    download_media_thumbs = _Started()
