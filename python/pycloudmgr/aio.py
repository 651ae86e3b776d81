"""asyncio face of a Session.

Transfers are awaitable (`await session.upload_preset(...)` gives
Code.S_CLOUNDMGR_OK or raises CloudError) and can be made tasks with
asyncio.ensure_future(); cancelling the awaiting task cancels the transfer,
also before the task first ran. AsyncSession runs the calls that wait for the library
(sign-in, queries, pages, close) in the event loop's default executor, so
they do not stall the loop, and starts transfers at once (a start returns
as soon as the library has its thread).

Retry questions are still answered by the session's retry policy on the
library's own thread: the answer must be given before the event callable
returns, which an event loop cannot promise.
"""

import asyncio
import functools
from typing import (TYPE_CHECKING, Any, AsyncIterator, Callable, Iterable, List, Mapping,
                    Optional, Sequence, TypeVar)

from .codes import Code
from .feed import Change, ChangeFeed
from .session import FileStat, Session, Storage
from .transfer import Transfer

if TYPE_CHECKING:
    from .types import (FileDownloadEntry, InitInfo, MediaThumbDownload, MediaUpload,
                        PresetDownloadEntry, SettingUploadCloud, ThumbDownload)

__all__ = ["AsyncSession", "wait"]

_T = TypeVar("_T")


def wait(transfer: Transfer) -> "asyncio.Future[Code]":
    """An asyncio future for the transfer (what `await transfer` awaits)."""
    return asyncio.wrap_future(transfer)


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

    # --- calls that wait for the library, run in the executor -------------------

    async def init(self, info: "InitInfo") -> None:
        return await self.run(self.session.init, info)

    async def sign_in(self, access_token: str) -> None:
        return await self.run(self.session.sign_in, access_token)

    async def sign_in_content(self, token: str, revision_api: str = "1") -> None:
        return await self.run(self.session.sign_in_content, token, revision_api)

    async def account_email(self) -> str:
        return await self.run(self.session.account_email)

    async def storage(self) -> Storage:
        return await self.run(self.session.storage)

    async def service_expired(self) -> bool:
        return await self.run(self.session.service_expired)

    async def link(self, kind: str) -> str:
        return await self.run(self.session.link, kind)

    async def file_info(self, cloud_path: str) -> FileStat:
        return await self.run(self.session.file_info, cloud_path)

    async def delete_file(self, cloud_path: str) -> None:
        return await self.run(self.session.delete_file, cloud_path)

    async def delete_folder(self, cloud_path: str) -> None:
        return await self.run(self.session.delete_folder, cloud_path)

    async def copy_folder(
            self,
            source: str,
            destination: str,
            meta: Optional[Mapping[str, str]] = None,
    ) -> None:
        return await self.run(self.session.copy_folder, source, destination, meta)

    async def mark_uploaded(self, media_type: str, cloud_folder: str) -> None:
        return await self.run(self.session.mark_uploaded, media_type, cloud_folder)

    # --- feeds and transfers, made at once (a transfer is awaitable) -------------

    def changes(
            self,
            after: int = 0,
            *,
            ap: Optional[str] = None,
            names_only: bool = False,
    ) -> ChangeFeed:
        return self.session.changes(after, ap=ap, names_only=names_only)

    def content_changes(
            self,
            category: int,
            after: int = 0,
            *,
            ap: Optional[str] = None,
            names_only: bool = False,
    ) -> ChangeFeed:
        return self.session.content_changes(category, after, ap=ap, names_only=names_only)

    def upload_preset(
            self,
            cloud_folder: str,
            files: Mapping[str, str],
            *,
            meta: Optional[Mapping[str, str]] = None,
            hx_meta: Optional[Mapping[str, str]] = None,
            thumbs: Optional[Mapping[str, str]] = None,
    ) -> Transfer:
        return self.session.upload_preset(cloud_folder, files, meta=meta, hx_meta=hx_meta,
                                          thumbs=thumbs)

    def download_preset(
            self,
            files: Iterable["PresetDownloadEntry"],
            *,
            hx: bool = False,
    ) -> Transfer:
        return self.session.download_preset(files, hx=hx)

    def download_thumbs(
            self,
            pairs: Iterable["ThumbDownload"],
            *,
            hx: bool = False,
    ) -> Transfer:
        return self.session.download_thumbs(pairs, hx=hx)

    def upload_setting(self, cloud: "SettingUploadCloud", local_path: str) -> Transfer:
        return self.session.upload_setting(cloud, local_path)

    def download_setting(self, cloud_path: str, local_path: str) -> Transfer:
        return self.session.download_setting(cloud_path, local_path)

    def upload_project(
            self,
            cloud_folder: str,
            files: Mapping[str, str],
            *,
            meta: Optional[Mapping[str, str]] = None,
            subfolders: Sequence[str] = (),
            note: str = "",
    ) -> Transfer:
        return self.session.upload_project(cloud_folder, files, meta=meta,
                                           subfolders=subfolders, note=note)

    def download_project(self, files: Iterable["FileDownloadEntry"]) -> Transfer:
        return self.session.download_project(files)

    def upload_media(
            self,
            params: "MediaUpload",
            meta: Optional[Mapping[str, str]] = None,
            thumb_meta: Optional[Mapping[str, str]] = None,
    ) -> Transfer:
        return self.session.upload_media(params, meta, thumb_meta)

    def download_media(self, files: Iterable["FileDownloadEntry"]) -> Transfer:
        return self.session.download_media(files)

    def download_media_thumbs(self, thumbs: Iterable["MediaThumbDownload"]) -> Transfer:
        return self.session.download_media_thumbs(thumbs)
