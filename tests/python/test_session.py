"""Initialisation, sign-in, account information, service links and expiry,
driven against the recording fake library."""

import os
import sys

import pytest

from fakecloud import CR, E_FAIL, UNLISTED, call, hexhr, hr

INIT = {"ProductName": "Studio", "Version": "1.0", "VersionType": "Retail",
        "BuildNumber": "4711", "SR": "SR-9", "UUID": "uuid-1",
        "Locale": "en-US"}
HX = {"RevisionAPI": "rev-2", "HXToken": "hx-token"}
TOKEN = "Qz9#Jk@7Wv"
NOT_SIGNED_IN, FAILED = CR.kNotSignedIn, CR.kServerFailed  # codes 3 and 6

LINK_GETTERS = [("GetAccountInfoURL", 0), ("GetHowToURL", 2),
                ("GetCloudUploadedPresetURL", 3),
                ("GetSubscriptionSignInURL", 6),
                ("GetCloudUploadedMediaURL", 7)]


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


def session_calls(fake, *ops):
    return [(e["inst"], e["op"]) for e in fake.calls(ops)]


# --- InitMgr -----------------------------------------------------------------

@pytest.mark.parametrize("hr1, hr2, code, line", [
    (0, 0, 0, " Init status hr(0x0) = (0)"),
    (NOT_SIGNED_IN, 0, 3, " Init status hr(%s) = (3)" % hexhr(NOT_SIGNED_IN)),
    (0, NOT_SIGNED_IN, 3, " Init status hr(%s) = (3)" % hexhr(NOT_SIGNED_IN)),
    # the two OR to the format-changed value
    (NOT_SIGNED_IN, FAILED, 8, " Init status hr(%s) = (8)" % hexhr(CR.kFormatChanged)),
    (UNLISTED, 0, UNLISTED, " Init status hr(%s) = (%d)" % (hexhr(UNLISTED), UNLISTED)),
])
def test_init_combines_both_statuses(mod, fake, logged, hr1, hr2, code, line):
    w, logs = logged
    fake.result("GetInitStatus", {"hr": hr1}, inst=1)
    fake.result("GetInitStatus", {"hr": hr2}, inst=2)
    assert call(mod, w, "InitMgr", INIT) == code
    assert session_calls(fake, "SetInitInfo", "GetInitStatus") == [
        (1, "SetInitInfo"), (2, "SetInitInfo"),
        (1, "GetInitStatus"), (2, "GetInitStatus")]
    assert logs() == [
        "PyCloudMgrWrapper::InitMgr() enter",
        " Studio, 1.0, 4711, SR-9, uuid-1, en-US",
        " SetInitInfo (END)",
        line,
        "PyCloudMgrWrapper::InitMgr() end"]


@pytest.mark.parametrize("params, uuid, six_values", [
    (INIT, "uuid-1", " Studio, 1.0, 4711, SR-9, uuid-1, en-US"),
    (without(INIT, "UUID"), None, " Studio, 1.0, 4711, SR-9, (null), en-US"),
    (dict(INIT, UUID=b"uuid-1"), None,
     " Studio, 1.0, 4711, SR-9, (null), en-US"),
    (dict(INIT, ProductName="Stüdio 😀"), "uuid-1",
     " Stüdio 😀, 1.0, 4711, SR-9, uuid-1, en-US"),
])
def test_init_passes_the_texts_to_both_instances(mod, fake, logged, params,
                                                 uuid, six_values):
    w, logs = logged
    assert call(mod, w, "InitMgr", params) == 0
    expected = {"product": params["ProductName"], "version": "1.0",
                "version_type": "Retail", "build_number": "4711",
                "sr": "SR-9", "uuid": uuid, "locale": "en-US"}
    sets = fake.calls("SetInitInfo")
    assert [(e["inst"], e["args"]) for e in sets] == [(1, expected),
                                                      (2, expected)]
    lines = logs()
    assert lines[1] == six_values
    assert " SetInitInfo (END)" in lines


@pytest.mark.parametrize("params, six_values", [
    (without(INIT, "Locale"), " Studio, 1.0, 4711, SR-9, uuid-1, (null)"),
    (without(INIT, "VersionType"), " Studio, 1.0, 4711, SR-9, uuid-1, en-US"),
    (dict(INIT, Version=10), " Studio, (null), 4711, SR-9, uuid-1, en-US"),
    (dict(INIT, SR=None), " Studio, 1.0, 4711, (null), uuid-1, en-US"),
    ({}, " (null), (null), (null), (null), (null), (null)"),
    (None, " (null), (null), (null), (null), (null), (null)"),
])
def test_init_without_a_needed_text_skips_set_init_info(mod, fake, logged,
                                                        params, six_values):
    w, logs = logged
    fake.result("GetInitStatus", {"hr": FAILED}, inst=2)
    assert call(mod, w, "InitMgr", params) == 6
    assert session_calls(fake, "SetInitInfo", "GetInitStatus") == [
        (1, "GetInitStatus"), (2, "GetInitStatus")]
    lines = logs()
    assert lines[1] == six_values
    assert " SetInitInfo (END)" not in lines


# --- MGRAuthorization --------------------------------------------------------

@pytest.mark.parametrize("first, second, result, line", [
    ({"out": {"error_code": 11}}, {"out": {"error_code": 22}}, (0, 22),
     " Authorize hr (0x0) = (0), errorCode (22)"),
    ({"hr": NOT_SIGNED_IN, "out": {"error_code": 11}}, {}, (3, 11),
     " Authorize hr (%s) = (3), errorCode (11)" % hexhr(NOT_SIGNED_IN)),
    ({}, {"hr": FAILED, "out": {"error_code": 500}}, (6, 500),
     " Authorize hr (%s) = (6), errorCode (500)" % hexhr(FAILED)),
    ({"hr": NOT_SIGNED_IN}, {"hr": FAILED}, (8, -1),
     " Authorize hr (%s) = (8), errorCode (-1)" % hexhr(CR.kFormatChanged)),
])
def test_authorize_both_instances_share_one_error_code(mod, fake, logged,
                                                       first, second, result,
                                                       line):
    w, logs = logged
    fake.result("Authorize", first, inst=1)
    fake.result("Authorize", second, inst=2)
    assert call(mod, w, "MGRAuthorization", {"AccessToken": TOKEN}) == result
    calls = fake.calls("Authorize")
    assert [e["inst"] for e in calls] == [1, 2]
    assert all(e["args"]["token"] == TOKEN for e in calls)
    # The second call receives what the first left in the one variable.
    assert calls[0]["args"]["error_code"] == -1
    assert calls[1]["args"]["error_code"] == first.get("out", {}).get(
        "error_code", -1)
    assert logs() == [
        "PyCloudMgrWrapper::MGRAuthorization() enter",
        " Access token received (yes)",
        line,
        "PyCloudMgrWrapper::MGRAuthorization() end"]


def test_access_token_never_reaches_the_log(mod, fake, logged):
    w, logs = logged
    fake.result("Authorize", {"hr": NOT_SIGNED_IN, "out": {"error_code": 7}})
    call(mod, w, "MGRAuthorization", {"AccessToken": TOKEN})
    text = "\n".join(logs())
    assert text
    pieces = {TOKEN[i:i + 3] for i in range(len(TOKEN) - 2)}
    assert [p for p in pieces if p in text] == []


@pytest.mark.parametrize("params", [
    {}, {"AccessToken": None}, {"AccessToken": b"tok"}, {"AccessToken": 5},
    {"accesstoken": TOKEN}, None, {"AccessToken": TOKEN + "\0junk"}])
def test_authorize_without_a_token_calls_nothing(mod, fake, logged, params):
    # Nothing is signed in: the invalid-token code, not a success.
    w, logs = logged
    assert call(mod, w, "MGRAuthorization", params) == (3, -1)
    assert fake.calls("Authorize") == []
    assert logs() == [
        "PyCloudMgrWrapper::MGRAuthorization() enter",
        " Access token received (no)",
        "PyCloudMgrWrapper::MGRAuthorization() end"]


# --- HXAuthorization ---------------------------------------------------------

@pytest.mark.parametrize("first, second, code, line", [
    ({}, {}, 0, " Authorize Halvex hr (0x0) = (0) /  server code(-1)"),
    ({"out": {"server_code": 200}}, {"hr": FAILED, "out": {"server_code": 503}},
     6, " Authorize Halvex hr (%s) = (6) /  server code(503)" % hexhr(FAILED)),
    ({"hr": NOT_SIGNED_IN, "out": {"server_code": 401}}, {}, 3,
     " Authorize Halvex hr (%s) = (3) /  server code(401)" % hexhr(NOT_SIGNED_IN)),
])
def test_hx_authorize_calls_both_instances(mod, fake, logged, first, second,
                                           code, line):
    w, logs = logged
    fake.result("AuthorizeHX", first, inst=1)
    fake.result("AuthorizeHX", second, inst=2)
    assert call(mod, w, "HXAuthorization", HX) == code
    calls = fake.calls("AuthorizeHX")
    assert [(e["inst"], e["args"]["revision_api"], e["args"]["token"])
            for e in calls] == [(1, "rev-2", "hx-token"),
                                (2, "rev-2", "hx-token")]
    assert calls[0]["args"]["server_code"] == -1
    assert calls[1]["args"]["server_code"] == first.get("out", {}).get(
        "server_code", -1)
    lines = logs()
    assert lines == ["PyCloudMgrWrapper::HXAuthorization() enter", line,
                     "PyCloudMgrWrapper::HXAuthorization() end"]
    assert "hx-token" not in "\n".join(lines)


@pytest.mark.parametrize("params", [
    {}, without(HX, "RevisionAPI"), without(HX, "HXToken"),
    dict(HX, HXToken=123), dict(HX, RevisionAPI=["rev"]), None,
    dict(HX, HXToken="hx-token\0junk")])
def test_hx_authorize_without_both_texts_calls_nothing(mod, fake, logged,
                                                       params):
    w, logs = logged
    assert call(mod, w, "HXAuthorization", params) == 3
    assert fake.calls("AuthorizeHX") == []
    assert logs() == ["PyCloudMgrWrapper::HXAuthorization() enter",
                      "PyCloudMgrWrapper::HXAuthorization() end"]


def test_non_str_values_leave_no_error_pending(mod, fake, w):
    # Each call would raise SystemError if an error were left set; the
    # checks after them would see a stale exception as well.
    assert call(mod, w, "InitMgr", dict(INIT, Locale=1.5)) == 0
    assert call(mod, w, "MGRAuthorization", {"AccessToken": 3}) == (3, -1)
    assert call(mod, w, "HXAuthorization", dict(HX, HXToken=b"t")) == 3
    assert sys.exc_info() == (None, None, None)
    assert fake.calls("SetInitInfo") == []


# --- GIL ---------------------------------------------------------------------

@pytest.mark.parametrize("name, args, expected", [
    ("InitMgr", (INIT,), [(1, "SetInitInfo", False), (2, "SetInitInfo", False),
                          (1, "GetInitStatus", False),
                          (2, "GetInitStatus", False)]),
    ("MGRAuthorization", ({"AccessToken": TOKEN},),
     [(1, "Authorize", False), (2, "Authorize", False)]),
    ("HXAuthorization", (HX,),
     [(1, "AuthorizeHX", False), (2, "AuthorizeHX", False)]),
    ("GetHowToURL", (), [(1, "GetInfoURLLength", False),
                         (1, "GetInfoURL", False)]),
    ("GetAccountInfoEmail", (), [(1, "GetAccountInfo", False)]),
    ("GetAccountInfoStorage", (), [(1, "GetStorageInfo", False)]),
    ("CheckCloudServiceExpired", (), [(1, "GetAccountInfo", True)]),
])
def test_gil_per_library_call(mod, fake, w, name, args, expected):
    fake.script(urls={"2": "https://help"})
    before = len(fake.journal())
    call(mod, w, name, *args)
    made = [(e["inst"], e["op"], e["gil"]) for e in fake.journal()[before:]]
    assert made == expected


# --- service links -----------------------------------------------------------

@pytest.mark.parametrize("getter, url_type", LINK_GETTERS)
def test_link_getters_ask_for_their_type(mod, fake, logged, getter, url_type):
    w, logs = logged
    text = "https://example.test/link/%d?q=ü😀" % url_type
    fake.script(urls={str(url_type): text})
    assert call(mod, w, getter) == (0, {"URL": text})
    assert [(e["inst"], e["op"], e["args"]) for e in
            fake.calls(("GetInfoURLLength", "GetInfoURL"))] == [
        (1, "GetInfoURLLength", {"type": url_type}),
        (1, "GetInfoURL", {"type": url_type, "buffer": True,
                           "length": len(text) + 1})]
    assert logs() == ["PyCloudMgrWrapper::%s() enter" % getter,
                      "PyCloudMgrWrapper::m_fnGetInfoURL() enter",
                      "PyCloudMgrWrapper::m_fnGetInfoURL() end",
                      "PyCloudMgrWrapper::%s() end" % getter]


@pytest.mark.parametrize("length, text, result", [
    (1, "ignored", (0, {"URL": ""})),
    (4, "abcdefgh", (0, {"URL": "abc"})),
])
def test_link_text_fills_the_reported_length(mod, fake, w, length, text,
                                             result):
    fake.result("GetInfoURLLength", {"result": length})
    fake.result("GetInfoURL", {"text": text})
    assert call(mod, w, "GetHowToURL") == result
    assert fake.calls("GetInfoURL")[0]["args"]["length"] == length


@pytest.mark.parametrize("length", [0, -1, hr(0x80000000)])
def test_link_without_length_gives_unknown(mod, fake, logged, length):
    w, logs = logged
    fake.result("GetInfoURLLength", {"result": length})
    assert call(mod, w, "GetSubscriptionSignInURL") == (1, {})
    assert fake.calls("GetInfoURL") == []
    assert logs() == ["PyCloudMgrWrapper::GetSubscriptionSignInURL() enter",
                      "PyCloudMgrWrapper::m_fnGetInfoURL() enter",
                      " Get TYPE(6) URL Info Length error !!",
                      "PyCloudMgrWrapper::GetSubscriptionSignInURL() end"]


@pytest.mark.parametrize("url_type", [1, 4, 5])
def test_get_info_url_passes_any_type_through(mod, fake, w, ptr, url_type):
    fake.script(urls={str(url_type): "https://t/%d" % url_type})
    result = call(mod, w, "m_fnGetInfoURL", ptr.new_url_type(url_type))
    assert result == (0, {"URL": "https://t/%d" % url_type})
    assert [e["args"]["type"] for e in fake.calls("GetInfoURLLength")] == [
        url_type]


def test_get_info_url_refuses_none(mod, fake, w):
    with pytest.raises(ValueError) as err:
        call(mod, w, "m_fnGetInfoURL", None)
    assert str(err.value) == (
        "invalid null reference in method 'PyCloudMgrWrapper_m_fnGetInfoURL', "
        "argument 2 of type 'ICloudMgr::E_INFO_URL_TYPE'")
    assert fake.calls("GetInfoURLLength") == []


@pytest.mark.skipif(bool(os.environ.get("PCM_SANITIZE")),
                    reason="a sanitizer's operator new aborts instead of throwing")
def test_link_buffer_allocation_failure(run_child, registry):
    registry({"DumpMsg": 1})
    code = """
        import resource
        m = load_module()
        fake.reset()
        fake.result("GetInfoURLLength", {"result": 2147483647})
        w = m.new_PyCloudMgrWrapper()
        with open("/proc/self/status") as f:
            vm = [l for l in f if l.startswith("VmSize:")][0]
        limit = int(vm.split()[1]) * 1024 + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        print(m.PyCloudMgrWrapper_GetHowToURL(w))
        print([e["op"] for e in fake.calls(("GetInfoURLLength", "GetInfoURL"))])
        m.delete_PyCloudMgrWrapper(w)
    """
    rc, out, err = run_child(code)
    assert rc == 0, err
    assert out.splitlines() == ["(1, {})", "['GetInfoURLLength']"]
    assert "[PyCloudMgrWrapper]  Create TYPE(2) URL string error !!" in (
        err.splitlines())


# --- account -----------------------------------------------------------------

@pytest.mark.parametrize("result, expected", [
    ({"out": {"email": "user@example.test"}}, (0, "user@example.test")),
    ({"out": {"email": "ü😀@example.test"}}, (0, "ü😀@example.test")),
    ({"out": {"email": "x" * 300}}, (0, "x" * 259)),
    ({"hr": NOT_SIGNED_IN}, (3, "")),
    ({"hr": E_FAIL, "out": {"email": "left@example.test"}},
     (E_FAIL, "left@example.test")),
])
def test_account_email(mod, fake, logged, result, expected):
    w, logs = logged
    fake.result("GetAccountInfo", result)
    assert call(mod, w, "GetAccountInfoEmail") == expected
    [entry] = fake.calls("GetAccountInfo")
    assert (entry["inst"], entry["args"]) == (
        1, {"info": True, "info_zeroed": True, "server_code": -1})
    assert logs() == ["PyCloudMgrWrapper::GetAccountInfoEmail() enter",
                      "PyCloudMgrWrapper::GetAccountInfoEmail() end"]


def test_library_texts_that_are_no_unicode_become_replacement_characters(
        mod, fake, w):
    fake.result("GetAccountInfo", {"out": {"email": [0x61, 0x110000, -5]}})
    assert call(mod, w, "GetAccountInfoEmail") == (0, "a\ufffd\ufffd")
    fake.script(urls={"2": [0x68, 0x7FFFFFFF]})
    assert call(mod, w, "GetHowToURL") == (0, {"URL": "h\ufffd"})


@pytest.mark.parametrize("result, expected, line", [
    ({"out": {"available": 1073741824.0, "total": 2147483648.0}},
     (0, {"TOTAL": 2147483648.0, "AVAILABLE": 1073741824.0}),
     " Avail (1.000000) GB - Total (2.000000) GB"),
    ({"out": {"available": 536870912.0, "total": 0.0}},
     (0, {"TOTAL": 0.0, "AVAILABLE": 536870912.0}),
     " Avail (0.500000) GB - Total (0.000000) GB"),
    ({"hr": FAILED}, (6, {"TOTAL": 0.0, "AVAILABLE": 0.0}),
     " Avail (0.000000) GB - Total (0.000000) GB"),
])
def test_account_storage(mod, fake, logged, result, expected, line):
    w, logs = logged
    fake.result("GetStorageInfo", result)
    got = call(mod, w, "GetAccountInfoStorage")
    assert got == expected
    assert list(got[1]) == ["TOTAL", "AVAILABLE"]
    assert all(type(v) is float for v in got[1].values())
    [entry] = fake.calls("GetStorageInfo")
    assert (entry["inst"], entry["args"]) == (
        1, {"available": 0.0, "total": 0.0, "reserved": 0})
    assert logs() == ["PyCloudMgrWrapper::GetAccountInfoStorage() enter",
                      line,
                      "PyCloudMgrWrapper::GetAccountInfoStorage() end"]


# --- expiry ------------------------------------------------------------------

@pytest.mark.parametrize("server_time, expiration, expired, times", [
    (1000, 1000, 1, "server time: 1000 ;  user expiration time: 1000"),
    (999, 1000, 0, "server time: 999 ;  user expiration time: 1000"),
    (5, 0, 1, "server time: 5 ;  user expiration time: 0"),
    (0, 0, 1, "server time: 0 ;  user expiration time: 0"),
    (0xFFFFFFFF, 1, 1, "server time: -1 ;  user expiration time: 1"),
    (1, 0xFFFFFFFF, 0, "server time: 1 ;  user expiration time: -1"),
])
def test_expiry_compares_unsigned_times(mod, fake, logged, server_time,
                                        expiration, expired, times):
    w, logs = logged
    fake.result("GetAccountInfo", {"out": {
        "server_time": server_time, "expiration": expiration,
        "server_code": 200}})
    assert call(mod, w, "CheckCloudServiceExpired") == (0, expired)
    [entry] = fake.calls("GetAccountInfo")
    assert (entry["inst"], entry["args"]) == (
        1, {"info": True, "info_zeroed": True, "server_code": -1})
    assert logs() == [
        "PyCloudMgrWrapper::CheckCloudServiceExpired() enter",
        "Check cloud service expired :: " + times,
        "Check cloud service expired :: hr(0x0) - ret(0) /  server code(200)",
        "PyCloudMgrWrapper::CheckCloudServiceExpired() end"]


@pytest.mark.parametrize("result, expected, lines", [
    ({"hr": NOT_SIGNED_IN, "out": {"server_code": 401, "server_time": 9}},
     (3, 0),
     ["Check cloud service expired :: hr(%s) - ret(3) /  server code(401)"
      % hexhr(NOT_SIGNED_IN)]),
    ({"hr": 1, "out": {"server_time": 9, "expiration": 3}}, (1, 1),
     ["Check cloud service expired :: server time: 9 ;  user expiration time: 3",
      "Check cloud service expired :: hr(0x1) - ret(0) /  server code(-1)"]),
])
def test_expiry_codes(mod, fake, logged, result, expected, lines):
    w, logs = logged
    fake.result("GetAccountInfo", result)
    assert call(mod, w, "CheckCloudServiceExpired") == expected
    assert logs()[1:-1] == lines


# --- missing instances -------------------------------------------------------

DEFAULTS = [
    ("GetAccountInfoURL", (), (1, {})), ("GetHowToURL", (), (1, {})),
    ("GetCloudUploadedPresetURL", (), (1, {})),
    ("GetSubscriptionSignInURL", (), (1, {})),
    ("GetCloudUploadedMediaURL", (), (1, {})),
    ("GetAccountInfoEmail", (), (1, {})),
    ("GetAccountInfoStorage", (), (1, {})),
    ("CheckCloudServiceExpired", (), (1, 0)),
]
SESSION_DEFAULTS = [("InitMgr", (INIT,), 1),
                    ("MGRAuthorization", ({"AccessToken": TOKEN},), (1, -1)),
                    ("HXAuthorization", (HX,), 1)]


@pytest.mark.parametrize("failing, defaults", [
    (1, SESSION_DEFAULTS + DEFAULTS),   # no general instance
    (2, SESSION_DEFAULTS),              # no download instance
])
def test_missing_instance_defaults(mod, fake, failing, defaults):
    fake.script(factory_fail=[failing])
    w = mod.new_PyCloudMgrWrapper()
    try:
        before = len(fake.journal())
        for name, args, expected in defaults:
            assert call(mod, w, name, *args) == expected, name
        assert fake.journal()[before:] == []
    finally:
        mod.delete_PyCloudMgrWrapper(w)


def test_account_ops_use_only_the_general_instance(mod, fake):
    fake.script(factory_fail=[2], urls={"0": "https://acct"})
    w = mod.new_PyCloudMgrWrapper()
    try:
        assert call(mod, w, "GetAccountInfoURL") == (0, {"URL": "https://acct"})
        assert call(mod, w, "CheckCloudServiceExpired") == (0, 1)
        assert {e["inst"] for e in fake.calls(
            ("GetInfoURLLength", "GetInfoURL", "GetAccountInfo"))} == {1}
    finally:
        mod.delete_PyCloudMgrWrapper(w)


def test_without_library_every_operation_gives_its_default(run_child):
    code = """
        m = load_module()
        w = m.new_PyCloudMgrWrapper()
        init = %r
        print(m.PyCloudMgrWrapper_InitMgr(w, init))
        print(m.PyCloudMgrWrapper_MGRAuthorization(w, {"AccessToken": "t"}))
        print(m.PyCloudMgrWrapper_HXAuthorization(w, %r))
        for name in %r:
            print(getattr(m, "PyCloudMgrWrapper_" + name)(w))
        m.delete_PyCloudMgrWrapper(w)
    """ % (INIT, HX, [name for name, _, _ in DEFAULTS])
    rc, out, err = run_child(code, layout="none")
    assert rc == 0, err
    assert out.splitlines() == ["1", "(1, -1)", "1"] + [
        repr(expected) for _, _, expected in DEFAULTS]
