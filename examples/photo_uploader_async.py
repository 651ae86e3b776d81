#!/usr/bin/env python3
"""The asyncio twin of photo_uploader.py: the same batch of photos with one
overall bar, the session's concurrency limit, retries with backoff, a queued
and a running upload cancelled and a listing from a CloudIndex, awaited on
an event loop (the library's blocking calls run in the loop's executor).

    PHOTO_ACCESS_TOKEN=... python3 examples/photo_uploader_async.py --root /tmp/store
"""
import asyncio
import os
import sys
from typing import Optional, Sequence

from photo_common import (parse_args, photos_and_video, report, scratch_dir, show_listing,
                          start_album)

import pycloudmgr  # noqa: E402  (photo_common put the module on sys.path)
from pycloudmgr import CloudIndex  # noqa: E402
from pycloudmgr.aio import AsyncSession  # noqa: E402


async def upload_album(argv: Optional[Sequence[str]]) -> int:
    args = parse_args(argv)
    with scratch_dir() as scratch:
        photos, video_file = photos_and_video(args, scratch)
        async with AsyncSession(root=args.root, max_concurrency=args.concurrency,
                                retry=pycloudmgr.retry_with_backoff(3, 0.2, 2.0)) as a:
            await a.init({"ProductName": "PhotoUploader", "Version": "1.0",
                          "VersionType": "Release", "BuildNumber": "1", "SR": "SR",
                          "Locale": "en-US"})
            await a.sign_in(args.token)

            batch = pycloudmgr.batch_progress(desc="album")
            album = args.album
            video, uploads = start_album(a.upload_preset, batch, album, photos, video_file)
            while video.sent == 0 and not video.done():
                await asyncio.sleep(0.05)
            # A running transfer is asked to stop: cancel() is False, as for a
            # running future, and the transfer ends cancelled soon after.
            video.cancel()
            print("cancel of a running upload requested: %s" % video.cancel_requested())

            uploads[video_file] = video
            # Every transfer is awaitable; failures and cancels are reported below.
            await asyncio.gather(*uploads.values(), return_exceptions=True)
            batch.close()
            report(uploads)

            index_file = args.index or os.path.join(scratch, "cloud-index.db")
            with CloudIndex(a.session, index_file) as index:
                await a.run(index.refresh)
                show_listing(index, album)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    return asyncio.run(upload_album(argv))


if __name__ == "__main__":
    sys.exit(main())
