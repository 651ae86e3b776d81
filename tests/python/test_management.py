"""Cloud file management: deleting folders and files, existence checks,
server-side folder copies and the upload-complete mark, against the
recording fake library."""


import pytest

from fakecloud import (CR, E_FAIL, NOT_FOUND, S_FALSE, UNLISTED, call, end,
                       enter, hexhr, hr)


def item(entry):
    """An AddItem item of the journal as (cloud, local, media, keys, values,
    named key lists, value lists)."""
    def entries(lst):
        return None if lst is None else lst["entries"]
    return (entry["cloud"], entry["local"], entry["media"],
            entries(entry["keys"]), entries(entry["values"]),
            entry["named_keys"], entry["value_lists"])


# --- deleting ------------------------------------------------------------------

@pytest.mark.parametrize("result, folder_code, file_code", [
    (0, 0, 0),
    (S_FALSE, 1, 0),                       # success values: mapped vs 0
    (2, 2, 0),
    (NOT_FOUND, 7, 7),
    (UNLISTED, hr(UNLISTED), hr(UNLISTED)),
])
def test_delete_codes(mod, fake, logged, result, folder_code, file_code):
    w, logs = logged
    fake.result("DeleteCloudItem", {"hr": result, "out": {"server_code": 42}})
    assert call(mod, w, "DeleteCloudFolder", "/p/dir") == folder_code
    assert call(mod, w, "DeleteCloudSingleFile", "/p/f.txt") == file_code
    calls = fake.calls()
    assert [(e["op"], e["inst"], e["args"], e["gil"]) for e in calls] == [
        ("DeleteCloudItem", 1, {"path": "/p/dir", "server_code": -1}, False),
        ("DeleteCloudItem", 1, {"path": "/p/f.txt", "server_code": -1}, False),
    ]
    assert logs() == [
        enter("DeleteCloudFolder"),
        " Delete Folder (/p/dir) :: hr(%s) - ret(%d)" % (hexhr(result), folder_code),
        end("DeleteCloudFolder"),
        enter("DeleteCloudSingleFile"),
        "Delete File (/p/f.txt) :: hr(%s) - ret(%d) /  server code(42)"
        % (hexhr(result), file_code),
        end("DeleteCloudSingleFile"),
    ]


# --- arguments and instance missing --------------------------------------------

NULL_ARGS = [
    ("DeleteCloudFolder", (None,), 1),
    ("DeleteCloudSingleFile", (None,), 1),
    ("CheckFileExist", (None,), (1, {})),
    ("HandleUploadComplete", (None, "/p"), 1),
    ("HandleUploadComplete", ("Project", None), 1),
    ("CopyFolderFiles", (None, "/d", {}), 1),
    ("CopyFolderFiles", ("/s", None, {}), 1),
]


@pytest.mark.parametrize("name, args, expected", NULL_ARGS)
def test_null_text_gives_the_default_without_a_call(mod, fake, logged, name,
                                                    args, expected):
    w, logs = logged
    assert call(mod, w, name, *args) == expected
    assert fake.journal() == []
    assert logs() == [enter(name)]


def test_missing_instance_defaults(mod, fake, ptr):
    fake.script(factory_fail=[1])
    w = mod.new_PyCloudMgrWrapper()
    try:
        before = len(fake.journal())
        assert call(mod, w, "DeleteCloudFolder", "/p") == 1
        assert call(mod, w, "DeleteCloudSingleFile", "/p") == 1
        assert call(mod, w, "CheckFileExist", "/p") == (1, {})
        assert call(mod, w, "CopyFolderFiles", "/s", "/d", {}) == 1
        assert call(mod, w, "HandleUploadComplete", "Project", "/p") == 1
        assert call(mod, w, "CheckIfCloudFileExist", ptr.new_lpcwstr("/p"),
                    ptr.new_bool(False), None) == E_FAIL == -2147467259
        assert fake.journal()[before:] == []
    finally:
        mod.delete_PyCloudMgrWrapper(w)


# --- existence -----------------------------------------------------------------

@pytest.mark.parametrize("result, expected, line", [
    ({"out": {"exists": True, "size": 5000000000}},
     {"bExist": 1, "fileSize": 5000000000},
     # the size is logged at the width of %d
     "File (/p/f) exist: 1, fileSize: 705032704"),
    ({}, {"bExist": 0, "fileSize": -1}, "File (/p/f) exist: 0, fileSize: -1"),
    ({"hr": S_FALSE, "out": {"size": 12}}, {"bExist": 0, "fileSize": 12},
     "File (/p/f) exist: 0, fileSize: 12"),
])
def test_check_file_exist(mod, fake, logged, result, expected, line):
    w, logs = logged
    fake.result("QueryCloudFileExist", result)
    code, info = call(mod, w, "CheckFileExist", "/p/f")
    assert (code, info) == (0, expected)
    assert list(info) == ["bExist", "fileSize"]
    [query] = fake.calls()
    assert query["op"] == "QueryCloudFileExist" and query["gil"] is False
    assert query["args"] == {"path": "/p/f", "exists": False, "size": -1,
                             "server_code": -1}
    assert logs() == [enter("CheckFileExist"), "pwszCloudFilePath: /p/f",
                      line, end("CheckFileExist")]


@pytest.mark.parametrize("text, text_lines", [
    ("no such file", ["CheckIfCloudFileExist failed! no such file"]),
    (None, []),   # the library has no text for it
])
def test_check_file_exist_failure(mod, fake, logged, text, text_lines):
    w, logs = logged
    fake.result("QueryCloudFileExist", {"hr": NOT_FOUND})
    if text is not None:
        fake.script(error_texts={hexhr(NOT_FOUND): text})
    assert call(mod, w, "CheckFileExist", "/p/f") == (7, {})
    calls = [(e["op"], e["gil"]) for e in fake.calls()]
    assert calls[:2] == [("QueryCloudFileExist", False),
                         ("GetErrorTextLength", True)]
    if text is None:
        assert len(calls) == 2
    else:
        [get_text] = fake.calls("GetErrorText")
        assert get_text["gil"] is True
        assert get_text["args"] == {"hr": hr(NOT_FOUND), "buffer": True,
                                    "length": len(text) + 1}
    # no end line
    assert logs() == [enter("CheckFileExist"), "pwszCloudFilePath: /p/f",
                      *text_lines, "CheckFileExist FAIL, hr: %d" % NOT_FOUND]


def test_check_if_cloud_file_exist_returns_the_raw_result(mod, fake, logged,
                                                          ptr):
    w, logs = logged
    fake.result("QueryCloudFileExist", [
        {"out": {"exists": True, "size": 77}},
        {"hr": NOT_FOUND},
        {"hr": S_FALSE},
    ])
    fake.script(error_texts={hex(NOT_FOUND): "gone"})
    exist, size = ptr.new_bool(False), ptr.new_int64(-1)
    path = ptr.new_lpcwstr("/p/f")
    assert call(mod, w, "CheckIfCloudFileExist", path, exist, size) == 0
    assert ptr.bool_value(exist) is True and ptr.int64_value(size) == 77
    assert call(mod, w, "CheckIfCloudFileExist", path, exist, None) == \
        hr(NOT_FOUND)
    assert call(mod, w, "CheckIfCloudFileExist", path, exist, size) == S_FALSE
    queries = fake.calls("QueryCloudFileExist")
    assert [q["args"]["size"] for q in queries] == [-1, None, 77]
    assert {q["args"]["path"] for q in queries} == {"/p/f"}
    # only the library's text is logged: no enter or end line
    assert logs() == ["CheckIfCloudFileExist failed! gone"]


@pytest.mark.parametrize("position, type_name", [(2, "LPCWSTR"),
                                                  (3, "bool &")])
def test_check_if_cloud_file_exist_null_references(mod, fake, w, ptr,
                                                   position, type_name):
    args = [ptr.new_lpcwstr("/p"), ptr.new_bool(False), None]
    args[position - 2] = None
    message = ("invalid null reference in method "
               "'PyCloudMgrWrapper_CheckIfCloudFileExist', argument %d of "
               "type '%s'" % (position, type_name))
    with pytest.raises(ValueError) as info:
        call(mod, w, "CheckIfCloudFileExist", *args)
    assert str(info.value) == message
    assert fake.calls("QueryCloudFileExist") == []


# --- folder copy ---------------------------------------------------------------

@pytest.mark.parametrize("meta, copy_hr, update_hr, code, keys, values", [
    ({}, 0, 0, 0, ["uploadCompleted"], ["false"]),
    ({"a": "1"}, 0, 0, 0, ["a", "uploadCompleted"], ["1", "false"]),
    # a non-str value keeps its place as a null entry
    ({"b": "2", "a": 3}, S_FALSE, 0, 0, ["b", "a", "uploadCompleted"],
     ["2", None, "false"]),
    (None, 0, 0, 0, ["uploadCompleted"], ["false"]),     # not a dict
    # marks that could not be applied after a copy are the result
    ({"a": "1"}, 0, CR.kServerFailed, 6, ["a", "uploadCompleted"],
     ["1", "false"]),
    # after a failed copy the copy's code stays the result
    ({}, UNLISTED, CR.kServerFailed, hr(UNLISTED), ["uploadCompleted"],
     ["false"]),
], ids=["empty", "one-pair", "non-str-value", "not-a-dict", "update-fails",
        "unlisted-code"])
def test_copy_folder_files(mod, fake, logged, meta, copy_hr, update_hr, code,
                           keys, values):
    w, logs = logged
    fake.result("CopyCloudFolder", {"hr": copy_hr, "out": {"server_code": 5}})
    fake.result("UpdateFolderMeta", {"hr": update_hr,
                                     "out": {"server_code": 9}})
    assert call(mod, w, "CopyFolderFiles", "/src", "/dst", meta) == code

    calls = fake.calls()
    copy, update = fake.calls("CopyCloudFolder"), fake.calls("UpdateFolderMeta")
    assert copy[0]["args"] == {"src": "/src", "dst": "/dst", "flags": 0,
                               "server_code": -1}
    assert copy[0]["gil"] is False
    # the rest runs with the GIL held, the copy's outcome notwithstanding
    assert all(e["gil"] is True for e in calls[1:])
    assert [e["op"] for e in calls][:2] == ["CopyCloudFolder", "CreateItemList"]
    assert [e["op"] for e in calls][-2:] == ["UpdateFolderMeta",
                                             "ReleaseItemList"]
    [update] = update
    assert update["args"]["mode"] == 1 and update["args"]["server_code"] == -1
    assert [item(i) for i in update["args"]["list"]["items"]] == [
        ("/dst", None, "Project", keys, values, None, None)]
    assert calls[-1]["args"]["list"] == update["args"]["list"]["list"]
    # hr and server code are the update's, ret is the result
    assert logs() == [
        enter("CopyFolderFiles"),
        "Copy Folder File Src:(/src) Dst:(/dst) :: hr(%s) - ret(%d) "
        "/  server code(9)" % (hexhr(update_hr), code),
        end("CopyFolderFiles"),
    ]


def test_copy_folder_files_from_a_missing_source_changes_nothing(mod, fake,
                                                                 logged):
    w, logs = logged
    fake.result("CopyCloudFolder", {"hr": NOT_FOUND, "out": {"server_code": 5}})
    assert call(mod, w, "CopyFolderFiles", "/src", "/dst", {"a": "1"}) == 7
    assert fake.calls("UpdateFolderMeta") == []
    assert [e["op"] for e in fake.calls()] == ["CopyCloudFolder"]
    assert logs() == [
        enter("CopyFolderFiles"),
        "Copy Folder File Src:(/src) Dst:(/dst) :: hr(0x0) - ret(7) "
        "/  server code(-1)",
        end("CopyFolderFiles"),
    ]


# --- upload-complete mark ------------------------------------------------------

@pytest.mark.parametrize("result, code", [(0, 0), (S_FALSE, 1),
                                          (NOT_FOUND, 7)])
def test_handle_upload_complete(mod, fake, logged, result, code):
    w, logs = logged
    fake.result("UpdateFolderMeta", {"hr": result})
    assert call(mod, w, "HandleUploadComplete", "Video", "/p/dir") == code
    calls = fake.calls()
    # no Python object involved: every call runs without the GIL
    assert [e["gil"] for e in calls] == [False] * len(calls)
    assert [e["op"] for e in calls] == [
        "CreateItemList", "CreateStringList", "StringList.Add",
        "CreateStringList", "StringList.Add", "ItemList.AddItem",
        "UpdateFolderMeta", "ReleaseItemList"]
    [update] = fake.calls("UpdateFolderMeta")
    assert update["args"]["mode"] == 1 and update["args"]["server_code"] == -1
    assert [item(i) for i in update["args"]["list"]["items"]] == [
        ("/p/dir", None, "Video", ["uploadCompleted"], ["true"], None, None)]
    assert calls[-1]["args"]["list"] == update["args"]["list"]["list"]
    assert logs() == [
        enter("HandleUploadComplete"),
        " Handler Upload Complete :: hr(%s) - ret(%d)" % (hexhr(result), code),
        end("HandleUploadComplete"),
    ]
