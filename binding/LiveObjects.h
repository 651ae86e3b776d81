// Which PyCloudMgrWrapper objects are alive, so that a pointer object whose
// object was deleted is refused instead of being used. Called by the
// generated wrappers with the GIL held.
#pragma once

namespace pcm {

// Records a new object.
void RecordLive(const void *object);

// Checks the `self` of a wrapper call. A null object is refused (TypeError),
// except by the destructor; an object that is not alive is refused
// (ValueError). The destructor's check also forgets the object. Returns false
// with a Python error set when refused.
bool CheckSelf(const void *object, const char *function, bool isDestructor);

constexpr bool IsDestructor(const char *function) {
  const char *expected = "delete_PyCloudMgrWrapper";
  for (; *function != '\0' && *function == *expected; ++function, ++expected) {
  }
  return *function == '\0' && *expected == '\0';
}

}  // namespace pcm
