#include "wrapper/RequestLists.h"

MetaPair CreateMetaPair(ICloudMgr *inst) {
  MetaPair pair;
  pair.keys = inst->CreateStringList();
  pair.values = inst->CreateStringList();
  return pair;
}

void AddMetaEntry(const MetaPair &pair, const wchar_t *key,
                  const wchar_t *value) {
  if (pair.keys != nullptr) pair.keys->Add(key);
  if (pair.values != nullptr) pair.values->Add(value);
}

void FillStringListsFromDict(PyArgs &args, PyObject *dict,
                             ICloudStringList *keys, ICloudStringList *values) {
  ForEachDictTextPair(args, dict,
                      [&](const wchar_t *keyText, const wchar_t *valueText) {
                        if (keys != nullptr) keys->Add(keyText);
                        if (values != nullptr) values->Add(valueText);
                      });
}

void AddNamedList(ICloudMgr *inst, PyArgs &args, const wchar_t *name,
                  PyObject *dict, ICloudStringListSet *namedKeyLists,
                  ICloudStringListSet *valueLists) {
  const MetaPair pair = CreateMetaPair(inst);
  if (pair.keys != nullptr) pair.keys->SetName(name);
  FillStringListsFromDict(args, dict, pair.keys, pair.values);
  if (namedKeyLists != nullptr) namedKeyLists->Add(pair.keys);
  if (valueLists != nullptr) valueLists->Add(pair.values);
}

void AddFolderItem(ICloudItemList *list, const wchar_t *cloudPath,
                   const wchar_t *mediaType, const MetaPair &meta,
                   ICloudStringListSet *namedKeyLists,
                   ICloudStringListSet *valueLists) {
  if (list == nullptr) return;
  list->AddItem(cloudPath, nullptr, mediaType, meta.keys, meta.values,
                namedKeyLists, valueLists);
}

void AddFileItem(ICloudItemList *list, const wchar_t *cloudPath,
                 const wchar_t *localPath, const wchar_t *mediaType) {
  if (list == nullptr) return;
  list->AddItem(cloudPath, localPath, mediaType, nullptr, nullptr, nullptr,
                nullptr);
}

HRESULT CreateFolderFromList(ICloudMgr *inst, ItemList &list,
                             int *serverError) {
  if (serverError != nullptr) *serverError = -1;
  const HRESULT hr = inst->CreateFolder(list.get(), serverError);
  list.Release();
  return hr;
}
