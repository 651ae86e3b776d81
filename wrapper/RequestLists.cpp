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
  ForEachDictEntry(dict, [&](PyObject *key, PyObject *value) {
    const wchar_t *keyText = args.Text(key);
    const wchar_t *valueText = args.Text(value);
    if (keys != nullptr) keys->Add(keyText);
    if (values != nullptr) values->Add(valueText);
  });
}
