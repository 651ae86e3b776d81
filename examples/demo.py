#!/usr/bin/env python3
"""An application session against the cloud library, through pycloudmgr.

Signs in, uploads a preset with its metadata while the layer's progress
reporter shows the transfer (tqdm bars when tqdm is installed, else log
lines), marks the upload completed, checks the file,
downloads it back and compares it byte for byte, then shows the account's
e-mail address, storage figures and expiry. Exits non-zero if a step fails.

Needs the staged module on sys.path (or PCM_STAGE_PYTHON), a store
(CLOUDMGR_ROOT) and its tokens (DEMO_ACCESS_TOKEN, DEMO_CONTENT_TOKEN).
"""
import concurrent.futures
import hashlib
import logging
import os
import sys
import tempfile
from typing import Any, Callable

STAGE = os.environ.get(
    "PCM_STAGE_PYTHON",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "stage", "Python"))
sys.path.insert(0, STAGE)

import pycloudmgr  # noqa: E402
from pycloudmgr import CloudError, Session, Transfer  # noqa: E402

TIMEOUT_S = 120
PRESET_BYTES = 6 * 1024 * 1024 + 123


class DemoFailed(Exception):
    pass


def step(title: str, action: Callable[[], Any], detail: Callable[[Any], str] = lambda _: "",
         ok: Callable[[Any], bool] = lambda _: True) -> Any:
    """Runs one step; a CloudError, a transfer that does not end or a value
    that ok() refuses fails it."""
    try:
        value = action()
    except CloudError as e:
        print("FAIL  %s: %s" % (title, e))
        raise DemoFailed(title)
    except concurrent.futures.TimeoutError:
        print("FAIL  %s: no end within %d s" % (title, TIMEOUT_S))
        raise DemoFailed(title)
    check(title, ok(value), detail(value))
    return value


def check(title: str, ok: bool, detail: str) -> None:
    print(("ok    " if ok else "FAIL  ") + title + (": " + detail if detail else ""))
    if not ok:
        raise DemoFailed(title)


def md5(path: str) -> str:
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def started(t: Transfer) -> str:
    return "thread %d" % t.thread_id


def run(work: str) -> None:
    logging.basicConfig(level=logging.INFO, format="  %(message)s", stream=sys.stdout)
    with Session(progress=pycloudmgr.default_progress(), retry=pycloudmgr.no_retry) as s:
        step("product information", lambda: s.init({
            "ProductName": "Demo", "Version": "1.0", "VersionType": "Release",
            "BuildNumber": "100", "SR": "DEMO-SR", "UUID": "demo-uuid", "Locale": "en-US"}))
        step("sign-in to the cloud storage", lambda: s.sign_in(os.environ["DEMO_ACCESS_TOKEN"]))
        step("sign-in to the content service",
             lambda: s.sign_in_content(os.environ.get("DEMO_CONTENT_TOKEN", "")))

        local = os.path.join(work, "demo.preset")
        with open(local, "wb") as f:
            block = bytes(range(256)) * 4096
            left = PRESET_BYTES
            while left > 0:
                f.write(block[:left])
                left -= len(block)
        folder = "/Presets/Demo"
        cloud_file = folder + "/demo.preset"
        print("uploading %s (%d bytes)" % (cloud_file, PRESET_BYTES))
        upload = step("upload started", lambda: s.upload_preset(
            folder, {local: cloud_file}, meta={"Title": "Demo preset", "Author": "demo"},
            hx_meta={"category": "1"}), started)
        step("upload completed", lambda: upload.result(TIMEOUT_S),
             lambda code: "%s, thread %d" % (code.name, upload.thread_id))
        step("upload marked completed", lambda: s.mark_uploaded("Template", folder))

        step("file checked", lambda: s.file_info(cloud_file), str,
             lambda info: bool(info.exists and info.size == PRESET_BYTES))

        back = os.path.join(work, "downloaded.preset")
        print("downloading it back")
        download = step("download started", lambda: s.download_preset(
            [("demo", cloud_file, back, PRESET_BYTES)]), started)
        step("download completed", lambda: download.result(TIMEOUT_S),
             lambda code: "%s, thread %d" % (code.name, download.thread_id))
        check("bytes equal", os.path.exists(back) and md5(back) == md5(local), md5(local))

        step("account e-mail", s.account_email, str)
        step("storage", s.storage, lambda st: "%.1f MiB available of %.1f MiB" % (
            st.available / 1048576.0, st.total / 1048576.0))
        step("service expiry", s.service_expired,
             lambda expired: "expired" if expired else "not expired")


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="pcm-demo-") as work:
        try:
            run(work)
        except (DemoFailed, KeyError) as e:
            print("demo failed: %s" % e, file=sys.stderr)
            return 1
    print("demo finished: every step succeeded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
