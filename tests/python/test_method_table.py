"""The module's method table: its 57 functions in order, their docstrings, and
the calling convention of each, seen through the argument-count errors."""
import pytest

# (name, calling convention, docstring); the overloaded entries' docstrings
# are in OVERLOADS.
TABLE = [
    ('new_PyCloudMgrWrapper', 'none',
     'new_PyCloudMgrWrapper() -> PyCloudMgrWrapper'),
    ('delete_PyCloudMgrWrapper', 'one',
     'delete_PyCloudMgrWrapper(PyCloudMgrWrapper self)'),
    ('PyCloudMgrWrapper_Uninitialize', 'one',
     'PyCloudMgrWrapper_Uninitialize(PyCloudMgrWrapper self)'),
    ('PyCloudMgrWrapper_SetPyCallback', 'tuple',
     'PyCloudMgrWrapper_SetPyCallback(PyCloudMgrWrapper self, PyObject * callback)'),
    ('PyCloudMgrWrapper_InitMgr', 'tuple',
     'PyCloudMgrWrapper_InitMgr(PyCloudMgrWrapper self, PyObject * pPyoParameter) -> int'),
    ('PyCloudMgrWrapper_MGRAuthorization', 'tuple',
     'PyCloudMgrWrapper_MGRAuthorization(PyCloudMgrWrapper self, PyObject * pPyoParameter) -> PyObject *'),
    ('PyCloudMgrWrapper_UploadPreset', 'tuple',
     'PyCloudMgrWrapper_UploadPreset(PyCloudMgrWrapper self, int nMid, PyObject * pParamsMisc, PyObject * pParamsKVMetaPair, PyObject * pParamKVMetaPairHX, PyObject * pParamsFilePair, PyObject * pParamsCloudThumbToHXPair) -> PyObject *'),
    ('PyCloudMgrWrapper_DownloadPreset', 'tuple',
     'PyCloudMgrWrapper_DownloadPreset(PyCloudMgrWrapper self, int nMid, PyObject * pPyoParameter, bool bHX=False) -> PyObject'),
    ('PyCloudMgrWrapper_DownloadThumbs', 'tuple',
     'PyCloudMgrWrapper_DownloadThumbs(PyCloudMgrWrapper self, int nMid, PyObject * pPyoParameter, bool bHX=False) -> PyObject'),
    ('PyCloudMgrWrapper_HandleUploadComplete', 'tuple',
     'PyCloudMgrWrapper_HandleUploadComplete(PyCloudMgrWrapper self, wchar_t * pwszMediaType, wchar_t * pwszCloudFolderPath) -> int'),
    ('PyCloudMgrWrapper_UploadSetting', 'tuple',
     'PyCloudMgrWrapper_UploadSetting(PyCloudMgrWrapper self, int nMid, PyObject * pParamsForCloud, PyObject * pParamsForLocal) -> PyObject *'),
    ('PyCloudMgrWrapper_DownloadSetting', 'tuple',
     'PyCloudMgrWrapper_DownloadSetting(PyCloudMgrWrapper self, int nMid, PyObject * pPyoParameter) -> PyObject *'),
    ('PyCloudMgrWrapper_UploadProject', 'tuple',
     'PyCloudMgrWrapper_UploadProject(PyCloudMgrWrapper self, int nMid, PyObject * pParamsForCloud, PyObject * pUploadSetting, PyObject * pLstSubFolderName, wchar_t * pwszParamsForLocal, wchar_t * pwszCloudFolderPath) -> PyObject *'),
    ('PyCloudMgrWrapper_DownloadProject', 'tuple',
     'PyCloudMgrWrapper_DownloadProject(PyCloudMgrWrapper self, int nMid, PyObject * pLstDownloadFileList) -> PyObject *'),
    ('PyCloudMgrWrapper_DeleteCloudFolder', 'tuple',
     'PyCloudMgrWrapper_DeleteCloudFolder(PyCloudMgrWrapper self, wchar_t * pwszCloudFolderPath) -> int'),
    ('PyCloudMgrWrapper_GetTotalPageNum', 'tuple',
     'PyCloudMgrWrapper_GetTotalPageNum(PyCloudMgrWrapper self, int nRev) -> PyObject *'),
    ('PyCloudMgrWrapper_GetChangesByPageIdx', 'tuple',
     'PyCloudMgrWrapper_GetChangesByPageIdx(PyCloudMgrWrapper self, PyObject * pPyoParameter) -> PyObject *'),
    ('PyCloudMgrWrapper_GetAccountInfoEmail', 'one',
     'PyCloudMgrWrapper_GetAccountInfoEmail(PyCloudMgrWrapper self) -> PyObject *'),
    ('PyCloudMgrWrapper_GetAccountInfoURL', 'one',
     'PyCloudMgrWrapper_GetAccountInfoURL(PyCloudMgrWrapper self) -> PyObject *'),
    ('PyCloudMgrWrapper_GetAccountInfoStorage', 'one',
     'PyCloudMgrWrapper_GetAccountInfoStorage(PyCloudMgrWrapper self) -> PyObject *'),
    ('PyCloudMgrWrapper_GetSubscriptionSignInURL', 'one',
     'PyCloudMgrWrapper_GetSubscriptionSignInURL(PyCloudMgrWrapper self) -> PyObject *'),
    ('PyCloudMgrWrapper_GetHowToURL', 'one',
     'PyCloudMgrWrapper_GetHowToURL(PyCloudMgrWrapper self) -> PyObject *'),
    ('PyCloudMgrWrapper_GetCloudUploadedPresetURL', 'one',
     'PyCloudMgrWrapper_GetCloudUploadedPresetURL(PyCloudMgrWrapper self) -> PyObject *'),
    ('PyCloudMgrWrapper_GetCloudUploadedMediaURL', 'one',
     'PyCloudMgrWrapper_GetCloudUploadedMediaURL(PyCloudMgrWrapper self) -> PyObject *'),
    ('PyCloudMgrWrapper_m_fnGetInfoURL', 'tuple',
     'PyCloudMgrWrapper_m_fnGetInfoURL(PyCloudMgrWrapper self, ICloudMgr::E_INFO_URL_TYPE nType) -> PyObject *'),
    ('PyCloudMgrWrapper_CancelThread', 'tuple',
     'PyCloudMgrWrapper_CancelThread(PyCloudMgrWrapper self, UINT unThreadID)'),
    ('PyCloudMgrWrapper_HXAuthorization', 'tuple',
     'PyCloudMgrWrapper_HXAuthorization(PyCloudMgrWrapper self, PyObject * pPyoParameter) -> int'),
    ('PyCloudMgrWrapper_GetTotalPageNumHX', 'tuple',
     'PyCloudMgrWrapper_GetTotalPageNumHX(PyCloudMgrWrapper self, int const nCategory, long const lTimeStampFrom=0) -> PyObject'),
    ('PyCloudMgrWrapper_CheckIfCloudFileExist', 'tuple',
     'PyCloudMgrWrapper_CheckIfCloudFileExist(PyCloudMgrWrapper self, LPCWSTR sLiveFilePath, bool & bExist, __int64 * pi64FileSize) -> HRESULT'),
    ('PyCloudMgrWrapper_CheckFileExist', 'tuple',
     'PyCloudMgrWrapper_CheckFileExist(PyCloudMgrWrapper self, wchar_t * pwszCloudFilePath) -> PyObject *'),
    ('PyCloudMgrWrapper_DeleteCloudSingleFile', 'tuple',
     'PyCloudMgrWrapper_DeleteCloudSingleFile(PyCloudMgrWrapper self, wchar_t * pwszCloudFilePath) -> int'),
    ('PyCloudMgrWrapper_UploadMedia', 'tuple',
     'PyCloudMgrWrapper_UploadMedia(PyCloudMgrWrapper self, int nMid, PyObject * pParamsForCloud, PyObject * pUploadMedia, PyObject * pUploadThumb) -> PyObject *'),
    ('PyCloudMgrWrapper_DownloadMedia', 'tuple',
     'PyCloudMgrWrapper_DownloadMedia(PyCloudMgrWrapper self, int nMid, PyObject * pLstDownloadFileList) -> PyObject *'),
    ('PyCloudMgrWrapper_DownloadMediaThumbs', 'tuple',
     'PyCloudMgrWrapper_DownloadMediaThumbs(PyCloudMgrWrapper self, int nMid, PyObject * pPyoParameter) -> PyObject *'),
    ('PyCloudMgrWrapper_CopyFolderFiles', 'tuple',
     'PyCloudMgrWrapper_CopyFolderFiles(PyCloudMgrWrapper self, wchar_t * pwszCloudSrcPath, wchar_t * pwszCloudDstPath, PyObject * pParamsKVMetaPair) -> int'),
    ('PyCloudMgrWrapper_CheckCloudServiceExpired', 'one',
     'PyCloudMgrWrapper_CheckCloudServiceExpired(PyCloudMgrWrapper self) -> PyObject *'),
    ('PyCloudMgrWrapper_OnResolvingName', 'tuple',
     'PyCloudMgrWrapper_OnResolvingName(PyCloudMgrWrapper self, LPCTSTR lpsz)'),
    ('PyCloudMgrWrapper_OnNameResolved', 'tuple',
     'PyCloudMgrWrapper_OnNameResolved(PyCloudMgrWrapper self, LPCTSTR lpsz)'),
    ('PyCloudMgrWrapper_OnConnectingToServer', 'tuple',
     'PyCloudMgrWrapper_OnConnectingToServer(PyCloudMgrWrapper self, LPCTSTR lpsz)'),
    ('PyCloudMgrWrapper_OnConnectedToServer', 'tuple',
     'PyCloudMgrWrapper_OnConnectedToServer(PyCloudMgrWrapper self, LPCTSTR lpsz)'),
    ('PyCloudMgrWrapper_OnSendingRequest', 'one',
     'PyCloudMgrWrapper_OnSendingRequest(PyCloudMgrWrapper self)'),
    ('PyCloudMgrWrapper_OnRequestSent', 'tuple',
     'PyCloudMgrWrapper_OnRequestSent(PyCloudMgrWrapper self, DWORD dwBytesSent)'),
    ('PyCloudMgrWrapper_OnReceivingResponse', 'one',
     'PyCloudMgrWrapper_OnReceivingResponse(PyCloudMgrWrapper self)'),
    ('PyCloudMgrWrapper_OnResponseReceived', 'tuple',
     'PyCloudMgrWrapper_OnResponseReceived(PyCloudMgrWrapper self, DWORD dwBytesReceived)'),
    ('PyCloudMgrWrapper_OnClosingConnection', 'one',
     'PyCloudMgrWrapper_OnClosingConnection(PyCloudMgrWrapper self)'),
    ('PyCloudMgrWrapper_OnConnectionClosed', 'one',
     'PyCloudMgrWrapper_OnConnectionClosed(PyCloudMgrWrapper self)'),
    ('PyCloudMgrWrapper_OnExtensionURLHandle', 'tuple',
     'PyCloudMgrWrapper_OnExtensionURLHandle(PyCloudMgrWrapper self, LPCTSTR lpszEvent, LPCTSTR lpszURL)'),
    ('PyCloudMgrWrapper_OnBackgroundUploadBegin', 'one',
     'PyCloudMgrWrapper_OnBackgroundUploadBegin(PyCloudMgrWrapper self)'),
    ('PyCloudMgrWrapper_OnFileBegin', 'tuple',
     'PyCloudMgrWrapper_OnFileBegin(PyCloudMgrWrapper self, LPCTSTR lpszPathName)'),
    ('PyCloudMgrWrapper_OnFileProgress', 'tuple',
     None),
    ('PyCloudMgrWrapper_OnFileComplete', 'tuple',
     'PyCloudMgrWrapper_OnFileComplete(PyCloudMgrWrapper self, LPCTSTR lpszPathName, HRESULT hr)'),
    ('PyCloudMgrWrapper_CheckCancel', 'tuple',
     None),
    ('PyCloudMgrWrapper_OnBackgroundUploadComplete', 'tuple',
     None),
    ('PyCloudMgrWrapper_CheckRetry', 'tuple',
     'PyCloudMgrWrapper_CheckRetry(PyCloudMgrWrapper self, UINT uThreadId, LPCTSTR lpszPathName) -> bool'),
    ('PyCloudMgrWrapper_SetRetry', 'tuple',
     'PyCloudMgrWrapper_SetRetry(PyCloudMgrWrapper self, bool bRetry)'),
    ('PyCloudMgrWrapper_swigregister', 'one',
     None),
    ('PyCloudMgrWrapper_swiginit', 'tuple',
     None),
]

# Overloaded functions: (largest accepted count, the two docstring lines or
# None when TABLE holds the docstring, prototypes of the overload error).
OVERLOADS = {
    'PyCloudMgrWrapper_DownloadPreset': (4, None, [
        'PyCloudMgrWrapper::DownloadPreset(int,PyObject *,bool)',
        'PyCloudMgrWrapper::DownloadPreset(int,PyObject *)']),
    'PyCloudMgrWrapper_DownloadThumbs': (4, None, [
        'PyCloudMgrWrapper::DownloadThumbs(int,PyObject *,bool)',
        'PyCloudMgrWrapper::DownloadThumbs(int,PyObject *)']),
    'PyCloudMgrWrapper_GetTotalPageNumHX': (3, None, [
        'PyCloudMgrWrapper::GetTotalPageNumHX(int const,long const)',
        'PyCloudMgrWrapper::GetTotalPageNumHX(int const)']),
    'PyCloudMgrWrapper_OnFileProgress': (9, [
        'PyCloudMgrWrapper_OnFileProgress(PyCloudMgrWrapper self, LPCTSTR lpszPathName, DWORD dwFileBytesSent, DWORD dwFileBytesTotal, DWORD dwSecondsToFileCompletion, DWORD dwOverallBytesSent, DWORD dwOverallBytesTotal, DWORD dwSecondsToOverallCompletion, DWORD dwBytesPerSecond)',
        'PyCloudMgrWrapper_OnFileProgress(PyCloudMgrWrapper self, LPCTSTR lpszPathName, __int64 i64FileBytesSent, __int64 i64FileBytesTotal, DWORD dwSecondsToFileCompletion, __int64 i64OverallBytesSent, __int64 i64OverallBytesTotal, DWORD dwSecondsToOverallCompletion, DWORD dwBytesPerSecond)',
    ], [
        'PyCloudMgrWrapper::OnFileProgress(LPCTSTR,DWORD,DWORD,DWORD,DWORD,DWORD,DWORD,DWORD)',
        'PyCloudMgrWrapper::OnFileProgress(LPCTSTR,__int64,__int64,DWORD,__int64,__int64,DWORD,DWORD)']),
    'PyCloudMgrWrapper_CheckCancel': (2, [
        'PyCloudMgrWrapper_CheckCancel(PyCloudMgrWrapper self) -> bool',
        'PyCloudMgrWrapper_CheckCancel(PyCloudMgrWrapper self, UINT uThreadId) -> bool',
    ], [
        'PyCloudMgrWrapper::CheckCancel()',
        'PyCloudMgrWrapper::CheckCancel(UINT)']),
    'PyCloudMgrWrapper_OnBackgroundUploadComplete': (3, [
        'PyCloudMgrWrapper_OnBackgroundUploadComplete(PyCloudMgrWrapper self, HRESULT hr)',
        'PyCloudMgrWrapper_OnBackgroundUploadComplete(PyCloudMgrWrapper self, HRESULT hr, UINT uThreadId)',
    ], [
        'PyCloudMgrWrapper::OnBackgroundUploadComplete(HRESULT)',
        'PyCloudMgrWrapper::OnBackgroundUploadComplete(HRESULT,UINT)']),
}

def expected_doc(name, doc):
    lines = OVERLOADS.get(name, (None, None))[1]
    if lines is not None:
        return '\n' + '\n'.join(lines) + '\n'
    return doc


def overload_text(name):
    prototypes = OVERLOADS[name][2]
    return (f"Wrong number or type of arguments for overloaded function "
            f"'{name}'.\n  Possible C/C++ prototypes are:\n" +
            ''.join(f'    {p}\n' for p in prototypes))


def parameter_count(doc):
    """Parameters of a one-line docstring, self included."""
    params = doc[doc.index('(') + 1:doc.index(')')]
    return len(params.split(', '))


def module_functions(mod):
    return [name for name, value in vars(mod).items()
            if type(value).__name__ == 'builtin_function_or_method']


def test_functions_in_table_order(mod):
    assert module_functions(mod) == [name for name, _, _ in TABLE]


@pytest.mark.parametrize('name,calling,doc', TABLE, ids=[r[0] for r in TABLE])
def test_docstring(mod, name, calling, doc):
    assert getattr(mod, name).__doc__ == expected_doc(name, doc)


def raised(fn, *args):
    with pytest.raises(TypeError) as info:
        fn(*args)
    return str(info.value)


@pytest.mark.parametrize('name,calling,doc', TABLE, ids=[r[0] for r in TABLE])
def test_calling_convention(mod, name, calling, doc):
    fn = getattr(mod, name)
    if calling == 'none':
        assert raised(fn, None).endswith(
            f'{name}() takes no arguments (1 given)')
    elif calling == 'one':
        for count in (0, 2):
            assert raised(fn, *[None] * count).endswith(
                f'{name}() takes exactly one argument ({count} given)')
    elif name in OVERLOADS:
        largest = OVERLOADS[name][0]
        # Too many: the count message extended with the overload text.
        assert raised(fn, *[None] * (largest + 1)) == (
            f'{name} expected at most {largest} arguments, '
            f'got {largest + 1}\nAdditional information:\n' +
            overload_text(name))
        # Too few: no candidate matches.
        assert raised(fn) == overload_text(name)
    else:
        count = 2 if doc is None else parameter_count(doc)
        for given in (0, count + 1):
            assert raised(fn, *[None] * given) == (
                f'{name} expected {count} arguments, got {given}')
