// A joinable thread that runs on a stack of its own rather than on one from
// the C library's stack cache.
//
// The C library keeps the stacks that it allocates for threads in a cache
// once they are joined, and frees their thread-local blocks later, from
// whichever thread next gives a stack back (a detached thread of the
// interpreter that ends, for example), under a lock that a race detector does
// not see. On a stack given by the caller, the thread-local blocks are freed
// by the join itself, so every release of the thread's memory follows its end.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace fakecloud {

class FakeThread {
 public:
  FakeThread() = default;
  // Starts `body` on a new thread; throws std::system_error when the thread
  // or its stack cannot be had.
  explicit FakeThread(std::function<void()> body);
  FakeThread(FakeThread &&other) noexcept;
  FakeThread &operator=(FakeThread &&other) noexcept;
  FakeThread(const FakeThread &) = delete;
  FakeThread &operator=(const FakeThread &) = delete;
  // Like std::thread: a thread that was never joined ends the process.
  ~FakeThread();

  bool joinable() const { return started_; }
  void join();
  pthread_t handle() const { return handle_; }

 private:
  struct Unmap {
    std::size_t length;
    void operator()(void *base) const;
  };
  using Stack = std::unique_ptr<void, Unmap>;

  pthread_t handle_{};
  bool started_ = false;
  Stack stack_{nullptr, Unmap{0}};
};

// Whether `handle` names the calling thread.
inline bool IsCallingThread(pthread_t handle) {
  return pthread_equal(handle, pthread_self()) != 0;
}

}  // namespace fakecloud
