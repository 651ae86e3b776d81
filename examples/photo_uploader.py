#!/usr/bin/env python3
"""A photo uploader on pycloudmgr: about 50 photos uploaded as one batch
with an overall progress bar, at most --concurrency at a time, failing files
retried with backoff when a retry may help, a queued and a running
transfer cancelled, and the album listed from a CloudIndex of the cloud.

    cloudmgr-store init --root /tmp/store --email me@example.invalid
    PHOTO_ACCESS_TOKEN=... python3 examples/photo_uploader.py --root /tmp/store

The asyncio twin is photo_uploader_async.py.
"""
import os
import sys
import time
from typing import Optional, Sequence

from photo_common import (parse_args, photos_and_video, report, scratch_dir, show_listing,
                          start_album)

import pycloudmgr  # noqa: E402  (photo_common put the module on sys.path)
from pycloudmgr import CloudIndex, Session  # noqa: E402


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_args(argv)
    with scratch_dir() as scratch:
        photos, video_file = photos_and_video(args, scratch)
        with Session(root=args.root, max_concurrency=args.concurrency,
                     retry=pycloudmgr.retry_with_backoff(attempts=3, base=0.2, cap=2.0)) as s:
            s.init({"ProductName": "PhotoUploader", "Version": "1.0", "VersionType": "Release",
                    "BuildNumber": "1", "SR": "SR", "Locale": "en-US"})
            s.sign_in(args.token)

            batch = pycloudmgr.batch_progress(desc="album")
            album = args.album
            video, uploads = start_album(s.upload_preset, batch, album, photos, video_file)
            # The video is on its way: cancelled, it keeps nothing.
            while video.sent == 0 and not video.done():
                time.sleep(0.05)
            # A running transfer is asked to stop: cancel() is False, as for a
            # running future, and the transfer ends cancelled soon after.
            video.cancel()
            print("cancel of a running upload requested: %s" % video.cancel_requested())

            batch.wait()
            batch.close()
            uploads[video_file] = video
            report(uploads)

            index_file = args.index or os.path.join(scratch, "cloud-index.db")
            with CloudIndex(s, index_file) as index:
                index.refresh()
                show_listing(index, album)
    return 0


if __name__ == "__main__":
    sys.exit(main())
