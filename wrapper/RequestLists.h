// Building the library's request lists from Python values. The lists are
// created by the instance that later receives the request.
#pragma once

#include <Python.h>

#include <utility>

#include "cloudlib/ICloudMgr.h"
#include "wrapper/LibraryObject.h"
#include "wrapper/PyArgs.h"

// A metadata pair: a key list and a value list of equal length, created by
// the instance that receives the request.
struct MetaPair {
  explicit MetaPair(ICloudMgr *inst) : keys(inst), values(inst) {}
  MetaPair(StringList keyList, StringList valueList)
      : keys(std::move(keyList)), values(std::move(valueList)) {}
  StringList keys;
  StringList values;
};

// Appends one entry to both lists of a pair (either text may be null).
void AddMetaEntry(const MetaPair &pair, const wchar_t *key,
                  const wchar_t *value);

// Walks a dict in its own order and calls fn(keyText, valueText) once per
// entry; a text is null where the key or the value is not a str. The texts
// are scratch texts (PyArgs::ScratchText), valid until fn returns: fn hands
// them to library calls that copy them, and runs no Python code. A non-dict
// has no entries. GIL held.
template <typename Fn>
void ForEachDictTextPair(PyArgs &args, PyObject *dict, Fn &&fn) {
  ForEachDictEntry(dict, [&](PyObject *key, PyObject *value) {
    const wchar_t *keyText = args.ScratchText(key, 0);
    const wchar_t *valueText = args.ScratchText(value, 1);
    fn(keyText, valueText);
  });
}

// Appends every entry of a dict to the pair, in the dict's order: one key and
// one value per entry, a null where a text is missing, so the lists stay
// parallel. A non-dict adds nothing. GIL held.
void FillStringListsFromDict(PyArgs &args, PyObject *dict,
                             const MetaPair &pair);

// Appends one named list to a pair of list sets: a key list named `name` to
// `namedKeyLists` and its unnamed value list to `valueLists`, both filled
// from the dict. GIL held.
void AddNamedList(ICloudMgr *inst, PyArgs &args, const wchar_t *name,
                  PyObject *dict, StringListSet &namedKeyLists,
                  StringListSet &valueLists);

// Adds one item to the list. The metadata pair and the list sets given pass
// to the item list when it takes the item; otherwise they stay with their
// owners, which give them back.
HRESULT AddListItem(const ItemList &list, const wchar_t *cloudPath,
                    const wchar_t *localPath, const wchar_t *mediaType,
                    MetaPair *meta = nullptr,
                    StringListSet *namedKeyLists = nullptr,
                    StringListSet *valueLists = nullptr);

// Adds the one item that describes a folder: no local path, the folder's
// metadata pair and, where the request has them, the named list sets.
inline void AddFolderItem(const ItemList &list, const wchar_t *cloudPath,
                          const wchar_t *mediaType, MetaPair &meta,
                          StringListSet *namedKeyLists = nullptr,
                          StringListSet *valueLists = nullptr) {
  AddListItem(list, cloudPath, nullptr, mediaType, &meta, namedKeyLists,
              valueLists);
}

// Adds a file item: cloud path, local path and media type, no metadata.
inline void AddFileItem(const ItemList &list, const wchar_t *cloudPath,
                        const wchar_t *localPath,
                        const wchar_t *mediaType = nullptr) {
  AddListItem(list, cloudPath, localPath, mediaType);
}

// Creates the folder that the list's one item describes, with the server
// error preset to -1, and releases the list right after the call.
HRESULT CreateFolderFromList(ICloudMgr *inst, ItemList &list, int *serverError);
