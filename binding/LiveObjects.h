// Which PyCloudMgrWrapper objects are alive, and which pointer object owns
// each, so that a pointer object whose object was deleted is refused instead
// of being used. Called by the generated wrappers with the GIL held.
#pragma once

#include <cstring>

namespace pcm {

// Records a new object together with the pointer object returned for it.
void RecordLive(const void *object, const void *pointerObject);

// Checks the `self` of a wrapper call. A null object is refused (TypeError),
// except by the destructor; an object that is not alive, or that another
// pointer object owns, is refused (ValueError). The destructor's check also
// forgets the object. Returns false with a Python error set when refused.
bool CheckSelf(const void *pointerObject, const void *object,
               const char *function, bool isDestructor);

constexpr bool IsDestructor(const char *function) {
  const char *expected = "delete_PyCloudMgrWrapper";
  for (; *function != '\0' && *function == *expected; ++function, ++expected) {
  }
  return *function == '\0' && *expected == '\0';
}

}  // namespace pcm
