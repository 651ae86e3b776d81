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

// Appends every entry of a dict to the pair, in the dict's order: one key and
// one value per entry, a null where a text is missing, so the lists stay
// parallel. A non-dict adds nothing. GIL held.
void FillStringListsFromDict(PyArgs &args, PyObject *dict,
                             ICloudStringList *keys, ICloudStringList *values);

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
