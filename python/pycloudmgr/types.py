"""The shapes of the module's dict arguments and results, as the stubs of
PyCloudMgrWrapper and _PyCloudMgrWrapper name them: TypedDicts for the dicts
a function reads (a key missing from one reads as a null text, or 0) and
aliases for the tuples it returns. Importable at run time, for annotations
and for building the dicts:

    from pycloudmgr.types import InitInfo
    info: InitInfo = {"ProductName": "App", ...}
"""

from typing import Dict, Tuple, TypedDict, Union

__all__ = [
    "AccessTokenParams",
    "ChangeEntry",
    "ChangePage",
    "ChangeQuery",
    "ContentTokenParams",
    "EmailResult",
    "ExpiryResult",
    "FileDownloadEntry",
    "FileInfo",
    "FileInfoResult",
    "InitInfo",
    "MediaThumbDownload",
    "MediaUpload",
    "Metadata",
    "PageCount",
    "PresetDownloadEntry",
    "PresetFolder",
    "SettingDownload",
    "SettingUploadCloud",
    "SettingUploadLocal",
    "SignInResult",
    "StorageInfo",
    "StorageResult",
    "ThumbDownload",
    "TransferStart",
    "UrlInfo",
    "UrlResult",
]


class _InitInfoNeeded(TypedDict):
    ProductName: str
    Version: str
    VersionType: str
    BuildNumber: str
    SR: str
    Locale: str


class InitInfo(_InitInfoNeeded, total=False):
    """InitMgr: product and build information; SetInitInfo runs only when
    every key but "UUID" is given."""

    UUID: str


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


class _MediaUploadNeeded(TypedDict):
    mediafoldercloudpath: str
    type: str
    UUID: str
    productname: str
    mediafilecloudpath: str
    mediafilelocalpath: str


class MediaUpload(_MediaUploadNeeded, total=False):
    """UploadMedia pParamsForCloud. The "thumb..." keys count only when
    "type" is "Video"; without "mediafoldercloudpath" nothing is done."""

    thumbfoldercloudpath: str
    thumbfilecloudpath: str
    thumbfilelocalpath: str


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
Metadata = Dict[str, str]
# DownloadPreset: (name, source path, local destination, size in bytes).
PresetDownloadEntry = Tuple[str, str, str, int]
# DownloadProject and DownloadMedia: (local destination, cloud source path).
FileDownloadEntry = Tuple[str, str]

# --- results ---------------------------------------------------------------

# A transfer start: (code, thread id); the thread id is 0 when nothing started.
TransferStart = Tuple[int, int]
# MGRAuthorization: (code, server error code; -1 when no call was made).
SignInResult = Tuple[int, int]
# GetTotalPageNum, GetTotalPageNumHX: (code, pages).
PageCount = Tuple[int, int]
# One change: (C, A, metadata, B, cloud path, size). Storage feed: C the
# revision, A 1 created / 2 updated / 3 deleted, B 1 for a folder. Content
# service: C the publication time, A 1 first published / 2 again, B 1.
ChangeEntry = Tuple[int, int, Dict[str, str], int, str, int]
# GetChangesByPageIdx: (code, {basenum + position: entry}).
ChangePage = Tuple[int, Dict[int, ChangeEntry]]
# GetAccountInfoEmail: (code, e-mail); (1, {}) without a library instance.
EmailResult = Tuple[int, Union[str, Dict[str, str]]]
# CheckCloudServiceExpired: (code, 1 when expired else 0).
ExpiryResult = Tuple[int, int]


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

UrlResult = Tuple[int, UrlInfo]
StorageResult = Tuple[int, StorageInfo]
FileInfoResult = Tuple[int, FileInfo]
