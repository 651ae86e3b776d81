"""The progress sink: what each report of the library turns into (log lines,
"BGUD_Progress" and "BGUD_Done" events), called directly from Python and
from the fake library's own threads."""
import threading

import pytest

from fakecloud import CR, E_FAIL, E_POINTER, UNLISTED, hexhr
from recorder import Recorder

PATH = "C:/Users/me/Pictures/a.jpg"




@pytest.fixture
def rec(mod, w):
    recorder = Recorder()
    mod.PyCloudMgrWrapper_SetPyCallback(w, recorder)
    yield recorder
    mod.PyCloudMgrWrapper_SetPyCallback(w, None)


def progress64(mod, w, ptr, path, file_sent, file_total, file_sec, sent, total, sec, rate):
    i64 = ptr.new_int64
    return mod.PyCloudMgrWrapper_OnFileProgress(
        w, ptr.new_lpctstr(path), i64(file_sent), i64(file_total), file_sec,
        i64(sent), i64(total), sec, rate)


# --- direct calls -------------------------------------------------------------------

def test_progress64_sends_whole_counts_and_logs_both_lines(mod, log_on, w, rec, ptr, logs):
    logs()
    assert progress64(mod, w, ptr, PATH, 3000000000, 7000000000, 12,
                      5000000000, 6000000000, 4294967295, 4294967295) is None
    assert rec.events == [("BGUD_Progress", 5000000000, 6000000000, -1, -1, PATH)]
    assert rec.threads == [threading.get_ident()]
    assert logs() == [
        " Cur File\t:: (3000000000)BytesSent / (7000000000)BytesTotal / 12 sec. remaining.",
        " All Files  :: (5000000000)BytesSent / (6000000000)BytesTotal / -1 sec. remaining.",
    ]


def test_progress64_small_and_negative_counts(mod, w, rec, ptr):
    progress64(mod, w, ptr, "", 0, 0, 0, -1, 2 ** 63 - 1, 2147483648, 7)
    assert rec.events == [("BGUD_Progress", -1, 2 ** 63 - 1, -2147483648, 7, "")]


def test_dword_progress_form_does_nothing(mod, log_on, w, rec, ptr, logs):
    logs()
    result = mod.PyCloudMgrWrapper_OnFileProgress(w, ptr.new_lpctstr(PATH), 1, 2, 3, 4, 5, 6, 7)
    assert result is None
    assert rec.events == []
    assert logs() == []


# The code of each library result that has one; every other value is its own
# code.
CODES = {"kCancelled": 2, "kNotSignedIn": 3, "kInvalidPath": 4,
         "kEmptyResponse": 5, "kServerFailed": 6, "kNotFound": 7,
         "kFormatChanged": 8, "kThreadNotFound": 12, "kServiceClosed": 9,
         "kZeroFile": 10, "kNoMetadataTags": 11, "kReadLocal": 13,
         "kWriteLocal": 14, "kReadServer": 15, "kWriteServer": 16,
         "kCreateThread": 17, "kMd5Mismatch": 18}
PASS_THROUGH = [E_FAIL, UNLISTED, CR.kInvalidArg, CR.kOutOfMemory,
                CR.kBufferTooSmall, 0, 1]


def test_every_library_failure_of_the_header_has_its_code():
    own = {name for name, value in vars(CR).items()
           if name.startswith("k") and value & 0xFFFFFF00 == 0x80040300}
    assert own == set(CODES)


@pytest.mark.parametrize("hresult, code", [
    *[(getattr(CR, name), code) for name, code in CODES.items()],
    (E_POINTER, 1),
    *[(value, value) for value in PASS_THROUGH],
])
def test_completion_maps_the_result_and_logs(mod, log_on, w, rec, logs, hresult, code):
    logs()
    assert mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, hresult, 12) is None
    assert rec.events == [("BGUD_Done", code, 12, 0)]
    assert logs() == [" Background Upload (End) hr(0x%x), ThreadID(12) ! " % (hresult & 0xFFFFFFFF)]


def test_completion_of_a_large_thread_id_arrives_negative(mod, w, rec):
    mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, 0, 4294967295)
    assert rec.events == [("BGUD_Done", 0, -1, 0)]


def test_completion_without_thread_id_does_nothing(mod, log_on, w, rec, logs):
    mod.PyCloudMgrWrapper_CancelThread(w, 7)
    logs()
    assert mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, CR.kCancelled) is None
    assert rec.events == []
    assert logs() == []
    assert mod.PyCloudMgrWrapper_CheckCancel(w, 7) is True


def test_file_and_transfer_begin_lines(mod, log_on, w, rec, ptr, logs):
    logs()
    mod.PyCloudMgrWrapper_OnFileBegin(w, ptr.new_lpctstr(PATH))
    mod.PyCloudMgrWrapper_OnFileComplete(w, ptr.new_lpctstr(PATH), E_FAIL)
    mod.PyCloudMgrWrapper_OnBackgroundUploadBegin(w)
    assert logs() == [
        " (%s) Upload/Download Begin ! " % PATH,
        " (%s) Upload/Download Complete ! " % PATH,
        " Background Upload (Begin) ! ",
    ]
    assert rec.events == []


def test_do_nothing_operations(mod, log_on, w, rec, ptr, logs):
    logs()
    text = ptr.new_lpctstr("host")
    for name in ("OnResolvingName", "OnNameResolved", "OnConnectingToServer", "OnConnectedToServer"):
        assert getattr(mod, "PyCloudMgrWrapper_" + name)(w, text) is None
    for name in ("OnSendingRequest", "OnReceivingResponse", "OnClosingConnection", "OnConnectionClosed"):
        assert getattr(mod, "PyCloudMgrWrapper_" + name)(w) is None
    assert mod.PyCloudMgrWrapper_OnRequestSent(w, 4294967295) is None
    assert mod.PyCloudMgrWrapper_OnResponseReceived(w, 0) is None
    assert mod.PyCloudMgrWrapper_OnExtensionURLHandle(w, text, ptr.new_lpctstr("https://x")) is None
    assert mod.PyCloudMgrWrapper_CheckCancel(w) is False
    assert rec.events == []
    assert logs() == []


# --- events from the fake library's threads ------------------------------------------

def test_events_from_a_fake_thread(mod, fake, log_on, w, rec, logs):
    logs()
    tid = fake.start_thread(1, [
        ["begin"],
        ["file_begin", PATH],
        ["progress32", PATH, 1, 2, 3, 4, 5, 6, 7],
        ["progress64", PATH, 10, 20, 4294967295, 5000000000, 6000000000, 4294967295, 4294967295],
        ["file_complete", PATH, CR.kReadLocal],
        ["complete1", 0],
        ["complete", CR.kCancelled],
    ])
    assert tid
    assert fake.wait_idle(10)
    assert rec.events == [
        ("BGUD_Progress", 5000000000, 6000000000, -1, -1, PATH),
        ("BGUD_Done", 2, tid, 0),
    ]
    assert threading.get_ident() not in rec.threads
    assert logs() == [
        " Background Upload (Begin) ! ",
        " (%s) Upload/Download Begin ! " % PATH,
        " Cur File\t:: (10)BytesSent / (20)BytesTotal / -1 sec. remaining.",
        " All Files  :: (5000000000)BytesSent / (6000000000)BytesTotal / -1 sec. remaining.",
        " (%s) Upload/Download Complete ! " % PATH,
        " Background Upload (End) hr(%s), ThreadID(%d) ! " % (hexhr(CR.kCancelled), tid),
    ]


def test_progress_path_that_is_no_unicode_arrives_with_replacements(mod, fake, w, rec):
    fake.start_thread(1, [["progress64", [0x2F, 0x110000], 1, 2, 3, 4, 5, 6, 7],
                          ["progress64", None, 1, 2, 3, 4, 5, 6, 7]])
    assert fake.wait_idle(10)
    assert rec.events == [("BGUD_Progress", 4, 5, 6, 7, "/\ufffd"),
                          ("BGUD_Progress", 4, 5, 6, 7, None)]


def test_without_callable_the_sink_logs_and_completion_unregisters(mod, fake, log_on, w, logs):
    mod.PyCloudMgrWrapper_CancelThread(w, 4001)
    logs()
    assert fake.start_thread(1, [
        ["progress64", PATH, 1, 2, 3, 4, 5, 6, 7],
        ["check_cancel"],
        ["complete", 0],
        ["check_cancel"],
    ], thread_id=4001) == 4001
    assert fake.wait_idle(10)
    assert [e["answer"] for e in fake.calls("sink.CheckCancel")] == [True, False]
    lines = logs()
    assert " All Files  :: (4)BytesSent / (5)BytesTotal / 6 sec. remaining." in lines
    assert " Background Upload (End) hr(0x0), ThreadID(4001) ! " in lines


def test_a_raising_callable_is_printed_and_the_thread_goes_on(mod, fake, w, capfd):
    seen = []

    def callback(*event):
        seen.append(event)
        if len(seen) == 1:
            raise RuntimeError("callback failed on purpose")

    mod.PyCloudMgrWrapper_SetPyCallback(w, callback)
    tid = fake.start_thread(1, [
        ["progress64", PATH, 1, 2, 3, 4, 5, 6, 7],
        ["progress64", PATH, 1, 2, 3, 8, 9, 6, 7],
        ["complete", 0],
    ])
    assert fake.wait_idle(10)
    assert seen == [("BGUD_Progress", 4, 5, 6, 7, PATH),
                    ("BGUD_Progress", 8, 9, 6, 7, PATH),
                    ("BGUD_Done", 0, tid, 0)]
    err = capfd.readouterr().err
    assert "Traceback (most recent call last)" in err
    assert "RuntimeError: callback failed on purpose" in err
    assert fake.calls("transfer.end")[0]["args"]["stopped"] is None


def test_system_exit_in_the_callable_does_not_end_the_process(run_child):
    # In a child: a fault here would take the whole interpreter down.
    rc, out, err = run_child("""
        import _PyCloudMgrWrapper as m
        fake.reset()
        w = m.new_PyCloudMgrWrapper()
        seen = []
        def callback(*event):
            seen.append(event[0])
            if event[0] == "BGUD_Progress":
                sys.exit(3)
        m.PyCloudMgrWrapper_SetPyCallback(w, callback)
        fake.start_thread(1, [["progress64", "p", 1, 2, 3, 4, 5, 6, 7], ["complete", 0]])
        assert fake.wait_idle(10)
        print(seen)
        """, timeout=60)
    assert rc == 0, err
    assert out.strip() == "['BGUD_Progress', 'BGUD_Done']"
    assert "SystemExit: 3" in err


def test_a_callable_that_clears_itself(mod, fake, w):
    seen = []

    def callback(*event):
        seen.append(event)
        mod.PyCloudMgrWrapper_SetPyCallback(w, None)
        seen.append("still running")

    mod.PyCloudMgrWrapper_SetPyCallback(w, callback)
    tid = fake.start_thread(1, [
        ["progress64", PATH, 1, 2, 3, 4, 5, 6, 7],
        ["check_retry", PATH],
        ["complete", 0],
    ])
    assert fake.wait_idle(10)
    assert seen == [("BGUD_Progress", 4, 5, 6, 7, PATH), "still running"]
    assert [e["answer"] for e in fake.calls("sink.CheckRetry")] == [False]
    assert fake.calls("sink.OnBackgroundUploadComplete")[0]["args"]["thread_id"] == tid
