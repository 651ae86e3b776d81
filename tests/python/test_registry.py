"""The transfer registry (thread id to nMid and cancel flag), cancellation
and the retry handshake, driven by transfer starts and direct sink calls."""

import pytest

from fakecloud import CR

SETTING = {"SettingDLSrcPath": "cloud/s.cfg", "SettingDLToPath": "/tmp/s.cfg"}


@pytest.fixture
def events(mod, w):
    seen = []
    mod.PyCloudMgrWrapper_SetPyCallback(w, lambda *event: seen.append(event))
    yield seen
    mod.PyCloudMgrWrapper_SetPyCallback(w, None)


@pytest.fixture
def register(mod, fake, w):
    """register(tid, nmid): a transfer start that the library answers with
    thread id tid, so that the wrapper registers tid with nmid."""
    def start(tid, nmid):
        fake.result("DownloadFiles", {"out": {"thread_id": tid}})
        assert mod.PyCloudMgrWrapper_DownloadSetting(w, nmid, SETTING) == (0, tid)
    return start


def cancel(mod, w, tid):
    return mod.PyCloudMgrWrapper_CheckCancel(w, tid)


def test_cancel_before_registration_is_recorded(mod, w):
    assert cancel(mod, w, 5) is False
    mod.PyCloudMgrWrapper_CancelThread(w, 5)
    assert cancel(mod, w, 5) is True
    mod.PyCloudMgrWrapper_CancelThread(w, 5)
    assert cancel(mod, w, 5) is True
    assert cancel(mod, w, 6) is False


def test_registration_clears_cancel_and_overwrites_nmid(mod, w, register, events):
    mod.PyCloudMgrWrapper_CancelThread(w, 5)
    register(5, 7)
    assert cancel(mod, w, 5) is False
    mod.PyCloudMgrWrapper_CancelThread(w, 5)
    assert cancel(mod, w, 5) is True
    register(5, 9)
    assert cancel(mod, w, 5) is False
    mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, 0, 5)
    assert events == [("BGUD_Done", 0, 5, 9)]


def test_completion_unregisters_before_the_event(mod, w, register, ptr):
    register(5, 7)
    mod.PyCloudMgrWrapper_CancelThread(w, 5)
    seen = []

    def callback(*event):
        seen.append(event + (cancel(mod, w, 5),))

    mod.PyCloudMgrWrapper_SetPyCallback(w, callback)
    mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, 0, 5)
    assert cancel(mod, w, 5) is False
    mod.PyCloudMgrWrapper_CheckRetry(w, 5, ptr.new_lpctstr("x"))
    mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, 0, 5)
    assert seen == [("BGUD_Done", 0, 5, 7, False),
                    ("BGUD_Retry", 19, 5, 0, False),
                    ("BGUD_Done", 0, 5, 0, False)]


def test_completion_of_an_unknown_id_leaves_the_others(mod, w, register, events):
    register(5, 7)
    mod.PyCloudMgrWrapper_CancelThread(w, 6)
    mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, 0, 8)
    assert cancel(mod, w, 6) is True
    mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, 0, 5)
    # A completion also erases a cancel recorded for an id never registered.
    mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, 0, 6)
    assert cancel(mod, w, 6) is False
    assert events == [("BGUD_Done", 0, 8, 0), ("BGUD_Done", 0, 5, 7), ("BGUD_Done", 0, 6, 0)]


def test_failed_start_registers_nothing(mod, fake, w, events):
    fake.result("DownloadFiles", {"hr": CR.kServerFailed, "out": {"thread_id": 5}})
    code, _ = mod.PyCloudMgrWrapper_DownloadSetting(w, 7, SETTING)
    assert code == 6
    mod.PyCloudMgrWrapper_OnBackgroundUploadComplete(w, 0, 5)
    assert events == [("BGUD_Done", 0, 5, 0)]


def test_refused_cancel_records_nothing(mod, w):
    with pytest.raises(OverflowError):
        mod.PyCloudMgrWrapper_CancelThread(w, -1)
    assert cancel(mod, w, 4294967295) is False
    mod.PyCloudMgrWrapper_CancelThread(w, 4294967295)
    assert cancel(mod, w, 4294967295) is True


def test_retry_without_callable_uses_the_shared_answer(mod, log_on, w, ptr, logs):
    path = ptr.new_lpctstr("a.jpg")
    logs()
    assert mod.PyCloudMgrWrapper_CheckRetry(w, 5, path) is False
    assert mod.PyCloudMgrWrapper_SetRetry(w, True) is None
    assert mod.PyCloudMgrWrapper_CheckRetry(w, 5, path) is True
    assert mod.PyCloudMgrWrapper_CheckRetry(w, 5, path) is False
    mod.PyCloudMgrWrapper_SetRetry(w, True)
    mod.PyCloudMgrWrapper_SetRetry(w, False)
    assert mod.PyCloudMgrWrapper_CheckRetry(w, 4294967295, path) is False
    assert logs() == [
        " Check Retry ThreadID (5) ! ", " Retry (0) ! ",
        " (1) ! ",
        " Check Retry ThreadID (5) ! ", " Retry (1) ! ",
        " Check Retry ThreadID (5) ! ", " Retry (0) ! ",
        " (1) ! ", " (0) ! ",
        " Check Retry ThreadID (-1) ! ", " Retry (0) ! ",
    ]


@pytest.mark.parametrize("answer, expected", [
    (True, True), (False, False), (None, False)])
def test_callable_answers_its_question(mod, log_on, w, register, ptr, logs, answer, expected):
    register(5, 7)
    seen = []

    def callback(*event):
        seen.append(event)
        if answer is not None:
            mod.PyCloudMgrWrapper_SetRetry(w, answer)

    mod.PyCloudMgrWrapper_SetPyCallback(w, callback)
    logs()
    assert mod.PyCloudMgrWrapper_CheckRetry(w, 5, ptr.new_lpctstr("a.jpg")) is expected
    assert seen == [("BGUD_Retry", 19, 5, 7)]
    lines = logs()
    assert lines[0] == " Check Retry ThreadID (5) ! "
    assert lines[-1] == " Retry (%d) ! " % expected
    # The answer belonged to that question alone.
    mod.PyCloudMgrWrapper_SetPyCallback(w, None)
    assert mod.PyCloudMgrWrapper_CheckRetry(w, 5, ptr.new_lpctstr("a.jpg")) is False


def test_answer_given_before_the_question_is_taken(mod, w, register, ptr):
    register(5, 7)
    mod.PyCloudMgrWrapper_SetPyCallback(w, lambda *event: None)
    mod.PyCloudMgrWrapper_SetRetry(w, True)
    assert mod.PyCloudMgrWrapper_CheckRetry(w, 5, ptr.new_lpctstr("a.jpg")) is True
    assert mod.PyCloudMgrWrapper_CheckRetry(w, 5, ptr.new_lpctstr("a.jpg")) is False
