"""What the two photo uploaders share: their command line, the demo photos
they make when given none, and the lines they print.

Not an example of its own; see photo_uploader.py and photo_uploader_async.py.
"""
import argparse
import logging
import os
import sys
import tempfile
from typing import Callable, Dict, List, Optional, Sequence, Tuple

STAGE = os.environ.get(
    "PCM_STAGE_PYTHON",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "stage", "Python"))
sys.path.insert(0, STAGE)

from pycloudmgr import BatchProgress, CloudError, CloudIndex, Transfer  # noqa: E402

VIDEO_BYTES = 48 * 1024 * 1024


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", help="the local store (default: the library's settings)")
    parser.add_argument("--token", default=os.environ.get("PHOTO_ACCESS_TOKEN"),
                        help="the access token (default: $PHOTO_ACCESS_TOKEN)")
    parser.add_argument("--photos", help="a folder of photos (default: 50 made up)")
    parser.add_argument("--count", type=int, default=50, help="photos to make up")
    parser.add_argument("--album", default="/Photos/Album", help="the cloud folder")
    parser.add_argument("--index", help="the cloud index file (default: a temporary one)")
    parser.add_argument("--concurrency", type=int, default=4)
    args = parser.parse_args(argv)
    # Where the batch's lines go when tqdm is not installed.
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    if not args.token:
        parser.error("no access token: give --token or set PHOTO_ACCESS_TOKEN")
    return args


def photos_and_video(args: argparse.Namespace, scratch: str) -> Tuple[List[str], str]:
    """The photos to upload (those of --photos, else made up in scratch), a
    path to one that is gone (deleted after it was chosen), and a video
    file large enough to be cancelled while it runs."""
    if args.photos:
        photos = sorted(os.path.join(args.photos, name) for name in os.listdir(args.photos)
                        if name.lower().endswith((".jpg", ".jpeg", ".png")))
    else:
        photos = []
        for n in range(args.count):
            path = os.path.join(scratch, "IMG_%04d.jpg" % n)
            with open(path, "wb") as f:
                f.write(b"\xff\xd8\xff\xe0" + bytes([n % 256]) * (20000 + 997 * n))
            photos.append(path)
    photos.append(os.path.join(scratch, "IMG_gone.jpg"))
    video = os.path.join(scratch, "clip.mov")
    with open(video, "wb") as f:
        f.write(os.urandom(VIDEO_BYTES))
    return photos, video


def start_album(upload: Callable[[str, Dict[str, str]], Transfer], batch: BatchProgress,
                album: str, photos: List[str], video_file: str) -> Tuple[Transfer, Dict[str, Transfer]]:
    """Starts the video's upload (first, so that it surely runs while photos
    wait) and one upload per photo, each followed by the batch; cancels the
    last real photo's upload, which still waits in the session's queue."""
    video = batch.add(upload(album, {video_file: album + "/clip.mov"}))
    uploads: Dict[str, Transfer] = {}
    for photo in photos:
        cloud = "%s/%s" % (album, os.path.basename(photo))
        uploads[photo] = batch.add(upload(album, {photo: cloud}))
    last = uploads[photos[-2]]
    print("cancel of a queued upload: %s (running: %s)" % (last.cancel(), last.running()))
    return video, uploads


def scratch_dir() -> "tempfile.TemporaryDirectory[str]":
    return tempfile.TemporaryDirectory(prefix="photo-uploader-")


def report(uploads: Dict[str, Transfer]) -> int:
    """Prints one line per transfer that did not succeed and a summary;
    returns how many succeeded."""
    done = 0
    for path, transfer in uploads.items():
        if transfer.cancelled():
            print("cancelled: %s" % os.path.basename(path))
            continue
        error = transfer.exception()
        if isinstance(error, CloudError):
            print("failed: %s: %s (after %d retry questions)"
                  % (os.path.basename(path), error.name, transfer.retries))
        elif error is None:
            done += 1
    print("uploaded: %d of %d" % (done, len(uploads)))
    return done


def show_listing(index: CloudIndex, album: str) -> None:
    entries = index.list(album)
    print("the cloud index holds %d entries in %s (revision %d):"
          % (len(entries), album, index.revision))
    for entry in entries[:5]:
        print("  %-24s %8d bytes" % (entry.path.rsplit("/", 1)[-1], entry.size))
    if len(entries) > 5:
        print("  ...")
