/*
 * Keeps one process-wide set of object addresses, which RecordLive fills and CheckSelf searches;
 * pointers are only compared, never dereferenced, so a stale one can be tested.
 */
#include "binding/LiveObjects.h"

#include <Python.h>

#include <unordered_set>

namespace pcm {
namespace {

// Guarded by the GIL: only the generated wrappers touch it.
std::unordered_set<const void *> &LiveSet() {
  static std::unordered_set<const void *> live;
  return live;
}

// `detail` follows the closing quote directly, so it must be empty or start with a space.
void SetSelfError(PyObject *type, const char *function, const char *detail) {
  PyErr_Format(type,
               "in method '%s', argument 1 of type 'PyCloudMgrWrapper *'%s",
               function, detail);
}

}  // namespace

void RecordLive(const void *object) {
  if (object != nullptr) LiveSet().insert(object);
}

bool CheckSelf(const void *object, const char *function, bool isDestructor) {
  if (object == nullptr) {
    if (isDestructor) return true;
    SetSelfError(PyExc_TypeError, function, "");
    return false;
  }
  auto &live = LiveSet();
  auto found = live.find(object);
  if (found == live.end()) {
    SetSelfError(PyExc_ValueError, function,
                 " refers to an object that was already deleted");
    return false;
  }
  // After this, a second destructor call with the same address gets the ValueError above, unless
  // RecordLive has added that address again.
  if (isDestructor) live.erase(found);
  return true;
}

}  // namespace pcm
