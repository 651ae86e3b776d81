"""The binding as Python sees it: cvar, constants, argument conversion and
its messages, overload dispatch, pointer objects and proxy registration."""
import gc

import pytest

OVERLOAD_TEXT = {
    "DownloadPreset": ("PyCloudMgrWrapper::DownloadPreset(int,PyObject *,bool)",
                       "PyCloudMgrWrapper::DownloadPreset(int,PyObject *)"),
    "CheckCancel": ("PyCloudMgrWrapper::CheckCancel()",
                    "PyCloudMgrWrapper::CheckCancel(UINT)"),
    "OnBackgroundUploadComplete": ("PyCloudMgrWrapper::OnBackgroundUploadComplete(HRESULT)",
                                   "PyCloudMgrWrapper::OnBackgroundUploadComplete(HRESULT,UINT)"),
    "GetTotalPageNumHX": ("PyCloudMgrWrapper::GetTotalPageNumHX(int const,long const)",
                          "PyCloudMgrWrapper::GetTotalPageNumHX(int const)"),
    "OnFileProgress": (
        "PyCloudMgrWrapper::OnFileProgress(LPCTSTR,DWORD,DWORD,DWORD,DWORD,DWORD,DWORD,DWORD)",
        "PyCloudMgrWrapper::OnFileProgress(LPCTSTR,__int64,__int64,DWORD,__int64,__int64,DWORD,DWORD)"),
}

CODES = ["S_CLOUNDMGR_OK", "E_CLOUNDMGR_UNKNOWN", "E_CLOUDMGR_USER_CANCELED",
         "E_CLOUDMGR_INVALID_ACCESSTOKEN", "E_CLOUDMGR_INVALID_URL",
         "E_CLOUDMGR_SERVER_RESPONSE_EMPTY", "E_CLOUDMGR_SERVER_RESPONSE_FAIL",
         "E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND", "E_CLOUDMGR_SERVER_RESPONSE_FORMATCHANGED",
         "E_CLOUDMGR_SERVICE_CLOSED", "E_CLOUDMGR_ZERO_FILE", "E_CLOUDMGR_METADATA_NO_TAGS",
         "E_CLOUDMGR_THREAD_NOFOUND", "E_CLOUDMGR_BAD_READ_LOCAL_FILE",
         "E_CLOUDMGR_BAD_WRITE_LOCAL_FILE", "E_CLOUDMGR_BAD_READ_SERVER_FILE",
         "E_CLOUDMGR_BAD_WRITE_SERVER_FILE", "E_CLOUDMGR_CREATE_THREAD_FAIL",
         "E_CLOUDMGR_MD5_MISMATCH", "E_CLOUDMGR_RETRY"]


def overload_error(name):
    first, second = OVERLOAD_TEXT[name]
    return ("Wrong number or type of arguments for overloaded function 'PyCloudMgrWrapper_%s'.\n"
            "  Possible C/C++ prototypes are:\n    %s\n    %s\n" % (name, first, second))


# --- cvar and constants -------------------------------------------------------------

def test_cvar_holds_the_twenty_codes_in_order(mod):
    assert [getattr(mod.cvar, name) for name in CODES] == list(range(20))
    assert repr(mod.cvar) == "<Swig global variables>"
    assert str(mod.cvar) == "(" + ", ".join(reversed(CODES)) + ")"


@pytest.mark.parametrize("name", ["E_CLOUDMGR_MD5_MISMATCH", "S_CLOUNDMGR_OK"])
def test_cvar_is_read_only(mod, name):
    before = getattr(mod.cvar, name)
    with pytest.raises(AttributeError, match=r"^Variable %s is read-only\.$" % name):
        setattr(mod.cvar, name, 5)
    with pytest.raises(AttributeError):
        delattr(mod.cvar, name)
    assert getattr(mod.cvar, name) == before


def test_cvar_unknown_name(mod):
    with pytest.raises(AttributeError, match=r"^Unknown C global variable 'S_CLOUDMGR_OK'$"):
        mod.cvar.S_CLOUDMGR_OK
    with pytest.raises(AttributeError, match="Unknown C global variable 'NOPE'"):
        mod.cvar.NOPE = 1


def test_constants(mod):
    values = {name: getattr(mod, name) for name in (
        "CLOUD_SPACE_DRIVE", "CLOUD_SPACE_ZONE", "CLOUD_MEDIATYPE_TEMPLATE",
        "CLOUD_MEDIATYPE_SETTING", "CLOUD_MEDIATYPE_PROJECT", "MAP_MID", "MAP_IS_CANCEL")}
    assert values == {"CLOUD_SPACE_DRIVE": 1, "CLOUD_SPACE_ZONE": 2,
                      "CLOUD_MEDIATYPE_TEMPLATE": "Template", "CLOUD_MEDIATYPE_SETTING": "Setting",
                      "CLOUD_MEDIATYPE_PROJECT": "Project", "MAP_MID": 1, "MAP_IS_CANCEL": 2}
    names = [k for k in vars(mod) if k.isupper() or k.startswith("CLOUD_") or k.startswith("MAP_")]
    assert names == list(values)


# --- argument conversion --------------------------------------------------------------

@pytest.mark.parametrize("func, args, exc, message", [
    ("SetRetry", (1,), TypeError, "in method 'PyCloudMgrWrapper_SetRetry', argument 2 of type 'bool'"),
    ("CancelThread", (-1,), OverflowError, "in method 'PyCloudMgrWrapper_CancelThread', argument 2 of type 'UINT'"),
    ("CancelThread", (2 ** 32,), OverflowError, "in method 'PyCloudMgrWrapper_CancelThread', argument 2 of type 'UINT'"),
    ("CancelThread", ("1",), TypeError, "in method 'PyCloudMgrWrapper_CancelThread', argument 2 of type 'UINT'"),
    ("UploadSetting", (1.5, {}, {}), TypeError, "in method 'PyCloudMgrWrapper_UploadSetting', argument 2 of type 'int'"),
    ("UploadSetting", (2 ** 31, {}, {}), OverflowError, "in method 'PyCloudMgrWrapper_UploadSetting', argument 2 of type 'int'"),
    ("HandleUploadComplete", (5, "x"), TypeError, "in method 'PyCloudMgrWrapper_HandleUploadComplete', argument 2 of type 'wchar_t *'"),
    ("GetTotalPageNum", (-2 ** 31 - 1,), OverflowError, "in method 'PyCloudMgrWrapper_GetTotalPageNum', argument 2 of type 'int'"),
    ("OnRequestSent", (2 ** 32,), OverflowError, "in method 'PyCloudMgrWrapper_OnRequestSent', argument 2 of type 'DWORD'"),
    ("InitMgr", (), TypeError, "PyCloudMgrWrapper_InitMgr expected 2 arguments, got 1"),
    ("UploadPreset", (1, {}), TypeError, "PyCloudMgrWrapper_UploadPreset expected 7 arguments, got 3"),
    ("DownloadPreset", ({}, 1), TypeError, overload_error("DownloadPreset")),
    ("DownloadPreset", (1, [], 0), TypeError, overload_error("DownloadPreset")),
    ("CheckCancel", (-1,), TypeError, overload_error("CheckCancel")),
    ("CheckCancel", (1, 2), TypeError, "PyCloudMgrWrapper_CheckCancel expected at most 2 arguments, got 3\n"
     "Additional information:\n" + overload_error("CheckCancel")),
    ("OnBackgroundUploadComplete", (2 ** 31,), TypeError, overload_error("OnBackgroundUploadComplete")),
    ("GetTotalPageNumHX", (1, 2 ** 31), TypeError, overload_error("GetTotalPageNumHX")),
    ("OnFileProgress", ("a.txt", 1, 2, 3, 4, 5, 6, 7), TypeError, overload_error("OnFileProgress")),
])
def test_conversion_errors(mod, w, func, args, exc, message):
    with pytest.raises(exc) as info:
        getattr(mod, "PyCloudMgrWrapper_" + func)(w, *args)
    assert str(info.value) == message


# Every dict argument: (function, valid arguments after self, index of the
# dict among them, its name). Argument numbers count self as 1.
DICT_ARGUMENTS = [
    ("InitMgr", [{}], 0, "pPyoParameter"),
    ("MGRAuthorization", [{}], 0, "pPyoParameter"),
    ("HXAuthorization", [{}], 0, "pPyoParameter"),
    *[("UploadPreset", [1, {}, {}, {}, {}, {}], k, name) for k, name in [
        (1, "pParamsMisc"), (2, "pParamsKVMetaPair"), (3, "pParamKVMetaPairHX"),
        (4, "pParamsFilePair"), (5, "pParamsCloudThumbToHXPair")]],
    ("UploadSetting", [1, {}, {}], 1, "pParamsForCloud"),
    ("UploadSetting", [1, {}, {}], 2, "pParamsForLocal"),
    ("DownloadSetting", [1, {}], 1, "pPyoParameter"),
    ("UploadProject", [1, {}, {}, [], "L:/j", "/c/j"], 1, "pParamsForCloud"),
    ("UploadProject", [1, {}, {}, [], "L:/j", "/c/j"], 2, "pUploadSetting"),
    ("UploadMedia", [1, {}, {}, {}], 1, "pParamsForCloud"),
    ("UploadMedia", [1, {}, {}, {}], 2, "pUploadMedia"),
    ("UploadMedia", [1, {}, {}, {}], 3, "pUploadThumb"),
    ("CopyFolderFiles", ["/s", "/d", {}], 2, "pParamsKVMetaPair"),
    ("GetChangesByPageIdx", [{}], 0, "pPyoParameter"),
]


@pytest.mark.parametrize("func, args, index, name", DICT_ARGUMENTS,
                         ids=["%s-%s" % (f, n) for f, _, _, n in DICT_ARGUMENTS])
@pytest.mark.parametrize("value, kind", [([("k", "v")], "list"), ("k", "str"),
                                         (5, "int")])
def test_a_dict_argument_of_another_type_is_refused(mod, fake, w, func, args,
                                                    index, name, value, kind):
    args = list(args)
    args[index] = value
    before = len(fake.journal())
    with pytest.raises(TypeError) as info:
        getattr(mod, "PyCloudMgrWrapper_" + func)(w, *args)
    assert str(info.value) == (
        "in method 'PyCloudMgrWrapper_%s', argument %d (%s) must be a dict or "
        "None, not %s" % (func, index + 2, name, kind))
    # Refused before any library call.
    assert fake.journal()[before:] == []


# Every str argument: (function, valid arguments after self, index of the
# str among them).
TEXT_ARGUMENTS = [
    ("HandleUploadComplete", ["Template", "/c/p"], 0),
    ("HandleUploadComplete", ["Template", "/c/p"], 1),
    ("UploadProject", [1, {}, {}, [], "L:/j", "/c/j"], 4),
    ("UploadProject", [1, {}, {}, [], "L:/j", "/c/j"], 5),
    ("DeleteCloudFolder", ["/c/f"], 0),
    ("CheckFileExist", ["/c/f"], 0),
    ("DeleteCloudSingleFile", ["/c/f"], 0),
    ("CopyFolderFiles", ["/s", "/d", {}], 0),
    ("CopyFolderFiles", ["/s", "/d", {}], 1),
]


# A str with a null character would name another item cut there: refused
# before any library call ("/N/report\0-v2" must not delete "/N/report").
@pytest.mark.parametrize("func, args, index", TEXT_ARGUMENTS)
def test_a_str_argument_with_a_null_character_is_refused(mod, fake, w, func,
                                                         args, index):
    args = list(args)
    args[index] = "/N/report\0-v2"
    before = len(fake.journal())
    with pytest.raises(ValueError) as info:
        getattr(mod, "PyCloudMgrWrapper_" + func)(w, *args)
    assert str(info.value) == (
        "in method 'PyCloudMgrWrapper_%s', argument %d of type 'wchar_t *' "
        "holds a null character" % (func, index + 2))
    assert fake.journal()[before:] == []


def test_too_many_arguments_keep_the_count_message(mod, w):
    with pytest.raises(TypeError) as info:
        mod.PyCloudMgrWrapper_DownloadPreset(w, 1, {}, False, 5)
    assert str(info.value) == ("PyCloudMgrWrapper_DownloadPreset expected at most 4 arguments, got 5\n"
                               "Additional information:\n" + overload_error("DownloadPreset"))


def test_no_keywords_and_none_convention(mod, w):
    with pytest.raises(TypeError):
        mod.new_PyCloudMgrWrapper(1)
    with pytest.raises(TypeError):
        mod.PyCloudMgrWrapper_InitMgr(w, pPyoParameter={})
    with pytest.raises(TypeError):
        mod.PyCloudMgrWrapper_Uninitialize()


@pytest.mark.parametrize("func, args, result", [
    ("DownloadSetting", (True, {}), None),
    ("CheckCancel", (), False),
    ("CheckCancel", (4294967295,), False),
    ("CancelThread", (4294967295,), None),
    ("GetTotalPageNumHX", (3,), None),
    ("OnBackgroundUploadComplete", (-2147467259,), None),
    ("OnRequestSent", (4294967295,), None),
])
def test_accepted_edges(mod, w, func, args, result):
    got = getattr(mod, "PyCloudMgrWrapper_" + func)(w, *args)
    if result is not None:
        assert got == result


# --- self ----------------------------------------------------------------------------

def test_self_must_be_a_live_wrapper(mod):
    with pytest.raises(TypeError, match=r"^in method 'PyCloudMgrWrapper_InitMgr', argument 1 of type 'PyCloudMgrWrapper \*'$"):
        mod.PyCloudMgrWrapper_InitMgr(None, {})
    with pytest.raises(TypeError, match="argument 1 of type 'PyCloudMgrWrapper \\*'"):
        mod.PyCloudMgrWrapper_SetPyCallback(object(), None)
    assert mod.delete_PyCloudMgrWrapper(None) is None

    w = mod.new_PyCloudMgrWrapper()
    assert repr(w).startswith("<Swig Object of type 'PyCloudMgrWrapper *' at 0x")
    assert mod.delete_PyCloudMgrWrapper(w) is None
    for call in (lambda: mod.PyCloudMgrWrapper_InitMgr(w, {}),
                 lambda: mod.PyCloudMgrWrapper_CheckCancel(w),
                 lambda: mod.delete_PyCloudMgrWrapper(w)):
        with pytest.raises(ValueError, match="already deleted"):
            call()


@pytest.mark.parametrize("name, pointer, more", [
    ("m_fnGetInfoURL", lambda ptr: ptr.new_url_type(2), lambda ptr: ()),
    ("OnFileProgress", lambda ptr: ptr.new_lpctstr("p"),
     lambda ptr: (ptr.new_int64(1), ptr.new_int64(2), 3, ptr.new_int64(4),
                  ptr.new_int64(5), 6, 7)),
    ("CheckIfCloudFileExist", lambda ptr: ptr.new_lpcwstr("/c/f"),
     lambda ptr: (ptr.new_bool(False), None)),
])
def test_self_deleted_while_another_argument_converts(mod, fake, ptr, name,
                                                      pointer, more):
    # Converting an argument may run Python code (a `this` property) that
    # deletes the wrapper; the wrapper is checked once every argument is in.
    w = mod.new_PyCloudMgrWrapper()
    target = pointer(ptr)

    class Deleting:
        # Read once per conversion (twice for an overloaded function).
        @property
        def this(self):
            try:
                mod.delete_PyCloudMgrWrapper(w)
            except ValueError:
                pass
            return target

    with pytest.raises(ValueError, match="already deleted"):
        getattr(mod, "PyCloudMgrWrapper_" + name)(w, Deleting(), *more(ptr))
    assert fake.state()["instances"] == []


def test_pointer_objects_compare_by_address(mod):
    a, b = mod.new_PyCloudMgrWrapper(), mod.new_PyCloudMgrWrapper()
    try:
        assert a == a and a != b and int(a) != int(b)
        with pytest.raises(TypeError):
            a < b
    finally:
        mod.delete_PyCloudMgrWrapper(a)
        mod.delete_PyCloudMgrWrapper(b)


# --- proxy registration -------------------------------------------------------------

def test_registered_proxy_is_accepted_and_destroys_on_collection(mod, log_on, capfd):
    class Proxy:
        __swig_destroy__ = mod.delete_PyCloudMgrWrapper

    mod.PyCloudMgrWrapper_swigregister(Proxy)
    p = Proxy()
    mod.PyCloudMgrWrapper_swiginit(p, mod.new_PyCloudMgrWrapper())
    assert mod.PyCloudMgrWrapper_CheckCancel(p) is False
    capfd.readouterr()
    del p
    gc.collect()
    err = capfd.readouterr().err
    assert "[PyCloudMgrWrapper] PyCloudMgrWrapper::~PyCloudMgrWrapper() enter\n" in err


def test_swiginit_appends_only_pointer_objects(mod):
    class Plain:
        pass

    p = Plain()
    first = mod.new_PyCloudMgrWrapper()
    second = mod.new_PyCloudMgrWrapper()
    try:
        assert mod.PyCloudMgrWrapper_swiginit(p, first) is None
        assert p.this == first
        with pytest.raises(TypeError, match="^Attempt to append a non SwigPyObject$"):
            mod.PyCloudMgrWrapper_swiginit(p, 5)
        mod.PyCloudMgrWrapper_swiginit(p, second)
        assert p.this.next() == second
        with pytest.raises(TypeError, match="^PyCloudMgrWrapper_swiginit expected 2 arguments, got 1$"):
            mod.PyCloudMgrWrapper_swiginit(p)
    finally:
        mod.delete_PyCloudMgrWrapper(first)
        mod.delete_PyCloudMgrWrapper(second)


def test_unowned_collection_reports_the_missing_destructor(run_child):
    rc, out, err = run_child(
        "import gc, _PyCloudMgrWrapper as m\n"
        "m.PyCloudMgrWrapper_swigregister(type('P', (), {}))\n"
        "w = m.new_PyCloudMgrWrapper()\n"
        "del w\ngc.collect()\nprint('done')\n")
    assert rc == 0, err
    assert "done" in out
    assert ("swig/python detected a memory leak of type 'PyCloudMgrWrapper *', "
            "no destructor found.\n") in out


# --- opaque types through a second SWIG module --------------------------------------

def test_opaque_arguments_take_pointer_objects_of_another_module(mod, w, ptr):
    assert mod.PyCloudMgrWrapper_OnFileBegin(w, ptr.new_lpctstr("a.txt")) is None
    assert mod.PyCloudMgrWrapper_HandleUploadComplete(w, ptr.new_wchar_ptr("Project"), None) == 1
    with pytest.raises(TypeError, match="argument 2 of type 'LPCTSTR'"):
        mod.PyCloudMgrWrapper_OnFileBegin(w, "a.txt")
    with pytest.raises(ValueError, match=r"^invalid null reference in method 'PyCloudMgrWrapper_OnFileBegin', argument 2 of type 'LPCTSTR'$"):
        mod.PyCloudMgrWrapper_OnFileBegin(w, None)
    with pytest.raises(ValueError, match=r"^invalid null reference in method 'PyCloudMgrWrapper_m_fnGetInfoURL', argument 2 of type 'ICloudMgr::E_INFO_URL_TYPE'$"):
        mod.PyCloudMgrWrapper_m_fnGetInfoURL(w, None)
    with pytest.raises(ValueError, match=r"^invalid null reference in method 'PyCloudMgrWrapper_CheckIfCloudFileExist', argument 3 of type 'bool &'$"):
        mod.PyCloudMgrWrapper_CheckIfCloudFileExist(w, ptr.new_lpcwstr("/a"), None, None)


def test_modules_share_one_type_record_per_mangled_name(mod, ptr):
    for mangled in ("_p_wchar_t", "_p_bool", "_p___int64", "_p_LPCTSTR", "_p_int"):
        addresses, _ = ptr.type_records(mangled)
        assert len(addresses) >= 1 and len(set(addresses)) == 1, mangled
    assert ptr.type_records("_p_PyCloudMgrWrapper")[1] == "PyCloudMgrWrapper *"
