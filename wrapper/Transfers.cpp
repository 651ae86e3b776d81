// Uploads and downloads of presets, thumbnails, settings, projects and media.
//
// Each operation reads the caller's Python values with the GIL held, builds
// its request lists on the instance that receives the request, and starts
// one background transfer whose thread id it registers with the caller's
// nMid. Python results are built only after every GIL release has ended.
//
// Each operation reads the instance and the progress proxy it uses once,
// with the GIL held (Uninitialize clears them with the GIL held), and uses
// those copies while the GIL is let go.
#include <cstdint>
#include <cwchar>

#include "callback/GilReleaseScope.h"
#include "callback/PyRef.h"
#include "diagnostics/DbgLog.h"
#include "wrapper/LogText.h"
#include "wrapper/PyArgs.h"
#include "wrapper/PyCloudMgrWrapper.h"
#include "wrapper/RequestLists.h"

namespace {

// UploadMedia gives this to the thumbnail's folder and file alike, whatever "type" the caller
// passed for the main media.
constexpr wchar_t kMediaTypePhoto[] = L"Photo";
// UploadMedia compares the caller's "type" with this text exactly, so its spelling and case decide
// whether a thumbnail is sent along.
constexpr wchar_t kMediaTypeVideo[] = L"Video";

// Builds the (code, thread id) tuple; Py_BuildValue ignores the comma in the format. The id goes
// through the same cast to int as in the BGUD_Done event, so Python sees equal numbers in both
// places: an id of 0xFFFFFFFF shows as -1 in each. Needs the GIL.
PyObject *TransferResult(int code, UINT threadId) {
  return Py_BuildValue("(i,i)", code, static_cast<int>(threadId));
}

// The answer when a required argument or the instance is missing, or a counted list is empty. It
// sets no Python error, so the caller gets an ordinary tuple with thread id 0.
PyObject *NotStarted() { return TransferResult(E_CLOUNDMGR_UNKNOWN, 0); }

// A failure line that shows the HRESULT and the mapped code.
auto HrCodeLine(const wchar_t *format) {
  // The lambda keeps only the pointer, so the format has to outlive the transfer start; the
  // callers pass string literals. The format must take the HRESULT first (%x) and the mapped code
  // second (%d).
  return [format](HRESULT hr, int code) {
    DbgLogW(format, static_cast<unsigned>(hr), code);
  };
}

}  // namespace

// Runs the start call and gives back the mapped code, with the thread id in tid. Both callers let
// the GIL go first: another transfer's callback may need the GIL while this call is still running,
// and nothing in here touches a Python object.
int PyCloudMgrWrapper::StartTransfer(const TransferStart &start,
                                     ItemList &items, UINT &tid) {
  // Held from just before the call until the thread id is registered, so
  // that a completion arriving in between finds its nMid.
  TransferStartScope scope(*this);
  // The method is a pointer to a member of ICloudMgr, so one function serves every upload and
  // download variant that takes an item list, a proxy and an id to fill.
  const HRESULT hr =
      (start.inst->*start.method)(items.get(), start.proxy, &tid);
  // The request list is given back as soon as the call returns, on success and on failure, so the
  // caller's ItemList must not be used for a second start.
  items.Release();
  const int code = MapHResultToCloudCode(hr);
  if (FAILED(hr)) {
    // Runs before this function returns, so a logger may refer to texts that the calling operation
    // still owns.
    start.logFailure(hr, code);
  } else {
    // Only a started transfer is registered. This has to happen while the scope above is open:
    // LookupMid stops waiting once the earlier starts have ended, and would then answer 0 for an
    // id that was not yet in the map.
    RegisterThread(tid, start.nMid);
  }
  return code;
}

// The common tail of the operations that still hold the GIL once their item list is filled: let
// the GIL go, start, take it back, build the result. An operation that has already released the
// GIL calls StartTransfer directly instead.
PyObject *PyCloudMgrWrapper::FinishTransfer(const TransferStart &start,
                                            ItemList &items,
                                            const char *endLine) {
  UINT tid = 0;
  int code = 0;
  {
    // The inner block ends the release before the tuple is built, because Py_BuildValue needs the
    // GIL. The code and id are declared outside the block so that they survive it.
    GilReleaseScope gil;
    code = StartTransfer(start, items, tid);
  }
  // If the tuple cannot be made this is null with the Python error set, and it is passed on as it
  // is after the closing log line.
  PyObject *result = TransferResult(code, tid);
  DbgLogA(endLine);
  return result;
}

namespace {

// One preset download entry: a tuple (text, source, destination, size), read
// as PyArg_ParseTuple reads it with "uuuL": element by element, stopping at
// the first that does not convert, so the ones after it stay null or 0. Any
// other shape reads as nulls and a size of 0.
struct PresetEntry {
  // The texts are borrowed from the PyArgs that read them, so an entry must not be used after that
  // object is gone.
  const wchar_t *src = nullptr;
  const wchar_t *dst = nullptr;
  // Stays 0 unless all three texts before it converted.
  std::int64_t size = 0;
};

// Example: ("a", "src", 5, 10) gives src "src", a null dst and size 0, because reading stops at
// the 5 and the 10 is never looked at. A tuple of three elements gives nulls and 0 straight away.
PresetEntry ReadPresetEntry(PyArgs &args, PyObject *entry) {
  PresetEntry result;
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 4) return result;
  // The first text is checked but not kept: if it does not convert, the source and destination are
  // not read either.
  if (args.Text(PyTuple_GET_ITEM(entry, 0)) == nullptr) return result;
  result.src = args.Text(PyTuple_GET_ITEM(entry, 1));
  if (result.src == nullptr) return result;
  result.dst = args.Text(PyTuple_GET_ITEM(entry, 2));
  if (result.dst == nullptr) return result;
  // The one element whose reading may run Python code, which is why DownloadPreset holds its own
  // reference to the entry meanwhile.
  result.size = PyArgs::Int64(PyTuple_GET_ITEM(entry, 3));
  return result;
}

// Fills a download item list from a list of tuples (local path, cloud path);
// an entry without both texts adds nothing. GIL held.
void AddDownloadPairs(PyArgs &args, PyObject *list, const ItemList &items,
                      const wchar_t *logFormat) {
  // The size is taken once, before the loop. No sizes are read from these entries, only texts.
  const Py_ssize_t count = PyArgs::ListSize(list);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *entry = PyArgs::ListItem(list, i);
    if (entry == nullptr) continue;
    const wchar_t *local = args.Text(PyArgs::TupleItem(entry, 0));
    const wchar_t *cloud = args.Text(PyArgs::TupleItem(entry, 1));
    // Skips this entry alone; the ones after it are still added. If every entry is skipped the
    // list stays empty, and the callers start the transfer with it all the same.
    if (local == nullptr || cloud == nullptr) continue;
    // The tuple has the local path first, while the log line and the item take the cloud path
    // first. ("C:\a", "x/a") therefore becomes the item x/a, C:\a.
    DbgLogW(logFormat, cloud, local);
    AddFileItem(items, cloud, local);
  }
}

// The media folders' metadata: "UUID", then "name" from "productname".
MetaPair MediaFolderMeta(ICloudMgr *inst, PyArgs &args, PyObject *params) {
  // The pair is made on the instance that will receive the folder request, and is returned by
  // value so that the caller owns both lists until an item takes them.
  MetaPair pair(inst);
  // A missing text is still appended, as null, so the pair has two keys and two values whatever
  // the dict holds.
  AddMetaEntry(pair, L"UUID", args.Text(params, "UUID"));
  AddMetaEntry(pair, L"name", args.Text(params, "productname"));
  return pair;
}

}  // namespace

// Works in two stages: the folder is created with a call that is waited for, and only if that
// succeeds does one background transfer upload the files. The returned thread id is therefore 0
// when the folder step fails.
PyObject *PyCloudMgrWrapper::UploadPreset(int nMid, PyObject *pParamsMisc,
                                          PyObject *pParamsKVMetaPair,
                                          PyObject *pParamKVMetaPairHX,
                                          PyObject *pParamsFilePair,
                                          PyObject *pParamsCloudThumbToHXPair) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::UploadPreset() enter\n");
  // The numbers are the argument positions reported to Python. A failed check returns null, which
  // Python treats as a raised exception, unlike the ordinary tuple from NotStarted.
  if (!PyArgs::DictOrNone(pParamsMisc, "UploadPreset", 3, "pParamsMisc") ||
      !PyArgs::DictOrNone(pParamsKVMetaPair, "UploadPreset", 4,
                          "pParamsKVMetaPair") ||
      !PyArgs::DictOrNone(pParamKVMetaPairHX, "UploadPreset", 5,
                          "pParamKVMetaPairHX") ||
      !PyArgs::DictOrNone(pParamsFilePair, "UploadPreset", 6,
                          "pParamsFilePair") ||
      !PyArgs::DictOrNone(pParamsCloudThumbToHXPair, "UploadPreset", 7,
                          "pParamsCloudThumbToHXPair")) {
    return nullptr;
  }
  // pParamsCloudThumbToHXPair is not part of this test, so a null there does not end the call
  // here.
  if (pParamsMisc == nullptr || pParamsKVMetaPair == nullptr ||
      pParamKVMetaPairHX == nullptr || pParamsFilePair == nullptr ||
      inst == nullptr) {
    return NotStarted();
  }
  PyArgs args;
  const wchar_t *cloudPath = args.Text(pParamsMisc, "cloudpath");
  DbgLogW(L" cloudpath (%s)", LogText(cloudPath));

  MetaPair meta(inst);
  FillStringListsFromDict(args, pParamsKVMetaPair, meta);
  // Appended after the dict's own entries: a dict of two entries gives three keys and three
  // values, with TYPE last. A TYPE key in the dict is not looked for.
  AddMetaEntry(meta, L"TYPE", L"Preset");

  // The two sets are filled in step, so a named key list and its value list have the same
  // position: "hx" first, "thumbnailList" second. Adding to one set alone would pair names with
  // the wrong values.
  StringListSet namedKeyLists(inst);
  StringListSet valueLists(inst);
  AddNamedList(inst, args, L"hx", pParamKVMetaPairHX, namedKeyLists,
               valueLists);
  AddNamedList(inst, args, L"thumbnailList", pParamsCloudThumbToHXPair,
               namedKeyLists, valueLists);

  int serverError = -1;
  HRESULT hr = S_OK;
  int code = 0;
  {
    // Only library lists and texts already read are used in this block. The folder list is also
    // destroyed here, before the GIL is taken back.
    GilReleaseScope gil;
    ItemList folder(inst);
    // When the item takes them, the metadata pair and both list sets pass to it, so they must not
    // be filled or reused after this.
    AddFolderItem(folder, cloudPath, kMediaTypeTemplate, meta, &namedKeyLists,
                  &valueLists);
    hr = CreateFolderFromList(inst, folder, &serverError);
    code = MapHResultToCloudCode(hr);
  }
  if (FAILED(hr)) {
    DbgLogW(
        L" Upload Preset :: Create Folder Failed, hr(0x%x) = (%d) / server "
        L"err(%d)",
        static_cast<unsigned>(hr), code, serverError);
    DbgLogA("PyCloudMgrWrapper::UploadPreset() end\n");
    return TransferResult(code, 0);
  }
  DbgLogW(L" Upload Preset :: Create Folder Success, preparing upload !! ");

  ItemList files(inst);
  // Here the dict maps cloud path to local path, the reverse of the dict in UploadProject. The
  // texts last only for the one call of the lambda, which is enough because the library copies
  // them. An entry with a missing text is added with a null path, hence LogText in the log line.
  ForEachDictTextPair(args, pParamsFilePair,
                      [&](const wchar_t *cloud, const wchar_t *local) {
                        DbgLogW(L" File Cloud (%s) => Local : (%s)",
                                LogText(cloud), LogText(local));
                        AddFileItem(files, cloud, local, kMediaTypeTemplate);
                      });
  // The braces fill a TransferStart in order: instance, proxy, library method, nMid, failure
  // logger. The instance must be the one that created the item list.
  return FinishTransfer(
      {inst, proxy, &ICloudMgr::UploadFolderFile, nMid,
       HrCodeLine(L" Upload Preset :: UploadFolderFile Failed, hr(0x%x) = "
                  L"(%d)")},
      files, "PyCloudMgrWrapper::UploadPreset() end\n");
}

// Uses the media instance for the list and the start alike. The bHX flag changes only which
// library method is started; the items carry a size in both cases.
PyObject *PyCloudMgrWrapper::DownloadPreset(int nMid, PyObject *pPyoParameter,
                                            bool bHX) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.InstMedia();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::DownloadPreset() enter\n");
  if (pPyoParameter == nullptr || inst == nullptr) return NotStarted();
  const int count = static_cast<int>(PyArgs::ListSize(pPyoParameter));
  // An empty list ends here, so the library is not asked to start a transfer without items.
  if (count <= 0) return NotStarted();

  PyArgs args;
  ItemList items(inst);
  for (int i = 0; i < count; ++i) {
    // Held: reading a size may run Python code that changes the list.
    const PyRef entry = PyRef::Borrow(PyArgs::ListItem(pPyoParameter, i));
    if (!entry) continue;
    // An entry of the wrong shape is not skipped: it is added with null paths and size 0, so each
    // entry that is not null gives one item.
    const PresetEntry file = ReadPresetEntry(args, entry.get());
    // Calling through the list needs a real object, so a list that was not created takes no items.
    if (items.get() != nullptr) {
      items->AddSizedItem(file.src, file.dst, file.size);
    }
  }
  return FinishTransfer(
      {inst, proxy,
       bHX ? &ICloudMgr::DownloadFilesHX : &ICloudMgr::DownloadFiles, nMid,
       HrCodeLine(L" Download Src Presets Failed - hr(0x%x) - ret(%d)")},
      items, "PyCloudMgrWrapper::DownloadPreset() end\n");
}

// Each entry describes a before and an after picture and gives two items, so three entries make
// six. Missing paths are passed on as null and do not drop the item.
PyObject *PyCloudMgrWrapper::DownloadThumbs(int nMid, PyObject *pPyoParameter,
                                            bool bHX) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::DownloadThumbs() enter\n");
  if (pPyoParameter == nullptr || inst == nullptr) return NotStarted();
  const int count = static_cast<int>(PyArgs::ListSize(pPyoParameter));
  if (count <= 0) return NotStarted();

  PyArgs args;
  ItemList items(inst);
  for (int i = 0; i < count; ++i) {
    // Held: reading a size may run Python code that changes the list.
    const PyRef held = PyRef::Borrow(PyArgs::ListItem(pPyoParameter, i));
    PyObject *entry = held.get();
    if (entry == nullptr) continue;
    // Both sizes are read before the texts, so any Python code that a size read runs has finished
    // by the time the four text pointers are taken. A missing size counts as 0.
    const std::int64_t beforeSize = PyArgs::Int64(entry, "BeforeSize", 0);
    const std::int64_t afterSize = PyArgs::Int64(entry, "AfterSize", 0);
    const wchar_t *beforeSrc = args.Text(entry, "ThumbBDLSrcPath");
    const wchar_t *beforeDst = args.Text(entry, "ThumbBDLToPath");
    const wchar_t *afterSrc = args.Text(entry, "ThumbADLSrcPath");
    const wchar_t *afterDst = args.Text(entry, "ThumbADLToPath");
    if (items.get() == nullptr) continue;
    // Only the HX method is given the sizes; for the plain download they are read but not passed
    // on. This choice has to match the method chosen below.
    if (bHX) {
      items->AddSizedItem(beforeSrc, beforeDst, beforeSize);
      items->AddSizedItem(afterSrc, afterDst, afterSize);
    } else {
      AddFileItem(items, beforeSrc, beforeDst);
      AddFileItem(items, afterSrc, afterDst);
    }
  }
  return FinishTransfer(
      {inst, proxy,
       bHX ? &ICloudMgr::DownloadFilesHX : &ICloudMgr::DownloadFiles, nMid,
       HrCodeLine(
           L" Download Before/After Thumb  Failed - hr(0x%x) - ret(%d)")},
      items, "PyCloudMgrWrapper::DownloadThumbs() end\n");
}

PyObject *PyCloudMgrWrapper::UploadSetting(int nMid, PyObject *pParamsForCloud,
                                           PyObject *pParamsForLocal) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::UploadSetting() enter\n");
  if (!PyArgs::DictOrNone(pParamsForCloud, "UploadSetting", 3,
                          "pParamsForCloud") ||
      !PyArgs::DictOrNone(pParamsForLocal, "UploadSetting", 4,
                          "pParamsForLocal")) {
    return nullptr;
  }
  if (pParamsForCloud == nullptr || pParamsForLocal == nullptr ||
      inst == nullptr) {
    return NotStarted();
  }
  PyArgs args;
  const wchar_t *cloudPath = args.Text(pParamsForCloud, "cloudpath");
  DbgLogW(L" cloudpath (%s)", LogText(cloudPath));
  const wchar_t *ap = args.Text(pParamsForCloud, "AP");
  const wchar_t *version = args.Text(pParamsForCloud, "Version");
  const wchar_t *templateKey = args.Text(pParamsForCloud, "templateKey");
  const wchar_t *localFile = args.Text(pParamsForLocal, "settingsrcpath");
  // Both dicts use the key "settingsrcpath": the local dict holds the file to read, the cloud dict
  // the path to store it under. The cloud one also goes into the folder's metadata.
  const wchar_t *cloudFile = args.Text(pParamsForCloud, "settingsrcpath");
  // Stays 0 if the folder cannot be created, while code then carries the folder step's result.
  UINT tid = 0;
  int code = 0;
  {
    // Every Python value has been read: the rest runs outside the GIL.
    GilReleaseScope gil;
    // Building the pair without the GIL works because its entries are literals and texts owned by
    // args, which outlives this block.
    MetaPair meta(inst);
    AddMetaEntry(meta, L"AP", ap);
    AddMetaEntry(meta, L"Version", version);
    AddMetaEntry(meta, L"type", kMediaTypeSetting);
    AddMetaEntry(meta, L"templateKey", templateKey);
    AddMetaEntry(meta, L"settingsrcpath", cloudFile);
    // The value is the text "false", since metadata values are strings.
    AddMetaEntry(meta, L"uploadCompleted", L"false");

    int serverError = -1;
    ItemList folder(inst);
    AddFolderItem(folder, cloudPath, kMediaTypeSetting, meta);
    const HRESULT hr = CreateFolderFromList(inst, folder, &serverError);
    code = MapHResultToCloudCode(hr);
    if (FAILED(hr)) {
      DbgLogW(
          L" Upload Setting :: Create Folder Failed, hr(0x%x) = (%d) / server "
          L"err(%d)",
          static_cast<unsigned>(hr), code, serverError);
    } else {
      DbgLogW(
          L" Upload Setting :: Create Folder Success, preparing upload !! ");
      ItemList files(inst);
      AddFileItem(files, cloudFile, localFile, kMediaTypeSetting);
      // Replaces the folder's code with that of the transfer. FinishTransfer would not fit here:
      // it releases the GIL itself and the GIL is already released.
      code = StartTransfer(
          {inst, proxy, &ICloudMgr::UploadFolderFile, nMid,
           HrCodeLine(L" Upload Preset :: UploadFolderFile Failed, hr(0x%x) = "
                      L"(%d)")},
          files, tid);
    }
  }
  PyObject *result = TransferResult(code, tid);
  DbgLogA("PyCloudMgrWrapper::UploadSetting() end\n");
  return result;
}

PyObject *PyCloudMgrWrapper::DownloadSetting(int nMid,
                                             PyObject *pPyoParameter) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::DownloadSetting() enter\n");
  if (!PyArgs::DictOrNone(pPyoParameter, "DownloadSetting", 3,
                          "pPyoParameter")) {
    return nullptr;
  }
  if (pPyoParameter == nullptr || inst == nullptr) {
    return NotStarted();
  }
  PyArgs args;
  const wchar_t *src = args.Text(pPyoParameter, "SettingDLSrcPath");
  const wchar_t *dst = args.Text(pPyoParameter, "SettingDLToPath");
  DbgLogW(
      L"[PyCloudMgrWrapper][DownloadProject]Download file: src:%s, "
      L"local:%s",
      LogText(src), LogText(dst));
  UINT tid = 0;
  int code = 0;
  {
    GilReleaseScope gil;
    ItemList items(inst);
    AddFileItem(items, src, dst);
    // Uses its own logger, because the failure line also shows the source path. The lambda copies
    // just the pointer; args keeps the text until the method returns, and the logger runs before
    // that.
    code = StartTransfer(
        {inst, proxy, &ICloudMgr::DownloadFiles, nMid,
         [src](HRESULT hr, int failCode) {
           DbgLogW(L" Download Src Setting (%s) Failed - hr(0x%x) - ret(%d)",
                   LogText(src), static_cast<unsigned>(hr), failCode);
         }},
        items, tid);
  }
  PyObject *result = TransferResult(code, tid);
  DbgLogA("PyCloudMgrWrapper::DownloadSetting() end\n");
  return result;
}

// Creates the project folder, then the sub-folders one by one, then starts the upload. The two
// path pointers are used while the GIL is released, so the caller has to keep their texts alive
// until the method returns.
PyObject *PyCloudMgrWrapper::UploadProject(int nMid, PyObject *pParamsForCloud,
                                           PyObject *pUploadSetting,
                                           PyObject *pLstSubFolderName,
                                           wchar_t *pwszParamsForLocal,
                                           wchar_t *pwszCloudFolderPath) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::UploadProject() enter\n");
  if (!PyArgs::DictOrNone(pParamsForCloud, "UploadProject", 3,
                          "pParamsForCloud") ||
      !PyArgs::DictOrNone(pUploadSetting, "UploadProject", 4,
                          "pUploadSetting")) {
    return nullptr;
  }
  if (pParamsForCloud == nullptr || pUploadSetting == nullptr ||
      pLstSubFolderName == nullptr || pwszParamsForLocal == nullptr ||
      pwszCloudFolderPath == nullptr || inst == nullptr) {
    return NotStarted();
  }
  PyArgs args;
  DbgLogW(L" cloudpath (%s)", pwszCloudFolderPath);
  DbgLogW(L"[UploadProject] Create Folder (%s, %s)", pwszCloudFolderPath,
          pwszParamsForLocal);

  MetaPair meta(inst);
  FillStringListsFromDict(args, pParamsForCloud, meta);
  ItemList folder(inst);
  AddFolderItem(folder, pwszCloudFolderPath, kMediaTypeProject, meta);
  int serverError = -1;
  HRESULT folderHr = S_OK;
  {
    GilReleaseScope gil;
    // The result is only kept here. It is judged after the sub-folder loop, so the sub-folders are
    // tried even when the project folder failed.
    folderHr = CreateFolderFromList(inst, folder, &serverError);
  }
  const int folderCode = MapHResultToCloudCode(folderHr);

  const Py_ssize_t subFolders = PyArgs::ListSize(pLstSubFolderName);
  for (Py_ssize_t i = 0; i < subFolders; ++i) {
    const wchar_t *subPath = args.Text(PyArgs::ListItem(pLstSubFolderName, i));
    if (subPath == nullptr) continue;
    int subServerError = -1;
    // A new pair for each sub-folder, because the item created below takes the pair over.
    MetaPair subMeta(inst);
    AddMetaEntry(subMeta, L"type", kMediaTypeProject);
    HRESULT subHr = S_OK;
    {
      // The GIL is released for each folder separately and held again between them, since the next
      // path is read from a Python list.
      GilReleaseScope gil;
      ItemList subFolder(inst);
      AddFolderItem(subFolder, subPath, kMediaTypeProject, subMeta);
      subHr = CreateFolderFromList(inst, subFolder, &subServerError);
    }
    // The first failure ends the loop but not the upload: with A, B and C where B fails, A exists,
    // C is not tried, and the files are still sent if the project folder was created. The returned
    // tuple does not show the failure.
    if (FAILED(subHr)) {
      DbgLogW(L"[UploadProject]create sub-folder fail: %s", subPath);
      break;
    }
  }

  if (FAILED(folderHr)) {
    DbgLogW(
        L" Upload Setting :: Create Folder Failed, hr(0x%x) = (%d) / server "
        L"err(%d)",
        static_cast<unsigned>(folderHr), folderCode, serverError);
    DbgLogA("PyCloudMgrWrapper::UploadProject() end\n");
    return TransferResult(folderCode, 0);
  }
  DbgLogW(L" Upload Setting :: Create Folder Success, preparing upload !! ");

  ItemList files(inst);
  // This dict maps local path to cloud path. An entry that lacks either text is left out, where
  // UploadPreset would add it with a null.
  ForEachDictTextPair(args, pUploadSetting,
                      [&](const wchar_t *local, const wchar_t *cloud) {
                        if (local == nullptr || cloud == nullptr) return;
                        AddFileItem(files, cloud, local, kMediaTypeProject);
                      });
  return FinishTransfer(
      {inst, proxy, &ICloudMgr::UploadFolderFile, nMid,
       HrCodeLine(L" Upload Project :: UploadFolderFile Failed, hr(0x%x) = "
                  L"(%d)")},
      files, "PyCloudMgrWrapper::UploadProject() end\n");
}

PyObject *PyCloudMgrWrapper::DownloadProject(int nMid,
                                             PyObject *pLstDownloadFileList) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::DownloadProject() enter\n");
  if (pLstDownloadFileList == nullptr || inst == nullptr) {
    return NotStarted();
  }
  PyArgs args;
  ItemList items(inst);
  // No count is checked beforehand, so an empty list still leads to a start call with no items,
  // unlike in DownloadPreset.
  AddDownloadPairs(args, pLstDownloadFileList, items,
                   L"[PyCloudMgrWrapper][DownloadProject]Download file: %s, "
                   L"%s");
  return FinishTransfer(
      {inst, proxy, &ICloudMgr::DownloadFiles, nMid,
       HrCodeLine(L"[PyCloudMgrWrapper][DownloadProject] Download Src "
                  L"Project Failed - hr(0x%x) - ret(%d)")},
      items, "PyCloudMgrWrapper::DownloadProject() end\n");
}

// Creates the media folder, for a video with thumbnail data also the thumbnail folder, and then
// sends the media file and the thumbnail in one background transfer. Only a failure of the media
// folder stops the upload.
PyObject *PyCloudMgrWrapper::UploadMedia(int nMid, PyObject *pParamsForCloud,
                                         PyObject *pUploadMedia,
                                         PyObject *pUploadThumb) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::UploadMedia() enter\n");
  if (!PyArgs::DictOrNone(pParamsForCloud, "UploadMedia", 3,
                          "pParamsForCloud") ||
      !PyArgs::DictOrNone(pUploadMedia, "UploadMedia", 4, "pUploadMedia") ||
      !PyArgs::DictOrNone(pUploadThumb, "UploadMedia", 5, "pUploadThumb")) {
    return nullptr;
  }
  if (pUploadMedia == nullptr || pParamsForCloud == nullptr ||
      inst == nullptr) {
    return NotStarted();
  }
  PyArgs args;
  int code = 0;
  const wchar_t *mediaFolder =
      args.Text(pParamsForCloud, "mediafoldercloudpath");
  // Without a media folder path nothing is created or started, and the result is (0, 0) because
  // code still has its initial value, not the code that NotStarted gives.
  if (mediaFolder == nullptr) {
    DbgLogA("PyCloudMgrWrapper::UploadMedia() end\n");
    return TransferResult(code, 0);
  }
  const wchar_t *type = args.Text(pParamsForCloud, "type");
  // Only the exact text "Video" asks for the thumbnail; None means none.
  const bool withThumb = type != nullptr &&
                         std::wcscmp(type, kMediaTypeVideo) == 0 &&
                         pUploadThumb != nullptr && pUploadThumb != Py_None;

  // The folders are created with the GIL held.
  HRESULT mediaHr = S_OK;
  {
    // The block gives the pair and the folder list back before the thumbnail folder gets its own.
    MetaPair meta = MediaFolderMeta(inst, args, pParamsForCloud);
    ItemList folder(inst);
    AddFolderItem(folder, mediaFolder, type, meta);
    int serverError = -1;
    mediaHr = CreateFolderFromList(inst, folder, &serverError);
    code = MapHResultToCloudCode(mediaHr);
    if (FAILED(mediaHr)) {
      DbgLogW(L"[UploadMedia]create media folder fail: %s", mediaFolder);
    }
  }
  if (FAILED(mediaHr)) {
    DbgLogA("PyCloudMgrWrapper::UploadMedia() end\n");
    return TransferResult(code, 0);
  }
  if (withThumb) {
    const wchar_t *thumbFolder =
        args.Text(pParamsForCloud, "thumbfoldercloudpath");
    // The thumbnail folder carries the same UUID and name as the media folder, but needs a pair of
    // its own because the first one went to the other item.
    MetaPair meta = MediaFolderMeta(inst, args, pParamsForCloud);
    ItemList folder(inst);
    AddFolderItem(folder, thumbFolder, kMediaTypePhoto, meta);
    int serverError = -1;
    const HRESULT hr = CreateFolderFromList(inst, folder, &serverError);
    code = MapHResultToCloudCode(hr);
    // A failure here is only logged; the files are prepared and sent as before, and the returned
    // code comes from the transfer start.
    if (FAILED(hr)) {
      DbgLogW(L"[UploadMedia]create thumb folder fail: %s",
              LogText(thumbFolder));
    }
  }

  ItemList files(inst);
  {
    // Without both paths no item takes the pair: it is given back.
    MetaPair meta(inst);
    // The metadata comes from pUploadMedia, but the file's two paths come from pParamsForCloud.
    FillStringListsFromDict(args, pUploadMedia, meta);
    const wchar_t *cloud = args.Text(pParamsForCloud, "mediafilecloudpath");
    const wchar_t *local = args.Text(pParamsForCloud, "mediafilelocalpath");
    if (cloud != nullptr && local != nullptr) {
      AddListItem(files, cloud, local, type, &meta);
    }
  }
  if (withThumb) {
    // Separate from the media file's pair, which may already belong to its item. The list can end
    // up with no items, one or two, depending on which paths are present.
    MetaPair meta(inst);
    FillStringListsFromDict(args, pUploadThumb, meta);
    const wchar_t *cloud = args.Text(pParamsForCloud, "thumbfilecloudpath");
    const wchar_t *local = args.Text(pParamsForCloud, "thumbfilelocalpath");
    if (cloud != nullptr && local != nullptr) {
      AddListItem(files, cloud, local, kMediaTypePhoto, &meta);
    }
  }
  return FinishTransfer(
      {inst, proxy, &ICloudMgr::UploadMediaFiles, nMid,
       HrCodeLine(L" Upload Media :: UploadFolderFile Failed, hr(0x%x) = "
                  L"(%d)")},
      files, "PyCloudMgrWrapper::UploadMedia() end\n");
}

PyObject *PyCloudMgrWrapper::DownloadMedia(int nMid,
                                           PyObject *pLstDownloadFileList) {
  LibraryUse lib(*this);
  // The item list below is created on this same media instance, as the start call requires.
  ICloudMgr *const inst = lib.InstMedia();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::DownloadMedia() enter\n");
  if (pLstDownloadFileList == nullptr || inst == nullptr) return NotStarted();
  PyArgs args;
  ItemList items(inst);
  AddDownloadPairs(args, pLstDownloadFileList, items,
                   L"[PyCloudMgrWrapper][DownloadMedia]Download file: %s, %s");
  return FinishTransfer(
      {inst, proxy, &ICloudMgr::DownloadFiles, nMid,
       HrCodeLine(L"[PyCloudMgrWrapper][DownloadMedia] Download Media Failed "
                  L"- hr(0x%x) - ret(%d)")},
      items, "PyCloudMgrWrapper::DownloadMedia() end\n");
}

// Handles one picture per entry, without sizes and without an HX variant, so the plain download
// method is always used.
PyObject *PyCloudMgrWrapper::DownloadMediaThumbs(int nMid,
                                                 PyObject *pPyoParameter) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  const HCLOUDPROGRESSPROXY proxy = lib.Proxy();
  DbgLogA("PyCloudMgrWrapper::DownloadMediaThumbs() enter\n");
  if (pPyoParameter == nullptr || inst == nullptr) return NotStarted();
  const int count = static_cast<int>(PyArgs::ListSize(pPyoParameter));
  if (count <= 0) return NotStarted();

  PyArgs args;
  ItemList items(inst);
  for (int i = 0; i < count; ++i) {
    // Borrowed without a reference of its own, unlike in DownloadThumbs: no size is read from the
    // entry here. A size read added to this loop would need the entry to be held.
    PyObject *entry = PyArgs::ListItem(pPyoParameter, i);
    if (entry == nullptr) continue;
    const wchar_t *src = args.Text(entry, "ThumbDLSrcPath");
    const wchar_t *dst = args.Text(entry, "ThumbDLToPath");
    // A missing path is passed on as null; the entry still gives an item.
    AddFileItem(items, src, dst);
  }
  return FinishTransfer(
      {inst, proxy, &ICloudMgr::DownloadFiles, nMid,
       HrCodeLine(
           L" Download Before/After Thumb  Failed - hr(0x%x) - ret(%d)")},
      items, "PyCloudMgrWrapper::DownloadMediaThumbs() end\n");
}
