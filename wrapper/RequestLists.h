// Building the library's request lists from Python values. The lists are
// created by the instance that later receives the request.
#pragma once

#include <Python.h>

#include <utility>

#include "cloudlib/ICloudMgr.h"
#include "wrapper/PyArgs.h"

// A metadata pair: a key list and a value list of equal length.
struct MetaPair {
  ICloudStringList *keys = nullptr;
  ICloudStringList *values = nullptr;
};

// Creates an empty metadata pair on the instance.
MetaPair CreateMetaPair(ICloudMgr *inst);

// Appends one entry to both lists of a pair (either text may be null).
void AddMetaEntry(const MetaPair &pair, const wchar_t *key,
                  const wchar_t *value);

// Walks a dict in its own order and calls fn(keyText, valueText) once per
// entry; a text is null where the key or the value is not a str. A non-dict
// has no entries. GIL held.
template <typename Fn>
void ForEachDictTextPair(PyArgs &args, PyObject *dict, Fn &&fn) {
  ForEachDictEntry(dict, [&](PyObject *key, PyObject *value) {
    const wchar_t *keyText = args.Text(key);
    const wchar_t *valueText = args.Text(value);
    fn(keyText, valueText);
  });
}

// Appends every entry of a dict to the pair, in the dict's order: one key and
// one value per entry, a null where a text is missing, so the lists stay
// parallel. A non-dict adds nothing. GIL held.
void FillStringListsFromDict(PyArgs &args, PyObject *dict,
                             ICloudStringList *keys, ICloudStringList *values);

// Appends one named list to a pair of list sets: a key list named `name` to
// `namedKeyLists` and its unnamed value list to `valueLists`, both filled
// from the dict. GIL held.
void AddNamedList(ICloudMgr *inst, PyArgs &args, const wchar_t *name,
                  PyObject *dict, ICloudStringListSet *namedKeyLists,
                  ICloudStringListSet *valueLists);

// Adds the one item that describes a folder: no local path, the folder's
// metadata pair and, where the request has them, the named list sets.
void AddFolderItem(ICloudItemList *list, const wchar_t *cloudPath,
                   const wchar_t *mediaType, const MetaPair &meta,
                   ICloudStringListSet *namedKeyLists = nullptr,
                   ICloudStringListSet *valueLists = nullptr);

// Adds a file item: cloud path, local path and media type, no metadata.
void AddFileItem(ICloudItemList *list, const wchar_t *cloudPath,
                 const wchar_t *localPath, const wchar_t *mediaType = nullptr);

// An item list for one library call. Release() gives it back to the instance
// that created it right after that call; the destructor does so on every
// other path.
class ItemList {
 public:
  explicit ItemList(ICloudMgr *inst)
      : m_inst(inst),
        m_list(inst != nullptr ? inst->CreateItemList() : nullptr) {}
  ~ItemList() { Release(); }
  ItemList(const ItemList &) = delete;
  ItemList &operator=(const ItemList &) = delete;

  ICloudItemList *get() const { return m_list; }
  ICloudItemList *operator->() const { return m_list; }
  void Release() {
    if (m_list != nullptr)
      m_inst->ReleaseItemList(std::exchange(m_list, nullptr));
  }

 private:
  ICloudMgr *m_inst;
  ICloudItemList *m_list;
};

// Creates the folder that the list's one item describes, with the server
// error preset to -1, and releases the list right after the call.
HRESULT CreateFolderFromList(ICloudMgr *inst, ItemList &list, int *serverError);
