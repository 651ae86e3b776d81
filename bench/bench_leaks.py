#!/usr/bin/env python3
"""The leak figure: for every function of the module, called many times with
valid arguments against the recording fake library, how much the process's
memory grows per call once warmed up.

Each case runs one batch of calls as a warm-up, then three measured batches
(the figure is the median batch's growth per call). Before
each reading the fake's journal is cleared and every fake transfer has ended,
so what remains is what the calls kept: resident size (VmRSS), the C heap in
use (mallinfo2) and the interpreter's allocated blocks. Transfer starts are
scripted to run a short transfer that completes (their registry entries go
with the completion), one at a time, and the fake leaves their sink calls
out of its journal; the callable set on the wrapper counts the events. The
process runs with one malloc arena (MALLOC_ARENA_MAX=1), so that memory the
transfer threads free is trimmed like the rest.

Usage: bench_leaks.py --out FILE [--calls N] [--quick] [--build DIR].
"""

import argparse
import gc
import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pcmbench as pb  # noqa: E402
from bench_module import Counter, page_entries, page_script  # noqa: E402

INIT = {"ProductName": "Studio", "Version": "1.0", "VersionType": "Retail",
        "BuildNumber": "4711", "SR": "SR-9", "UUID": "uuid-1",
        "Locale": "en-US"}
PRESET = ({"cloudpath": "/c/p"}, {"k": "v"}, {"h": "1"}, {"/c/p/a": "L:/a"},
          {"t": "2"})
THUMB = {"BeforeSize": 5 * 1024 ** 3, "AfterSize": 7, "ThumbBDLSrcPath": "/c/b",
         "ThumbBDLToPath": "L:/b", "ThumbADLSrcPath": "/c/a",
         "ThumbADLToPath": "L:/a"}
SETTING = ({"cloudpath": "/c/s", "AP": "ap", "Version": "2",
            "templateKey": "tk", "settingsrcpath": "/c/s/x.set"},
           {"settingsrcpath": "L:/x.set"})
PROJECT = ({"k": "v"}, {"L:/a": "/c/j/a"}, ["/c/j/sub"], "L:/j", "/c/j")
MEDIA = ({"mediafoldercloudpath": "/c/m", "type": "Video", "UUID": "u-1",
          "productname": "Studio", "thumbfoldercloudpath": "/c/t",
          "mediafilecloudpath": "/c/m/v.mp4", "mediafilelocalpath": "L:/v.mp4",
          "thumbfilecloudpath": "/c/t/v.jpg",
          "thumbfilelocalpath": "L:/v.jpg"}, {"k": "v"}, {"k": "t"})
TRANSFER = {"transfer": [["begin"], ["file_begin", "/c/p/a"],
                         ["progress64", "/c/p/a", 5, 10, 1, 5, 10, 1, 100],
                         ["file_complete", "/c/p/a", 0], ["complete", 0]]}
SCRIPT = {
    "journal_sink": False,
    "results": {
        "UploadFolderFile": TRANSFER, "UploadMediaFiles": TRANSFER,
        "DownloadFiles": TRANSFER, "DownloadFilesHX": TRANSFER,
        "GetAccountInfo": {"out": {"email": "someone@example.invalid",
                                   "used": 5, "quota": 1 << 30,
                                   "expiration": 4000000000,
                                   "server_time": 1700000000}},
        "QueryCloudFileExist": {"out": {"exists": True, "size": 42}},
        "GetChangePageCount": {"out": {"page_count": 3}},
        "GetChangePageCountHX": {"out": {"page_count": 2, "latest": 99}},
        "GetChangePage": page_script(page_entries()[:10])["results"][
            "GetChangePage"],
    },
    "urls": {str(n): "https://example.invalid/link/%d" % n for n in range(8)},
    "error_texts": {"0x80040306": "no such file"},
}


TRANSFER_STARTS = {"PyCloudMgrWrapper_" + name for name in (
    "UploadPreset", "DownloadPreset", "DownloadThumbs", "UploadSetting",
    "DownloadSetting", "UploadProject", "DownloadProject", "UploadMedia",
    "DownloadMedia", "DownloadMediaThumbs")} | {
    "DownloadPreset bHX", "DownloadThumbs bHX"}


BATCHES = 3


class Plain:
    pass


def one_transfer(fn, fake):
    def call():
        fn()
        if not fake.wait_idle(60):
            raise RuntimeError("a fake transfer did not end")
    return call


def cases(mod, proxy, ptr, w, counter):
    """[(label, functions covered, one call)]."""
    f = {name[len("PyCloudMgrWrapper_"):]: getattr(mod, name)
         for name in dir(mod) if name.startswith("PyCloudMgrWrapper_")}
    text = ptr.new_lpctstr("/c/p/a.preset")
    url = ptr.new_lpctstr("https://example.invalid/x")
    wide = ptr.new_lpcwstr("/c/p/a.preset")
    exist = ptr.new_bool(False)
    size = ptr.new_int64(0)
    url_type = ptr.new_url_type(2)
    sent, total = ptr.new_int64(5 << 30), ptr.new_int64(6 << 30)
    keep = (text, url, wide, exist, size, url_type, sent, total)

    def new_delete():
        mod.delete_PyCloudMgrWrapper(mod.new_PyCloudMgrWrapper())

    def uninitialize():
        other = mod.new_PyCloudMgrWrapper()
        mod.PyCloudMgrWrapper_Uninitialize(other)
        mod.delete_PyCloudMgrWrapper(other)

    def proxy_object():
        obj = proxy.PyCloudMgrWrapper()
        del obj

    table = [
        ("new + delete", ["new_PyCloudMgrWrapper", "delete_PyCloudMgrWrapper"],
         new_delete),
        ("new + Uninitialize + delete", ["PyCloudMgrWrapper_Uninitialize"],
         uninitialize),
        ("proxy class: construct + delete", [], proxy_object),
        ("SetPyCallback", ["PyCloudMgrWrapper_SetPyCallback"],
         lambda: f["SetPyCallback"](w, counter)),
        ("InitMgr", ["PyCloudMgrWrapper_InitMgr"], lambda: f["InitMgr"](w, INIT)),
        ("MGRAuthorization", ["PyCloudMgrWrapper_MGRAuthorization"],
         lambda: f["MGRAuthorization"](w, {"AccessToken": "token"})),
        ("HXAuthorization", ["PyCloudMgrWrapper_HXAuthorization"],
         lambda: f["HXAuthorization"](w, {"RevisionAPI": "1",
                                          "HXToken": "hx-token"})),
        ("UploadPreset", ["PyCloudMgrWrapper_UploadPreset"],
         lambda: f["UploadPreset"](w, 1, *PRESET)),
        ("DownloadPreset", ["PyCloudMgrWrapper_DownloadPreset"],
         lambda: f["DownloadPreset"](w, 2, [("n", "/c/a", "L:/a", 3)])),
        ("DownloadPreset bHX", [],
         lambda: f["DownloadPreset"](w, 2, [("n", "/c/a", "L:/a", 3)], True)),
        ("DownloadThumbs", ["PyCloudMgrWrapper_DownloadThumbs"],
         lambda: f["DownloadThumbs"](w, 3, [THUMB])),
        ("DownloadThumbs bHX", [],
         lambda: f["DownloadThumbs"](w, 3, [THUMB], True)),
        ("HandleUploadComplete", ["PyCloudMgrWrapper_HandleUploadComplete"],
         lambda: f["HandleUploadComplete"](w, "Video", "/c/p/dir")),
        ("UploadSetting", ["PyCloudMgrWrapper_UploadSetting"],
         lambda: f["UploadSetting"](w, 4, *SETTING)),
        ("DownloadSetting", ["PyCloudMgrWrapper_DownloadSetting"],
         lambda: f["DownloadSetting"](w, 5, {"SettingDLSrcPath": "/c/x",
                                             "SettingDLToPath": "L:/x"})),
        ("UploadProject", ["PyCloudMgrWrapper_UploadProject"],
         lambda: f["UploadProject"](w, 6, *PROJECT)),
        ("DownloadProject", ["PyCloudMgrWrapper_DownloadProject"],
         lambda: f["DownloadProject"](w, 7, [("L:/a", "/c/a")])),
        ("UploadMedia", ["PyCloudMgrWrapper_UploadMedia"],
         lambda: f["UploadMedia"](w, 8, *MEDIA)),
        ("DownloadMedia", ["PyCloudMgrWrapper_DownloadMedia"],
         lambda: f["DownloadMedia"](w, 9, [("L:/a", "/c/a")])),
        ("DownloadMediaThumbs", ["PyCloudMgrWrapper_DownloadMediaThumbs"],
         lambda: f["DownloadMediaThumbs"](
             w, 10, [{"ThumbDLSrcPath": "/c/a", "ThumbDLToPath": "L:/a"}])),
        ("DeleteCloudFolder", ["PyCloudMgrWrapper_DeleteCloudFolder"],
         lambda: f["DeleteCloudFolder"](w, "/c/p")),
        ("DeleteCloudSingleFile", ["PyCloudMgrWrapper_DeleteCloudSingleFile"],
         lambda: f["DeleteCloudSingleFile"](w, "/c/p/a")),
        ("CopyFolderFiles", ["PyCloudMgrWrapper_CopyFolderFiles"],
         lambda: f["CopyFolderFiles"](w, "/c/s", "/c/d", {"k": "v"})),
        ("CheckFileExist", ["PyCloudMgrWrapper_CheckFileExist"],
         lambda: f["CheckFileExist"](w, "/c/p/a")),
        ("CheckIfCloudFileExist", ["PyCloudMgrWrapper_CheckIfCloudFileExist"],
         lambda: f["CheckIfCloudFileExist"](w, wide, exist, size)),
        ("GetTotalPageNum", ["PyCloudMgrWrapper_GetTotalPageNum"],
         lambda: f["GetTotalPageNum"](w, 0)),
        ("GetTotalPageNumHX", ["PyCloudMgrWrapper_GetTotalPageNumHX"],
         lambda: f["GetTotalPageNumHX"](w, 1, 0)),
        ("GetChangesByPageIdx (10 entries)",
         ["PyCloudMgrWrapper_GetChangesByPageIdx"],
         lambda: f["GetChangesByPageIdx"](w, {"idx": 1, "ap": "ap",
                                              "bFilterName": 1})),
        ("GetChangesByPageIdx space 2", [],
         lambda: f["GetChangesByPageIdx"](w, {"idx": 1, "space": 2,
                                              "category": 3})),
        ("GetAccountInfoEmail", ["PyCloudMgrWrapper_GetAccountInfoEmail"],
         lambda: f["GetAccountInfoEmail"](w)),
        ("GetAccountInfoURL", ["PyCloudMgrWrapper_GetAccountInfoURL"],
         lambda: f["GetAccountInfoURL"](w)),
        ("GetAccountInfoStorage", ["PyCloudMgrWrapper_GetAccountInfoStorage"],
         lambda: f["GetAccountInfoStorage"](w)),
        ("GetSubscriptionSignInURL",
         ["PyCloudMgrWrapper_GetSubscriptionSignInURL"],
         lambda: f["GetSubscriptionSignInURL"](w)),
        ("GetHowToURL", ["PyCloudMgrWrapper_GetHowToURL"],
         lambda: f["GetHowToURL"](w)),
        ("GetCloudUploadedPresetURL",
         ["PyCloudMgrWrapper_GetCloudUploadedPresetURL"],
         lambda: f["GetCloudUploadedPresetURL"](w)),
        ("GetCloudUploadedMediaURL",
         ["PyCloudMgrWrapper_GetCloudUploadedMediaURL"],
         lambda: f["GetCloudUploadedMediaURL"](w)),
        ("m_fnGetInfoURL", ["PyCloudMgrWrapper_m_fnGetInfoURL"],
         lambda: f["m_fnGetInfoURL"](w, url_type)),
        ("CheckCloudServiceExpired",
         ["PyCloudMgrWrapper_CheckCloudServiceExpired"],
         lambda: f["CheckCloudServiceExpired"](w)),
        ("CancelThread", ["PyCloudMgrWrapper_CancelThread"],
         lambda: f["CancelThread"](w, 7)),
        ("CheckCancel(id)", ["PyCloudMgrWrapper_CheckCancel"],
         lambda: f["CheckCancel"](w, 7)),
        ("CheckCancel()", [], lambda: f["CheckCancel"](w)),
        ("CheckRetry (BGUD_Retry event)", ["PyCloudMgrWrapper_CheckRetry"],
         lambda: f["CheckRetry"](w, 1001, text)),
        ("SetRetry", ["PyCloudMgrWrapper_SetRetry"],
         lambda: f["SetRetry"](w, True)),
        ("OnFileProgress 64-bit (BGUD_Progress event)",
         ["PyCloudMgrWrapper_OnFileProgress"],
         lambda: f["OnFileProgress"](w, text, sent, total, 3, sent, total, 6,
                                     7)),
        ("OnFileProgress DWORD form", [],
         lambda: f["OnFileProgress"](w, text, 1, 2, 3, 4, 5, 6, 7)),
        ("OnBackgroundUploadComplete(hr, id) (BGUD_Done event)",
         ["PyCloudMgrWrapper_OnBackgroundUploadComplete"],
         lambda: f["OnBackgroundUploadComplete"](w, 0, 1001)),
        ("OnBackgroundUploadComplete(hr)", [],
         lambda: f["OnBackgroundUploadComplete"](w, 0)),
        ("OnBackgroundUploadBegin", ["PyCloudMgrWrapper_OnBackgroundUploadBegin"],
         lambda: f["OnBackgroundUploadBegin"](w)),
        ("OnFileBegin", ["PyCloudMgrWrapper_OnFileBegin"],
         lambda: f["OnFileBegin"](w, text)),
        ("OnFileComplete", ["PyCloudMgrWrapper_OnFileComplete"],
         lambda: f["OnFileComplete"](w, text, 0)),
        ("OnExtensionURLHandle", ["PyCloudMgrWrapper_OnExtensionURLHandle"],
         lambda: f["OnExtensionURLHandle"](w, text, url)),
    ]
    for name in ("OnResolvingName", "OnNameResolved", "OnConnectingToServer",
                 "OnConnectedToServer"):
        table.append((name, ["PyCloudMgrWrapper_" + name],
                      lambda fn=f[name]: fn(w, url)))
    for name in ("OnSendingRequest", "OnReceivingResponse",
                 "OnClosingConnection", "OnConnectionClosed"):
        table.append((name, ["PyCloudMgrWrapper_" + name],
                      lambda fn=f[name]: fn(w)))
    for name in ("OnRequestSent", "OnResponseReceived"):
        table.append((name, ["PyCloudMgrWrapper_" + name],
                      lambda fn=f[name]: fn(w, 512)))
    table += [
        ("swigregister", ["PyCloudMgrWrapper_swigregister"],
         lambda: f["swigregister"](proxy.PyCloudMgrWrapper)),
        ("swiginit (fresh instance)", ["PyCloudMgrWrapper_swiginit"],
         lambda: f["swiginit"](Plain(), w)),
    ]
    return table, keep


def module_functions(mod):
    return [name for name, value in vars(mod).items()
            if type(value).__name__ == "builtin_function_or_method"]


def main():
    if os.environ.get("MALLOC_ARENA_MAX") != "1":
        # One malloc arena for every thread: what a transfer thread frees
        # then goes back where the trim before each reading reaches it, and
        # the resident size follows what is in use.
        os.environ["MALLOC_ARENA_MAX"] = "1"
        os.execv(sys.executable, [sys.executable] + sys.argv)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--build", default=None)
    parser.add_argument("--calls", type=int, default=None)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    build = Path(args.build).resolve() if args.build else pb.build_dir()
    calls = args.calls or (200 if args.quick else 1000)

    work = Path(tempfile.mkdtemp(prefix="pcm-bench-leaks-"))
    results = {"calls": calls, "cases": []}
    try:
        pb.log_off(work)
        mod, proxy, fake, ptr = pb.import_layout_module(
            work / "layout", "fake", build)
        if ptr is None:
            raise RuntimeError("the pointer helper is not built (target pcmptr)")
        fake.reset()
        w = mod.new_PyCloudMgrWrapper()
        counter = Counter()
        mod.PyCloudMgrWrapper_SetPyCallback(w, counter)
        table, keep = cases(mod, proxy, ptr, w, counter)

        def settle():
            if not fake.wait_idle(120):
                raise RuntimeError("fake transfers did not end")
            fake.reset()
            fake.script(SCRIPT)
            gc.collect()
            pb.trim_heap()

        def batch(fn):
            for _ in range(calls):
                fn()
            settle()

        def reading():
            return pb.rss_bytes(), pb.heap_bytes(), sys.getallocatedblocks()

        covered = set()
        settle()
        for label, functions, fn in table:
            covered.update(functions)
            entry = {"case": label, "functions": functions}
            if any(name in TRANSFER_STARTS for name in functions + [label]):
                # One transfer thread at a time: the threads' stacks and
                # arenas then stay the same few, so the resident size shows
                # what the calls keep rather than how many threads overlapped.
                fn = one_transfer(fn, fake)
            try:
                fn()
                batch(fn)  # warm-up
                growth = []
                for _ in range(BATCHES):
                    before = reading()
                    batch(fn)
                    after = reading()
                    growth.append([(a - b) / calls if b is not None else None
                                   for a, b in zip(after, before)])
                # The median batch: one batch that happens to meet a new
                # heap arena or a returned page does not make the figure.
                rss, heap, blocks = (sorted(g[k] for g in growth)[BATCHES // 2]
                                     if growth[0][k] is not None else None
                                     for k in range(3))
                entry["rss_bytes_per_call"] = rss
                entry["python_blocks_per_call"] = blocks
                if heap is not None:
                    entry["heap_bytes_per_call"] = heap
                entry["rss_bytes_per_call_batches"] = [g[0] for g in growth]
            except Exception as e:  # one failing case leaves the others
                entry["error"] = "%s: %s" % (type(e).__name__, e)
                try:
                    settle()
                except Exception:
                    pass
            results["cases"].append(entry)
        results["functions"] = len(module_functions(mod))
        results["uncovered"] = sorted(set(module_functions(mod)) - covered)
        results["events_delivered"] = counter.n
        mod.PyCloudMgrWrapper_SetPyCallback(w, None)
        mod.delete_PyCloudMgrWrapper(w)
        del keep
    except Exception as e:
        results["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        pb.write_json(args.out, results)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
