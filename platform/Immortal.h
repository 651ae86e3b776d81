// Process-wide state that is never destroyed, so that calls made while the
// process exits (from other objects' destructors or exit handlers) still find
// it intact.
#pragma once

#include <new>
#include <utility>

namespace platform {

template <typename T>
class Immortal {
 public:
  template <typename... Args>
  explicit Immortal(Args &&...args) {
    ::new (static_cast<void *>(m_storage)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal &) = delete;
  Immortal &operator=(const Immortal &) = delete;

  T &get() { return *std::launder(reinterpret_cast<T *>(m_storage)); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace platform
