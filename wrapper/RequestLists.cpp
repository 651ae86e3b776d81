/*
 * Copies Python dicts into parallel key and value lists, then passes these to list sets and
 * request items. After each passing call the list's wrapper is told the result, which settles who
 * owns the list from then on. Sets must be filled before the item that carries them is added, and
 * the item before its folder is created.
 */
#include "wrapper/RequestLists.h"

namespace {

// Hands a list over to a set; the set takes it when Add succeeds.
void AddToSet(StringListSet &set, StringList &list) {
  if (!set || !list) return;
  list.HandedOver(set->Add(list.get()));
}

}  // namespace

void AddMetaEntry(const MetaPair &pair, const wchar_t *key,
                  const wchar_t *value) {
  // Each side is checked alone: if just one list exists, it still gets its entry.
  if (pair.keys) pair.keys->Add(key);
  if (pair.values) pair.values->Add(value);
}

void FillStringListsFromDict(PyArgs &args, PyObject *dict,
                             const MetaPair &pair) {
  ForEachDictTextPair(args, dict,
                      [&](const wchar_t *keyText, const wchar_t *valueText) {
                        AddMetaEntry(pair, keyText, valueText);
                      });
}

void AddNamedList(ICloudMgr *inst, PyArgs &args, const wchar_t *name,
                  PyObject *dict, StringListSet &namedKeyLists,
                  StringListSet &valueLists) {
  MetaPair pair(inst);
  if (pair.keys) pair.keys->SetName(name);
  FillStringListsFromDict(args, dict, pair);
  AddToSet(namedKeyLists, pair.keys);
  AddToSet(valueLists, pair.values);
}

HRESULT AddListItem(const ItemList &list, const wchar_t *cloudPath,
                    const wchar_t *localPath, const wchar_t *mediaType,
                    MetaPair *meta, StringListSet *namedKeyLists,
                    StringListSet *valueLists) {
  // Nothing has been handed over yet, so the metadata pair and sets stay with the caller.
  if (!list) return E_POINTER;
  const HRESULT hr =
      list->AddItem(cloudPath, localPath, mediaType,
                    meta != nullptr ? meta->keys.get() : nullptr,
                    meta != nullptr ? meta->values.get() : nullptr,
                    namedKeyLists != nullptr ? namedKeyLists->get() : nullptr,
                    valueLists != nullptr ? valueLists->get() : nullptr);
  // AddItem's single result decides ownership for the pair and both sets together.
  if (meta != nullptr) {
    meta->keys.HandedOver(hr);
    meta->values.HandedOver(hr);
  }
  if (namedKeyLists != nullptr) namedKeyLists->HandedOver(hr);
  if (valueLists != nullptr) valueLists->HandedOver(hr);
  return hr;
}

HRESULT CreateFolderFromList(ICloudMgr *inst, ItemList &list,
                             int *serverError) {
  // A call that fails without writing an error code leaves -1 here, not the caller's old value.
  if (serverError != nullptr) *serverError = -1;
  const HRESULT hr = inst->CreateFolder(list.get(), serverError);
  // Runs whatever hr is, so another attempt needs a newly built list.
  list.Release();
  return hr;
}
