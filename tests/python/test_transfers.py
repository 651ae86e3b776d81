"""Uploads and downloads of presets, thumbnails, settings, projects and media,
driven against the recording fake library: the request lists each operation
builds, on which instance, in which order, with the GIL released where, and
what the caller gets back."""

import threading

import pytest

from fakecloud import CR, Index, call, hexhr
from recorder import Recorder

FAIL = CR.kServerFailed  # maps to 6
FAIL_LINE_HR = "hr(%s)" % hexhr(FAIL)
GIB5 = 5 * 1024 ** 3
MAIN, DOWNLOAD = 1, 2     # the fake's numbers of the two instances
PROXY = 1                 # the proxy of the general instance
STARTS = ("UploadFolderFile", "UploadMediaFiles", "DownloadFiles",
          "DownloadFilesHX")
CONSUMERS = STARTS + ("CreateFolder",)


def item(i):
    if i["kind"] == "sized":
        return (i["src"], i["dst"], i["size"])
    return (i["cloud"], i["local"], i["media"])


def meta(i):
    if i["keys"] is None:
        return None
    return list(zip(i["keys"]["entries"], i["values"]["entries"]))


def items(entry):
    return entry["args"]["list"]["items"]


def requests(fake, *ops):
    """(op, [items]) of each folder creation and transfer start, in order."""
    return [(e["op"], [item(i) for i in items(e)])
            for e in fake.calls(ops or CONSUMERS)]


def assert_lists_released(fake):
    """Each item list handed to a library call is released by the very next
    call on that thread, on the instance that created it."""
    journal = [e for e in fake.journal() if e["thread"] == "python"
               and not e["op"].startswith("transfer.")]
    consumed = [k for k, e in enumerate(journal) if e["op"] in CONSUMERS]
    assert consumed
    for k in consumed:
        nxt = journal[k + 1]
        assert (nxt["op"], nxt["inst"], nxt["args"]["list"]) == (
            "ReleaseItemList", journal[k]["inst"],
            journal[k]["args"]["list"]["list"])
    created = {e["result"]["list"] for e in journal if e["op"] == "CreateItemList"}
    released = {e["args"]["list"] for e in journal if e["op"] == "ReleaseItemList"}
    assert created == released




# One typical call per operation, with its start call, its instance and the
# GIL state of its library calls in call order.
PRESET_ARGS = ({"cloudpath": "/c/p"}, {"k": "v"}, {"h": "1"},
               {"/c/p/a": "L:/a"}, {"t": "2"})
PROJECT_ARGS = ({"k": "v"}, {"L:/a": "/c/j/a"}, ["/c/j/sub"], "L:/j", "/c/j")
MEDIA_CLOUD = {"mediafoldercloudpath": "/c/m", "type": "Video", "UUID": "u-1",
               "productname": "Studio", "thumbfoldercloudpath": "/c/t",
               "mediafilecloudpath": "/c/m/v.mp4",
               "mediafilelocalpath": "L:/v.mp4",
               "thumbfilecloudpath": "/c/t/v.jpg",
               "thumbfilelocalpath": "L:/v.jpg"}
SETTING_CLOUD = {"cloudpath": "/c/s", "AP": "ap", "Version": "2",
                 "templateKey": "tk", "settingsrcpath": "/c/s/x.set"}
OPS = {
    "UploadPreset": (PRESET_ARGS, "UploadFolderFile", MAIN,
                     " Upload Preset :: UploadFolderFile Failed, %s = (6)"),
    "DownloadPreset": (([("n", "/c/a", "L:/a", 3)],), "DownloadFiles", DOWNLOAD,
                       " Download Src Presets Failed - %s - ret(6)"),
    "DownloadThumbs": (([{"ThumbBDLSrcPath": "/c/b"}],), "DownloadFiles", MAIN,
                       " Download Before/After Thumb  Failed - %s - ret(6)"),
    "UploadSetting": ((SETTING_CLOUD, {"settingsrcpath": "L:/x.set"}),
                      "UploadFolderFile", MAIN,
                      " Upload Preset :: UploadFolderFile Failed, %s = (6)"),
    "DownloadSetting": (({"SettingDLSrcPath": "/c/x", "SettingDLToPath": "L:/x"},),
                        "DownloadFiles", MAIN,
                        " Download Src Setting (/c/x) Failed - %s - ret(6)"),
    "UploadProject": (PROJECT_ARGS, "UploadFolderFile", MAIN,
                      " Upload Project :: UploadFolderFile Failed, %s = (6)"),
    "DownloadProject": (([("L:/a", "/c/a")],), "DownloadFiles", MAIN,
                        "[PyCloudMgrWrapper][DownloadProject] Download Src "
                        "Project Failed - %s - ret(6)"),
    "UploadMedia": ((MEDIA_CLOUD, {"k": "v"}, {"k": "t"}), "UploadMediaFiles",
                    MAIN, " Upload Media :: UploadFolderFile Failed, %s = (6)"),
    "DownloadMedia": (([("L:/a", "/c/a")],), "DownloadFiles", DOWNLOAD,
                      "[PyCloudMgrWrapper][DownloadMedia] Download Media "
                      "Failed - %s - ret(6)"),
    "DownloadMediaThumbs": (([{"ThumbDLSrcPath": "/c/a"}],), "DownloadFiles",
                            MAIN, " Download Before/After Thumb  Failed - %s - ret(6)"),
}

# Library calls by short name; "+" means called with the GIL held, "-"
# without it.
GIL_OPS = {"CreateStringList": "SL", "CreateStringListSet": "SET",
           "CreateItemList": "IL", "ItemList.AddItem": "ADD",
           "ItemList.AddSizedItem": "SIZED", "CreateFolder": "FOLDER",
           "ReleaseItemList": "REL", **{op: "START" for op in STARTS}}
GIL = {
    # Python values read with the GIL; folder and upload released.
    "UploadPreset": "SL+ SL+ SET+ SET+ SL+ SL+ SL+ SL+ IL- ADD- FOLDER- REL- "
                    "IL+ ADD+ START- REL-",
    "DownloadPreset": "IL+ SIZED+ START- REL-",
    "DownloadThumbs": "IL+ ADD+ ADD+ START- REL-",
    # Everything after the reads runs outside the GIL.
    "UploadSetting": "SL- SL- IL- ADD- FOLDER- REL- IL- ADD- START- REL-",
    "DownloadSetting": "IL- ADD- START- REL-",
    # Folder item built with the GIL, created without; the sub-folder's item
    # list wholly without; file items with.
    "UploadProject": "SL+ SL+ IL+ ADD+ FOLDER- REL- SL+ SL+ IL- ADD- FOLDER- "
                     "REL- IL+ ADD+ START- REL-",
    "DownloadProject": "IL+ ADD+ START- REL-",
    # Folders are created with the GIL held; only the upload releases it.
    "UploadMedia": "SL+ SL+ IL+ ADD+ FOLDER+ REL+ SL+ SL+ IL+ ADD+ FOLDER+ "
                   "REL+ IL+ SL+ SL+ ADD+ SL+ SL+ ADD+ START- REL-",
    "DownloadMedia": "IL+ ADD+ START- REL-",
    "DownloadMediaThumbs": "IL+ ADD+ START- REL-",
}


def gil_trace(fake):
    return " ".join(GIL_OPS[e["op"]] + ("+" if e["gil"] else "-")
                    for e in fake.calls(GIL_OPS))


@pytest.mark.parametrize("name", sorted(OPS))
def test_start_success_registers_and_releases_the_gil_where_due(mod, fake, w, name):
    args, start, inst, _ = OPS[name]
    rec = Recorder()
    call(mod, w, "SetPyCallback", rec)
    fake.result(start, {"out": {"thread_id": 4321}, "transfer": [["complete", 0]]})
    assert call(mod, w, name, 77, *args) == (0, 4321)
    assert rec.wait_for(1)
    assert rec.events == [("BGUD_Done", 0, 4321, 77)]
    (started,) = fake.calls(start)
    assert (started["inst"], started["args"]["proxy"]) == (inst, PROXY)
    assert {e["inst"] for e in fake.calls(GIL_OPS)} == {inst}
    assert gil_trace(fake) == GIL[name]
    assert_lists_released(fake)


@pytest.mark.parametrize("name", sorted(OPS))
def test_failed_start_returns_the_library_thread_id_unregistered(mod, fake, logged, name):
    w, logs = logged
    args, start, _, line = OPS[name]
    rec = Recorder()
    call(mod, w, "SetPyCallback", rec)
    fake.result(start, {"hr": FAIL, "out": {"thread_id": 4242}})
    assert call(mod, w, name, 77, *args) == (6, 4242)
    assert logs()[-2:] == [line % FAIL_LINE_HR,
                           "PyCloudMgrWrapper::%s() end" % name]
    assert_lists_released(fake)
    # The id is not registered: a completion for it carries nMid 0.
    fake.start_thread(MAIN, [["complete", 0]], thread_id=4242)
    assert rec.wait_for(1)
    assert rec.events == [("BGUD_Done", 0, 4242, 0)]


def test_a_completion_during_the_start_call_gets_its_nmid(mod, fake, w):
    rec = Recorder()
    call(mod, w, "SetPyCallback", rec)
    # The start call returns only once the transfer has begun completing.
    fake.result("DownloadFiles", {"transfer": {"events": [["complete", 0]],
                                               "return_after_event": 0}})
    code, tid = call(mod, w, "DownloadSetting", 9, {})
    assert code == 0
    assert rec.wait_for(1)
    assert rec.events == [("BGUD_Done", 0, tid, 9)]


@pytest.mark.parametrize("name, args, line", [
    ("UploadPreset", PRESET_ARGS,
     " Upload Preset :: Create Folder Failed, %s = (6) / server err(31)"),
    ("UploadSetting", OPS["UploadSetting"][0],
     " Upload Setting :: Create Folder Failed, %s = (6) / server err(31)"),
    ("UploadProject", PROJECT_ARGS[:2] + ([],) + PROJECT_ARGS[3:],
     " Upload Setting :: Create Folder Failed, %s = (6) / server err(31)"),
    ("UploadMedia", OPS["UploadMedia"][0],
     "[UploadMedia]create media folder fail: /c/m"),
])
def test_failed_folder_uploads_nothing(mod, fake, logged, name, args, line):
    w, logs = logged
    fake.result("CreateFolder", {"hr": FAIL, "out": {"server_code": 31}})
    assert call(mod, w, name, 77, *args) == (6, 0)
    lines = logs()
    assert lines[-2:] == [line.replace("%s", FAIL_LINE_HR),
                          "PyCloudMgrWrapper::%s() end" % name]
    assert [op for op, _ in requests(fake)] == ["CreateFolder"]
    assert fake.calls("CreateItemList")[-1]["seq"] < fake.calls("CreateFolder")[0]["seq"]
    assert not any("File Cloud" in x or "preparing" in x for x in lines)
    assert_lists_released(fake)


@pytest.mark.parametrize("name, args", [
    ("DownloadPreset", ([],)), ("DownloadPreset", ("not a list",)),
    ("DownloadThumbs", ([],)), ("DownloadThumbs", ({"a": 1},)),
    ("DownloadMediaThumbs", ([],)), ("DownloadMediaThumbs", (None,)),
    ("UploadProject", PROJECT_ARGS[:3] + (None, "/c/j")),
    ("UploadProject", PROJECT_ARGS[:4] + (None,)),
])
def test_not_started_without_a_library_call(mod, fake, logged, name, args):
    w, logs = logged
    before = len(fake.journal())
    assert call(mod, w, name, 1, *args) == (1, 0)
    assert fake.journal()[before:] == []
    assert logs() == ["PyCloudMgrWrapper::%s() enter" % name]


@pytest.mark.parametrize("failing, names", [
    (MAIN, [n for n in OPS if OPS[n][2] == MAIN]),
    (DOWNLOAD, [n for n in OPS if OPS[n][2] == DOWNLOAD]),
])
def test_missing_instance_gives_not_started(mod, fake, failing, names):
    fake.script(factory_fail=[failing])
    w = mod.new_PyCloudMgrWrapper()
    try:
        before = len(fake.journal())
        for name in names:
            assert call(mod, w, name, 1, *OPS[name][0]) == (1, 0), name
        assert fake.journal()[before:] == []
    finally:
        mod.delete_PyCloudMgrWrapper(w)


# --- presets ------------------------------------------------------------------

def test_upload_preset_builds_folder_then_files(mod, fake, logged):
    w, logs = logged
    files = {"/c/p/b": "L:/b", "/c/p/a": "L:/a", "/c/p/n": 5}
    result = call(mod, w, "UploadPreset", 3, {"cloudpath": "/c/p", "x": "y"},
                  {"TYPE": "Mine", "k": 1}, {"h": "1"}, files, {})
    assert result == (0, 1001)
    folder, upload = fake.calls(("CreateFolder", "UploadFolderFile"))
    (f,) = items(folder)
    assert item(f) == ("/c/p", None, "Template")
    assert meta(f) == [("TYPE", "Mine"), ("k", None), ("TYPE", "Preset")]
    assert [(l["name"], l["entries"]) for l in f["named_keys"]] == [
        ("hx", ["h"]), ("thumbnailList", [])]
    assert [(l["name"], l["entries"]) for l in f["value_lists"]] == [
        (None, ["1"]), (None, [])]
    assert [item(i) for i in items(upload)] == [
        ("/c/p/b", "L:/b", "Template"), ("/c/p/a", "L:/a", "Template"),
        ("/c/p/n", None, "Template")]
    assert all(meta(i) is None and i["named_keys"] is None for i in items(upload))
    assert logs() == [
        "PyCloudMgrWrapper::UploadPreset() enter",
        " cloudpath (/c/p)",
        " Upload Preset :: Create Folder Success, preparing upload !! ",
        " File Cloud (/c/p/b) => Local : (L:/b)",
        " File Cloud (/c/p/a) => Local : (L:/a)",
        " File Cloud (/c/p/n) => Local : ((null))",
        "PyCloudMgrWrapper::UploadPreset() end"]


def test_upload_preset_with_empty_and_none_arguments(mod, fake, w):
    assert call(mod, w, "UploadPreset", 3, None, None, {}, None, None) == (0, 1001)
    folder, upload = fake.calls(("CreateFolder", "UploadFolderFile"))
    (f,) = items(folder)
    assert item(f) == (None, None, "Template")
    assert meta(f) == [("TYPE", "Preset")]
    assert [l["name"] for l in f["named_keys"]] == ["hx", "thumbnailList"]
    assert items(upload) == []


@pytest.mark.parametrize("bHX, start", [(False, "DownloadFiles"),
                                        (True, "DownloadFilesHX")])
def test_download_preset_sizes_every_file(mod, fake, w, bHX, start):
    # Each entry is read as "uuuL" reads it: up to the first element that
    # does not convert; the rest stay null or 0.
    entries = [("n", "/c/a", "L:/a", GIB5), ("n", "/c/b", "L:/b", -1),
               ("n", 5, "L:/c", "big"), (None, "s2", "d2", 3),
               ("n", "/c/d", 7, 1), ("short", "/c/e"), "not a tuple",
               ("n", "/c/f", "L:/f", 2 ** 64), ("n", "/c/g", "L:/g", 2.0),
               ("n", "/c/h", "L:/h", Index(GIB5)), ("n", "/c/i", "L:/i", True),
               ("n", "/c/j", "L:/j", Index(2 ** 63)),
               ("n", "/c/k", "L:/k", Index(ValueError("no")))]
    assert call(mod, w, "DownloadPreset", 1, entries, bHX) == (0, 1001)
    assert requests(fake) == [(start, [
        ("/c/a", "L:/a", GIB5), ("/c/b", "L:/b", -1), (None, None, 0),
        (None, None, 0), ("/c/d", None, 0), (None, None, 0), (None, None, 0),
        ("/c/f", "L:/f", 0), ("/c/g", "L:/g", 0), ("/c/h", "L:/h", GIB5),
        ("/c/i", "L:/i", 1), ("/c/j", "L:/j", 0), ("/c/k", "L:/k", 0)])]
    assert fake.calls(start)[0]["inst"] == DOWNLOAD


def test_a_size_whose_index_changes_the_list_is_read_safely(mod, fake, w):
    entries = []

    class Shrinking:
        def __index__(self):
            entries.clear()
            return 9

    entries.extend([("n", "/c/a", "L:/a", Shrinking()), ("n", "/c/b", "L:/b", 1)])
    assert call(mod, w, "DownloadPreset", 1, entries) == (0, 1001)
    assert requests(fake) == [("DownloadFiles", [("/c/a", "L:/a", 9)])]
    thumbs = [{"BeforeSize": None, "ThumbBDLSrcPath": "/c/b"}]

    class Clearing:
        def __index__(self):
            thumbs.clear()
            return 4

    thumbs[0]["BeforeSize"] = Clearing()
    assert call(mod, w, "DownloadThumbs", 1, thumbs, True) == (0, 1002)
    assert requests(fake, "DownloadFilesHX") == [
        ("DownloadFilesHX", [("/c/b", None, 4), (None, None, 0)])]


THUMB = {"BeforeSize": GIB5, "AfterSize": 7, "ThumbBDLSrcPath": "/c/b",
         "ThumbBDLToPath": "L:/b", "ThumbADLSrcPath": "/c/a",
         "ThumbADLToPath": "L:/a"}


@pytest.mark.parametrize("bHX, start, expected", [
    (False, "DownloadFiles", [("/c/b", "L:/b", None), ("/c/a", "L:/a", None),
                              (None, None, None), (None, None, None),
                              ("/c/b2", None, None), (None, None, None)]),
    (True, "DownloadFilesHX", [("/c/b", "L:/b", GIB5), ("/c/a", "L:/a", 7),
                               (None, None, 0), (None, None, 0),
                               ("/c/b2", None, 0), (None, None, 0)]),
])
def test_download_thumbs_two_items_per_dict(mod, fake, w, bHX, start, expected):
    entries = [dict(THUMB, AfterSize=Index(7)), "not a dict",
               {"ThumbBDLSrcPath": "/c/b2", "AfterSize": "x", "BeforeSize": 2 ** 63}]
    assert call(mod, w, "DownloadThumbs", 1, entries, bHX) == (0, 1001)
    assert requests(fake) == [(start, expected)]
    kinds = {i["kind"] for i in items(fake.calls(start)[0])}
    assert kinds == ({"sized"} if bHX else {"item"})


# --- settings -----------------------------------------------------------------

def test_upload_setting_metadata_and_file(mod, fake, logged):
    w, logs = logged
    cloud = dict(SETTING_CLOUD, extra="ignored")
    assert call(mod, w, "UploadSetting", 1, cloud,
                {"settingsrcpath": "L:/x.set"}) == (0, 1001)
    folder, upload = fake.calls(("CreateFolder", "UploadFolderFile"))
    (f,) = items(folder)
    assert item(f) == ("/c/s", None, "Setting")
    assert meta(f) == [("AP", "ap"), ("Version", "2"), ("type", "Setting"),
                       ("templateKey", "tk"), ("settingsrcpath", "/c/s/x.set"),
                       ("uploadCompleted", "false")]
    assert [item(i) for i in items(upload)] == [("/c/s/x.set", "L:/x.set", "Setting")]
    assert logs() == [
        "PyCloudMgrWrapper::UploadSetting() enter", " cloudpath (/c/s)",
        " Upload Setting :: Create Folder Success, preparing upload !! ",
        "PyCloudMgrWrapper::UploadSetting() end"]


def test_upload_setting_missing_values_keep_their_keys(mod, fake, logged):
    w, logs = logged
    assert call(mod, w, "UploadSetting", 1, {"AP": 3}, None) == (0, 1001)
    folder, upload = fake.calls(("CreateFolder", "UploadFolderFile"))
    assert meta(items(folder)[0]) == [
        ("AP", None), ("Version", None), ("type", "Setting"),
        ("templateKey", None), ("settingsrcpath", None),
        ("uploadCompleted", "false")]
    assert [item(i) for i in items(upload)] == [(None, None, "Setting")]
    assert " cloudpath ((null))" in logs()


def test_download_setting(mod, fake, logged):
    w, logs = logged
    assert call(mod, w, "DownloadSetting", 1, {"SettingDLSrcPath": "/c/x",
                                               "SettingDLToPath": "L:/x"}) == (0, 1001)
    assert requests(fake) == [("DownloadFiles", [("/c/x", "L:/x", None)])]
    assert logs()[1] == ("[PyCloudMgrWrapper][DownloadProject]Download file: "
                         "src:/c/x, local:L:/x")


# --- projects -----------------------------------------------------------------

@pytest.mark.parametrize("folder_results, created, result", [
    # project folder, then sub-folders a, b, c
    ([0, 0, 0, 0], ["/c/j", "a", "b", "c"], (0, 1001)),
    ([0, 0, FAIL, 0], ["/c/j", "a", "b"], (0, 1001)),
    ([0, FAIL, 0, 0], ["/c/j", "a"], (0, 1001)),
    ([FAIL, 0, 0, 0], ["/c/j", "a", "b", "c"], (6, 0)),
])
def test_upload_project_sub_folders_stop_at_first_failure(
        mod, fake, logged, folder_results, created, result):
    w, logs = logged
    fake.result("CreateFolder", [{"hr": r} for r in folder_results])
    args = ({"k": "v"}, {"L:/a": "/c/j/a"}, ["a", 5, "b", "c"], "L:/j", "/c/j")
    assert call(mod, w, "UploadProject", 1, *args) == result
    folders = fake.calls("CreateFolder")
    assert [items(e)[0]["cloud"] for e in folders] == created
    assert [meta(items(e)[0]) for e in folders] == [[("k", "v")]] + [
        [("type", "Project")]] * (len(created) - 1)
    assert {items(e)[0]["media"] for e in folders} == {"Project"}
    assert len(fake.calls("UploadFolderFile")) == (result[1] != 0)
    failed = [p for p, r in zip(["/c/j", "a", "b", "c"], folder_results)
              if r == FAIL and p != "/c/j"]
    lines = logs()
    assert [x for x in lines if "sub-folder" in x] == [
        "[UploadProject]create sub-folder fail: %s" % p for p in failed]
    assert lines[:3] == ["PyCloudMgrWrapper::UploadProject() enter",
                         " cloudpath (/c/j)",
                         "[UploadProject] Create Folder (/c/j, L:/j)"]


def test_upload_project_file_pairs_are_local_to_cloud(mod, fake, w):
    files = {"L:/a": "/c/j/a", "L:/b": None, 3: "/c/j/c", "L:/d": "/c/j/d"}
    assert call(mod, w, "UploadProject", 1, {}, files, "not a list",
                "L:/j", "/c/j") == (0, 1001)
    assert requests(fake) == [
        ("CreateFolder", [("/c/j", None, "Project")]),
        ("UploadFolderFile", [("/c/j/a", "L:/a", "Project"),
                              ("/c/j/d", "L:/d", "Project")])]
    assert meta(items(fake.calls("CreateFolder")[0])[0]) == []


@pytest.mark.parametrize("name, inst, line", [
    ("DownloadProject", MAIN, "[PyCloudMgrWrapper][DownloadProject]Download file: %s, %s"),
    ("DownloadMedia", DOWNLOAD, "[PyCloudMgrWrapper][DownloadMedia]Download file: %s, %s"),
])
def test_download_pairs_are_local_then_cloud(mod, fake, logged, name, inst, line):
    w, logs = logged
    entries = [("L:/a", "/c/a"), ("L:/b",), ("L:/c", 3), "xy", None,
               ("L:/d", "/c/d", "extra")]
    assert call(mod, w, name, 1, entries) == (0, 1001)
    assert requests(fake) == [("DownloadFiles", [("/c/a", "L:/a", None),
                                                 ("/c/d", "L:/d", None)])]
    assert fake.calls("DownloadFiles")[0]["inst"] == inst
    assert logs()[1:3] == [line % ("/c/a", "L:/a"), line % ("/c/d", "L:/d")]


@pytest.mark.parametrize("name", ["DownloadProject", "DownloadMedia"])
@pytest.mark.parametrize("entries", [[], "not a list", {"L:/a": "/c/a"}])
def test_download_of_no_pairs_starts_an_empty_download(mod, fake, w, name, entries):
    assert call(mod, w, name, 1, entries) == (0, 1001)
    assert requests(fake) == [("DownloadFiles", [])]


# --- media --------------------------------------------------------------------

VIDEO_FOLDERS = [("/c/m", None, "Video"), ("/c/t", None, "Photo")]
VIDEO_FILES = [("/c/m/v.mp4", "L:/v.mp4", "Video"),
               ("/c/t/v.jpg", "L:/v.jpg", "Photo")]


@pytest.mark.parametrize("media_type, thumb, folders, files", [
    ("Video", {"k": "t"}, VIDEO_FOLDERS, VIDEO_FILES),
    ("Video", {}, VIDEO_FOLDERS, VIDEO_FILES),
    ("Video", None, VIDEO_FOLDERS[:1], VIDEO_FILES[:1]),
    ("video", {"k": "t"}, [("/c/m", None, "video")], [("/c/m/v.mp4", "L:/v.mp4", "video")]),
    ("Video ", {"k": "t"}, [("/c/m", None, "Video ")], [("/c/m/v.mp4", "L:/v.mp4", "Video ")]),
    ("Photo", {"k": "t"}, [("/c/m", None, "Photo")], [("/c/m/v.mp4", "L:/v.mp4", "Photo")]),
    (None, {"k": "t"}, [("/c/m", None, None)], [("/c/m/v.mp4", "L:/v.mp4", None)]),
])
def test_upload_media_thumbnail_only_for_video(mod, fake, w, media_type, thumb,
                                               folders, files):
    cloud = dict(MEDIA_CLOUD, type=media_type)
    assert call(mod, w, "UploadMedia", 1, cloud, {"k": "v"}, thumb) == (0, 1001)
    assert requests(fake) == [("CreateFolder", [f]) for f in folders] + [
        ("UploadMediaFiles", files)]
    for e in fake.calls("CreateFolder"):
        assert meta(items(e)[0]) == [("UUID", "u-1"), ("name", "Studio")]
    upload = items(fake.calls("UploadMediaFiles")[0])
    thumb_meta = [list(thumb.items())] if len(files) == 2 else []
    assert [meta(i) for i in upload] == [[("k", "v")]] + thumb_meta


def test_upload_media_without_folder_path_does_nothing(mod, fake, logged):
    w, logs = logged
    before = len(fake.journal())
    assert call(mod, w, "UploadMedia", 1, {"type": "Video"}, {}, {}) == (0, 0)
    assert fake.journal()[before:] == []
    assert logs() == ["PyCloudMgrWrapper::UploadMedia() enter",
                      "PyCloudMgrWrapper::UploadMedia() end"]


def test_upload_media_goes_on_after_a_failed_thumbnail_folder(mod, fake, logged):
    w, logs = logged
    fake.result("CreateFolder", [{}, {"hr": FAIL}])
    assert call(mod, w, "UploadMedia", 1, MEDIA_CLOUD, {}, {}) == (0, 1001)
    assert requests(fake) == [("CreateFolder", VIDEO_FOLDERS[:1]),
                              ("CreateFolder", VIDEO_FOLDERS[1:]),
                              ("UploadMediaFiles", VIDEO_FILES)]
    assert "[UploadMedia]create thumb folder fail: /c/t" in logs()


def test_upload_media_file_needs_both_paths(mod, fake, w):
    cloud = {k: v for k, v in MEDIA_CLOUD.items()
             if k not in ("mediafilelocalpath", "thumbfilecloudpath")}
    assert call(mod, w, "UploadMedia", 1, cloud, None, {}) == (0, 1001)
    assert requests(fake, "UploadMediaFiles") == [("UploadMediaFiles", [])]


@pytest.mark.parametrize("missing", ["mediafilecloudpath", "mediafilelocalpath",
                                     "thumbfilecloudpath", "thumbfilelocalpath"])
def test_upload_media_without_a_file_path_leaves_no_list_behind(mod, fake, w,
                                                                 missing):
    cloud = {k: v for k, v in MEDIA_CLOUD.items() if k != missing}
    for _ in range(3):
        code, _ = call(mod, w, "UploadMedia", 1, cloud, {"k": "v"}, {"k": "t"})
        assert code == 0
    # The metadata pair of the file that got no item is given back, while
    # the wrapper still holds its instances.
    assert fake.left_objects() == {}
    released = fake.calls("ReleaseStringList")
    assert len(released) == 6 and all(e["result"] == 0 for e in released)


def test_download_media_thumbs_one_item_per_dict(mod, fake, w):
    entries = [{"ThumbDLSrcPath": "/c/%d" % n, "ThumbDLToPath": "L:/%d" % n}
               for n in range(3)] + [{"ThumbDLSrcPath": "/c/x"}, 5]
    assert call(mod, w, "DownloadMediaThumbs", 1, entries) == (0, 1001)
    assert requests(fake) == [("DownloadFiles", [
        ("/c/0", "L:/0", None), ("/c/1", "L:/1", None), ("/c/2", "L:/2", None),
        ("/c/x", None, None), (None, None, None)])]


def test_a_text_with_an_embedded_nul_reads_as_null(mod, fake, w):
    # As Python's "u" converter reads texts: a str with a NUL is refused, so
    # "/N/report\0-v2" cannot stand for "/N/report".
    files = {"/N/report": "L:/a", "/N/report\0-v2": "L:/b", "/N/c": "L:/c\0x"}
    assert call(mod, w, "UploadPreset", 1, {"cloudpath": "/N\0"},
                {"k\0": "v", "k": "\0"}, {}, files, {}) == (0, 1001)
    folder, upload = fake.calls(("CreateFolder", "UploadFolderFile"))
    (f,) = items(folder)
    assert item(f) == (None, None, "Template")
    assert meta(f) == [(None, "v"), ("k", None), ("TYPE", "Preset")]
    assert [item(i) for i in items(upload)] == [
        ("/N/report", "L:/a", "Template"), (None, "L:/b", "Template"),
        ("/N/c", None, "Template")]
    assert call(mod, w, "DownloadSetting", 1, {"SettingDLSrcPath": "/c/x\0y",
                                               "SettingDLToPath": "L:/x"}) == (0, 1002)
    assert requests(fake, "DownloadFiles") == [("DownloadFiles", [(None, "L:/x", None)])]
    assert call(mod, w, "DownloadProject", 1, [("L:/a\0", "/c/a")]) == (0, 1003)
    assert requests(fake, "DownloadFiles")[1] == ("DownloadFiles", [])


def test_lone_surrogates_reach_the_library_unchanged(mod, fake, w):
    # The journal shows a text that no UTF-8 holds as its characters.
    assert call(mod, w, "DownloadSetting", 1, {"SettingDLSrcPath": "/c\ud800",
                                               "SettingDLToPath": "L:/\udfffx"}) == (0, 1001)
    (download,) = fake.calls("DownloadFiles")
    (i,) = items(download)
    assert (i["cloud"], i["local"]) == ([0x2F, 0x63, 0xD800], [0x4C, 0x3A, 0x2F, 0xDFFF, 0x78])
