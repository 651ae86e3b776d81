# Types of the extension module _PyCloudMgrWrapper: the flat functions, the
# result codes in `cvar`, the constants, the dicts the functions read and the
# results they build. A key missing from a dict reads as a null text (or 0);
# the TypedDicts name the keys each function reads, and which it needs.
from typing import Dict, List, Optional, Protocol, Tuple, TypedDict, Union, overload

from typing_extensions import NotRequired, TypeAlias

class SwigPyObject:
    """A pointer object of the binding: a wrapper object, or a value of an
    opaque argument type made by another module of the same SWIG runtime."""

    def own(self, value: bool = ...) -> bool: ...
    def disown(self) -> None: ...
    def acquire(self) -> None: ...
    def append(self, other: SwigPyObject) -> None: ...
    def next(self) -> Optional[SwigPyObject]: ...
    def __int__(self) -> int: ...

class _HasThis(Protocol):
    @property
    def this(self) -> SwigPyObject: ...

# `self` of every function: the pointer object that new_PyCloudMgrWrapper
# returned, or an object whose `this` is one (an instance of the proxy class).
Wrapper: TypeAlias = Union[SwigPyObject, _HasThis]

# --- dict arguments ----------------------------------------------------------

class InitInfo(TypedDict):
    """InitMgr: product and build information; SetInitInfo runs only when
    every key but "UUID" is given."""

    ProductName: str
    Version: str
    VersionType: str
    BuildNumber: str
    SR: str
    Locale: str
    UUID: NotRequired[str]

class AccessTokenParams(TypedDict):
    """MGRAuthorization: the cloud storage's access token."""

    AccessToken: str

class ContentTokenParams(TypedDict):
    """HXAuthorization: the content service's revision API text and token."""

    RevisionAPI: str
    HXToken: str

class PresetFolder(TypedDict):
    """UploadPreset pParamsMisc: the preset folder's cloud path."""

    cloudpath: str

class ThumbDownload(TypedDict):
    """DownloadThumbs: one before/after thumbnail pair."""

    BeforeSize: int
    AfterSize: int
    ThumbBDLSrcPath: str
    ThumbBDLToPath: str
    ThumbADLSrcPath: str
    ThumbADLToPath: str

class SettingUploadCloud(TypedDict):
    """UploadSetting pParamsForCloud: the settings folder and its metadata;
    "settingsrcpath" is the settings file's cloud path."""

    cloudpath: str
    AP: str
    Version: str
    templateKey: str
    settingsrcpath: str

class SettingUploadLocal(TypedDict):
    """UploadSetting pParamsForLocal: the settings file's local path."""

    settingsrcpath: str

class SettingDownload(TypedDict):
    """DownloadSetting: the settings file's cloud path and local destination."""

    SettingDLSrcPath: str
    SettingDLToPath: str

class MediaUpload(TypedDict):
    """UploadMedia pParamsForCloud. The "thumb..." keys count only when
    "type" is "Video"; without "mediafoldercloudpath" nothing is done."""

    mediafoldercloudpath: str
    type: str
    UUID: str
    productname: str
    mediafilecloudpath: str
    mediafilelocalpath: str
    thumbfoldercloudpath: NotRequired[str]
    thumbfilecloudpath: NotRequired[str]
    thumbfilelocalpath: NotRequired[str]

class MediaThumbDownload(TypedDict):
    """DownloadMediaThumbs: one thumbnail's cloud path and local destination."""

    ThumbDLSrcPath: str
    ThumbDLToPath: str

class ChangeQuery(TypedDict, total=False):
    """GetChangesByPageIdx: which page of which feed. "space" 1 (the default)
    is the storage feed after revision "startfrom"; any other value the
    content service's feed of "category" after the time "startfrom". "idx"
    counts pages from 1; "basenum" is added to each entry's position to make
    its key. "ap" keeps entries whose "AP" metadata equals it; a non-zero
    "bFilterName" keeps entries with a "name" key."""

    ap: str
    idx: int
    space: int
    category: int
    startfrom: int
    basenum: int
    bFilterName: int

# Free-form metadata: key to value, in insertion order.
Metadata: TypeAlias = Dict[str, str]
# DownloadPreset: (name, source path, local destination, size in bytes).
PresetDownloadEntry: TypeAlias = Tuple[str, str, str, int]
# DownloadProject and DownloadMedia: (local destination, cloud source path).
FileDownloadEntry: TypeAlias = Tuple[str, str]

# --- results -----------------------------------------------------------------

# A transfer start: (code, thread id); the thread id is 0 when nothing started.
TransferStart: TypeAlias = Tuple[int, int]
# MGRAuthorization: (code, server error code; -1 when no call was made).
SignInResult: TypeAlias = Tuple[int, int]
# GetTotalPageNum, GetTotalPageNumHX: (code, pages).
PageCount: TypeAlias = Tuple[int, int]
# One change: (C, A, metadata, B, cloud path, size). Storage feed: C the
# revision, A 1 created / 2 updated / 3 deleted, B 1 for a folder. Content
# service: C the publication time, A 1 first published / 2 again, B 1.
ChangeEntry: TypeAlias = Tuple[int, int, Dict[str, str], int, str, int]
# GetChangesByPageIdx: (code, {basenum + position: entry}).
ChangePage: TypeAlias = Tuple[int, Dict[int, ChangeEntry]]
# GetAccountInfoEmail: (code, e-mail); (1, {}) without a library instance.
EmailResult: TypeAlias = Tuple[int, Union[str, Dict[str, str]]]
# CheckCloudServiceExpired: (code, 1 when expired else 0).
ExpiryResult: TypeAlias = Tuple[int, int]

class UrlInfo(TypedDict, total=False):
    """A service link; empty when there is none."""

    URL: str

class StorageInfo(TypedDict, total=False):
    """Storage figures in bytes; empty without a library instance."""

    TOTAL: float
    AVAILABLE: float

class FileInfo(TypedDict, total=False):
    """CheckFileExist: 1 or 0, and the size in bytes; empty on failure."""

    bExist: int
    fileSize: int

UrlResult: TypeAlias = Tuple[int, UrlInfo]
StorageResult: TypeAlias = Tuple[int, StorageInfo]
FileInfoResult: TypeAlias = Tuple[int, FileInfo]

# --- events --------------------------------------------------------------------
#   ("BGUD_Progress", sent, total, seconds_left, bytes_per_second, local path)
#   ("BGUD_Done", code, thread id, nMid)
#   ("BGUD_Retry", 19, thread id, nMid): answer with SetRetry before returning

class EventCallback(Protocol):
    def __call__(self, __event: str, *values: Union[int, str]) -> object: ...

# --- module attributes ---------------------------------------------------------

class _ResultCodes:
    """The link object `cvar`: the 20 result codes, read-only."""

    @property
    def S_CLOUNDMGR_OK(self) -> int: ...
    @property
    def E_CLOUNDMGR_UNKNOWN(self) -> int: ...
    @property
    def E_CLOUDMGR_USER_CANCELED(self) -> int: ...
    @property
    def E_CLOUDMGR_INVALID_ACCESSTOKEN(self) -> int: ...
    @property
    def E_CLOUDMGR_INVALID_URL(self) -> int: ...
    @property
    def E_CLOUDMGR_SERVER_RESPONSE_EMPTY(self) -> int: ...
    @property
    def E_CLOUDMGR_SERVER_RESPONSE_FAIL(self) -> int: ...
    @property
    def E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND(self) -> int: ...
    @property
    def E_CLOUDMGR_SERVER_RESPONSE_FORMATCHANGED(self) -> int: ...
    @property
    def E_CLOUDMGR_SERVICE_CLOSED(self) -> int: ...
    @property
    def E_CLOUDMGR_ZERO_FILE(self) -> int: ...
    @property
    def E_CLOUDMGR_METADATA_NO_TAGS(self) -> int: ...
    @property
    def E_CLOUDMGR_THREAD_NOFOUND(self) -> int: ...
    @property
    def E_CLOUDMGR_BAD_READ_LOCAL_FILE(self) -> int: ...
    @property
    def E_CLOUDMGR_BAD_WRITE_LOCAL_FILE(self) -> int: ...
    @property
    def E_CLOUDMGR_BAD_READ_SERVER_FILE(self) -> int: ...
    @property
    def E_CLOUDMGR_BAD_WRITE_SERVER_FILE(self) -> int: ...
    @property
    def E_CLOUDMGR_CREATE_THREAD_FAIL(self) -> int: ...
    @property
    def E_CLOUDMGR_MD5_MISMATCH(self) -> int: ...
    @property
    def E_CLOUDMGR_RETRY(self) -> int: ...

cvar: _ResultCodes
CLOUD_SPACE_DRIVE: int
CLOUD_SPACE_ZONE: int
CLOUD_MEDIATYPE_TEMPLATE: str
CLOUD_MEDIATYPE_SETTING: str
CLOUD_MEDIATYPE_PROJECT: str
MAP_MID: int
MAP_IS_CANCEL: int

# --- the 57 functions, in the order of the method table -------------------------

def new_PyCloudMgrWrapper() -> SwigPyObject: ...
def delete_PyCloudMgrWrapper(self: Optional[Wrapper]) -> None: ...
def PyCloudMgrWrapper_Uninitialize(self: Wrapper) -> None: ...
def PyCloudMgrWrapper_SetPyCallback(self: Wrapper, callback: Optional[EventCallback]) -> None: ...
def PyCloudMgrWrapper_InitMgr(self: Wrapper, pPyoParameter: InitInfo) -> int: ...
def PyCloudMgrWrapper_MGRAuthorization(self: Wrapper, pPyoParameter: AccessTokenParams) -> SignInResult: ...
def PyCloudMgrWrapper_UploadPreset(
    self: Wrapper,
    nMid: int,
    pParamsMisc: PresetFolder,
    pParamsKVMetaPair: Metadata,
    pParamKVMetaPairHX: Metadata,
    pParamsFilePair: Dict[str, str],
    pParamsCloudThumbToHXPair: Dict[str, str],
) -> TransferStart: ...
def PyCloudMgrWrapper_DownloadPreset(
    self: Wrapper, nMid: int, pPyoParameter: List[PresetDownloadEntry], bHX: bool = ...
) -> TransferStart: ...
def PyCloudMgrWrapper_DownloadThumbs(
    self: Wrapper, nMid: int, pPyoParameter: List[ThumbDownload], bHX: bool = ...
) -> TransferStart: ...
def PyCloudMgrWrapper_HandleUploadComplete(
    self: Wrapper, pwszMediaType: Optional[str], pwszCloudFolderPath: Optional[str]
) -> int: ...
def PyCloudMgrWrapper_UploadSetting(
    self: Wrapper, nMid: int, pParamsForCloud: SettingUploadCloud, pParamsForLocal: SettingUploadLocal
) -> TransferStart: ...
def PyCloudMgrWrapper_DownloadSetting(self: Wrapper, nMid: int, pPyoParameter: SettingDownload) -> TransferStart: ...
def PyCloudMgrWrapper_UploadProject(
    self: Wrapper,
    nMid: int,
    pParamsForCloud: Metadata,
    pUploadSetting: Dict[str, str],
    pLstSubFolderName: List[str],
    pwszParamsForLocal: Optional[str],
    pwszCloudFolderPath: Optional[str],
) -> TransferStart: ...
def PyCloudMgrWrapper_DownloadProject(
    self: Wrapper, nMid: int, pLstDownloadFileList: List[FileDownloadEntry]
) -> TransferStart: ...
def PyCloudMgrWrapper_DeleteCloudFolder(self: Wrapper, pwszCloudFolderPath: Optional[str]) -> int: ...
def PyCloudMgrWrapper_GetTotalPageNum(self: Wrapper, nRev: int) -> PageCount: ...
def PyCloudMgrWrapper_GetChangesByPageIdx(self: Wrapper, pPyoParameter: ChangeQuery) -> ChangePage: ...
def PyCloudMgrWrapper_GetAccountInfoEmail(self: Wrapper) -> EmailResult: ...
def PyCloudMgrWrapper_GetAccountInfoURL(self: Wrapper) -> UrlResult: ...
def PyCloudMgrWrapper_GetAccountInfoStorage(self: Wrapper) -> StorageResult: ...
def PyCloudMgrWrapper_GetSubscriptionSignInURL(self: Wrapper) -> UrlResult: ...
def PyCloudMgrWrapper_GetHowToURL(self: Wrapper) -> UrlResult: ...
def PyCloudMgrWrapper_GetCloudUploadedPresetURL(self: Wrapper) -> UrlResult: ...
def PyCloudMgrWrapper_GetCloudUploadedMediaURL(self: Wrapper) -> UrlResult: ...
def PyCloudMgrWrapper_m_fnGetInfoURL(self: Wrapper, nType: SwigPyObject) -> UrlResult: ...
def PyCloudMgrWrapper_CancelThread(self: Wrapper, unThreadID: int) -> None: ...
def PyCloudMgrWrapper_HXAuthorization(self: Wrapper, pPyoParameter: ContentTokenParams) -> int: ...
def PyCloudMgrWrapper_GetTotalPageNumHX(self: Wrapper, nCategory: int, lTimeStampFrom: int = ...) -> PageCount: ...
def PyCloudMgrWrapper_CheckIfCloudFileExist(
    self: Wrapper, sLiveFilePath: SwigPyObject, bExist: SwigPyObject, pi64FileSize: Optional[SwigPyObject]
) -> int: ...
def PyCloudMgrWrapper_CheckFileExist(self: Wrapper, pwszCloudFilePath: Optional[str]) -> FileInfoResult: ...
def PyCloudMgrWrapper_DeleteCloudSingleFile(self: Wrapper, pwszCloudFilePath: Optional[str]) -> int: ...
def PyCloudMgrWrapper_UploadMedia(
    self: Wrapper, nMid: int, pParamsForCloud: MediaUpload, pUploadMedia: Metadata, pUploadThumb: Optional[Metadata]
) -> TransferStart: ...
def PyCloudMgrWrapper_DownloadMedia(
    self: Wrapper, nMid: int, pLstDownloadFileList: List[FileDownloadEntry]
) -> TransferStart: ...
def PyCloudMgrWrapper_DownloadMediaThumbs(
    self: Wrapper, nMid: int, pPyoParameter: List[MediaThumbDownload]
) -> TransferStart: ...
def PyCloudMgrWrapper_CopyFolderFiles(
    self: Wrapper, pwszCloudSrcPath: Optional[str], pwszCloudDstPath: Optional[str], pParamsKVMetaPair: Metadata
) -> int: ...
def PyCloudMgrWrapper_CheckCloudServiceExpired(self: Wrapper) -> ExpiryResult: ...

# The progress-sink operations take the library's opaque texts (LPCTSTR)
# as pointer objects; the library calls them, Python callers rarely do.
def PyCloudMgrWrapper_OnResolvingName(self: Wrapper, lpsz: SwigPyObject) -> None: ...
def PyCloudMgrWrapper_OnNameResolved(self: Wrapper, lpsz: SwigPyObject) -> None: ...
def PyCloudMgrWrapper_OnConnectingToServer(self: Wrapper, lpsz: SwigPyObject) -> None: ...
def PyCloudMgrWrapper_OnConnectedToServer(self: Wrapper, lpsz: SwigPyObject) -> None: ...
def PyCloudMgrWrapper_OnSendingRequest(self: Wrapper) -> None: ...
def PyCloudMgrWrapper_OnRequestSent(self: Wrapper, dwBytesSent: int) -> None: ...
def PyCloudMgrWrapper_OnReceivingResponse(self: Wrapper) -> None: ...
def PyCloudMgrWrapper_OnResponseReceived(self: Wrapper, dwBytesReceived: int) -> None: ...
def PyCloudMgrWrapper_OnClosingConnection(self: Wrapper) -> None: ...
def PyCloudMgrWrapper_OnConnectionClosed(self: Wrapper) -> None: ...
def PyCloudMgrWrapper_OnExtensionURLHandle(self: Wrapper, lpszEvent: SwigPyObject, lpszURL: SwigPyObject) -> None: ...
def PyCloudMgrWrapper_OnBackgroundUploadBegin(self: Wrapper) -> None: ...
def PyCloudMgrWrapper_OnFileBegin(self: Wrapper, lpszPathName: SwigPyObject) -> None: ...
def PyCloudMgrWrapper_OnFileProgress(
    self: Wrapper,
    lpszPathName: SwigPyObject,
    FileBytesSent: Union[int, SwigPyObject],
    FileBytesTotal: Union[int, SwigPyObject],
    dwSecondsToFileCompletion: int,
    OverallBytesSent: Union[int, SwigPyObject],
    OverallBytesTotal: Union[int, SwigPyObject],
    dwSecondsToOverallCompletion: int,
    dwBytesPerSecond: int,
) -> None: ...
def PyCloudMgrWrapper_OnFileComplete(self: Wrapper, lpszPathName: SwigPyObject, hr: int) -> None: ...
@overload
def PyCloudMgrWrapper_CheckCancel(self: Wrapper) -> bool: ...
@overload
def PyCloudMgrWrapper_CheckCancel(self: Wrapper, uThreadId: int) -> bool: ...
@overload
def PyCloudMgrWrapper_OnBackgroundUploadComplete(self: Wrapper, hr: int) -> None: ...
@overload
def PyCloudMgrWrapper_OnBackgroundUploadComplete(self: Wrapper, hr: int, uThreadId: int) -> None: ...
def PyCloudMgrWrapper_CheckRetry(self: Wrapper, uThreadId: int, lpszPathName: SwigPyObject) -> bool: ...
def PyCloudMgrWrapper_SetRetry(self: Wrapper, bRetry: bool) -> None: ...
def PyCloudMgrWrapper_swigregister(cls: type) -> None: ...
def PyCloudMgrWrapper_swiginit(self: object, ptr: SwigPyObject) -> None: ...
