#!/usr/bin/env python3
"""An application session against the cloud library, through the SWIG proxy.

Signs in, uploads a preset with its metadata while drawing a progress bar
from the transfer events, marks the upload completed, checks the file,
downloads it back and compares it byte for byte, then shows the account's
e-mail address, storage figures and expiry. Exits non-zero if a step fails.

Needs the staged module on sys.path (or PCM_STAGE_PYTHON), a store
(CLOUDMGR_ROOT) and its tokens (DEMO_ACCESS_TOKEN, DEMO_CONTENT_TOKEN).
"""
import hashlib
import os
import sys
import tempfile
import threading

STAGE = os.environ.get(
    "PCM_STAGE_PYTHON",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "stage", "Python"))
sys.path.insert(0, STAGE)

import PyCloudMgrWrapper as pcm  # noqa: E402

TIMEOUT_S = 120
PRESET_BYTES = 6 * 1024 * 1024 + 123


class Transfers:
    """Collects the events of the cloud library's transfer threads and draws
    the progress bar of the transfer being shown."""

    def __init__(self, wrapper):
        self._wrapper = wrapper
        self._done = {}
        self._cond = threading.Condition()
        self._out = threading.Lock()  # the bar's state and its output
        self._showing = False
        self._bar_open = False
        self._last_bar = -1

    def __call__(self, event, *values):
        if event == "BGUD_Progress":
            sent, total = values[0], values[1]
            self._draw(sent, total)
        elif event == "BGUD_Done":
            code, thread_id, mid = values
            with self._cond:
                self._done[mid] = (code, thread_id)
                self._cond.notify_all()
        elif event == "BGUD_Retry":
            self._wrapper.SetRetry(False)

    def show_progress(self):
        """Draws the bar from the next progress event on."""
        with self._out:
            self._showing = True
            self._last_bar = -1

    def _draw(self, sent, total):
        width = 40
        filled = width if total <= 0 else min(width, sent * width // total)
        with self._out:
            if not self._showing or (filled == self._last_bar and sent < total):
                return
            self._last_bar = filled
            bar = "#" * filled + "." * (width - filled)
            self._bar_open = sent < total
            sys.stdout.write("\r  [%s] %6.1f MiB / %.1f MiB%s" % (
                bar, sent / 1048576.0, total / 1048576.0,
                "" if self._bar_open else "\n"))
            sys.stdout.flush()

    def wait(self, mid):
        """Waits for the end of transfer mid: (code, thread id)."""
        with self._cond:
            ended = self._cond.wait_for(lambda: mid in self._done, TIMEOUT_S)
            result = self._done.pop(mid, None)
        with self._out:
            self._showing = False
            if self._bar_open:  # a transfer that stopped part way
                sys.stdout.write("\n")
                self._bar_open = False
        if not ended:
            raise RuntimeError("transfer %d did not complete" % mid)
        return result


class DemoFailed(Exception):
    pass


def step(title, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + title + (": " + detail if detail else ""))
    if not ok:
        raise DemoFailed(title)


def md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def run(work):
    w = pcm.PyCloudMgrWrapper()
    transfers = Transfers(w)
    w.SetPyCallback(transfers)
    try:
        code = w.InitMgr({"ProductName": "Demo", "Version": "1.0", "VersionType": "Release",
                          "BuildNumber": "100", "SR": "DEMO-SR", "UUID": "demo-uuid",
                          "Locale": "en-US"})
        step("product information", code == pcm.S_CLOUNDMGR_OK, "code %d" % code)
        code, error = w.MGRAuthorization({"AccessToken": os.environ["DEMO_ACCESS_TOKEN"]})
        step("sign-in to the cloud storage", code == pcm.S_CLOUNDMGR_OK, "code %d" % code)
        code = w.HXAuthorization({"RevisionAPI": "1", "HXToken": os.environ.get("DEMO_CONTENT_TOKEN", "")})
        step("sign-in to the content service", code == pcm.S_CLOUNDMGR_OK, "code %d" % code)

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
        code, thread_id = w.UploadPreset(
            1, {"cloudpath": folder}, {"Title": "Demo preset", "Author": "demo"},
            {"category": "1"}, {cloud_file: local}, {})
        step("upload started", code == pcm.S_CLOUNDMGR_OK and thread_id != 0,
             "code %d, thread %d" % (code, thread_id))
        transfers.show_progress()
        code, done_thread = transfers.wait(1)
        step("upload completed", code == pcm.S_CLOUNDMGR_OK and done_thread == thread_id,
             "code %d, thread %d" % (code, done_thread))
        code = w.HandleUploadComplete(pcm.CLOUD_MEDIATYPE_TEMPLATE, folder)
        step("upload marked completed", code == pcm.S_CLOUNDMGR_OK, "code %d" % code)

        code, info = w.CheckFileExist(cloud_file)
        step("file checked", code == 0 and info.get("bExist") == 1 and info.get("fileSize") == PRESET_BYTES,
             str(info))

        back = os.path.join(work, "downloaded.preset")
        print("downloading it back")
        code, thread_id = w.DownloadPreset(2, [("demo", cloud_file, back, PRESET_BYTES)])
        step("download started", code == pcm.S_CLOUNDMGR_OK and thread_id != 0,
             "code %d, thread %d" % (code, thread_id))
        transfers.show_progress()
        code, done_thread = transfers.wait(2)
        step("download completed", code == pcm.S_CLOUNDMGR_OK and done_thread == thread_id,
             "code %d, thread %d" % (code, done_thread))
        step("bytes equal", os.path.exists(back) and md5(back) == md5(local), md5(local))

        code, email = w.GetAccountInfoEmail()
        step("account e-mail", code == 0, email)
        code, storage = w.GetAccountInfoStorage()
        step("storage", code == 0, "%.1f MiB available of %.1f MiB" % (
            storage.get("AVAILABLE", 0) / 1048576.0, storage.get("TOTAL", 0) / 1048576.0))
        code, expired = w.CheckCloudServiceExpired()
        step("service expiry", code == 0, "expired" if expired else "not expired")
    finally:
        w.SetPyCallback(None)
        w.Uninitialize()
        del w


def main():
    with tempfile.TemporaryDirectory(prefix="pcm-demo-") as work:
        try:
            run(work)
        except (DemoFailed, RuntimeError, KeyError) as e:
            print("demo failed: %s" % e, file=sys.stderr)
            return 1
    print("demo finished: every step succeeded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
