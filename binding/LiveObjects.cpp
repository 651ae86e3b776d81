#include "binding/LiveObjects.h"

#include <Python.h>

#include <unordered_map>

namespace pcm {
namespace {

// Guarded by the GIL: only the generated wrappers touch it.
std::unordered_map<const void *, const void *> &LiveMap() {
  static std::unordered_map<const void *, const void *> live;
  return live;
}

void SetSelfError(PyObject *type, const char *function, const char *detail) {
  PyErr_Format(type,
               "in method '%s', argument 1 of type 'PyCloudMgrWrapper *'%s",
               function, detail);
}

}  // namespace

void RecordLive(const void *object, const void *pointerObject) {
  if (object != nullptr) LiveMap()[object] = pointerObject;
}

bool CheckSelf(const void *pointerObject, const void *object,
               const char *function, bool isDestructor) {
  if (object == nullptr) {
    if (isDestructor) return true;
    SetSelfError(PyExc_TypeError, function, "");
    return false;
  }
  auto &live = LiveMap();
  auto found = live.find(object);
  if (found == live.end() || found->second != pointerObject) {
    SetSelfError(PyExc_ValueError, function,
                 " refers to an object that was already deleted");
    return false;
  }
  if (isDestructor) live.erase(found);
  return true;
}

}  // namespace pcm
