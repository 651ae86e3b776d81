#include "tests/fakelib/FakeThread.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace fakecloud {
namespace {

// Room for the sink calls, which run interpreter code on this thread. The
// pages are reserved, not committed.
constexpr std::size_t kStackSize = std::size_t{8} << 20;

std::size_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

void *Trampoline(void *arg) {
  std::unique_ptr<std::function<void()>> body(
      static_cast<std::function<void()> *>(arg));
  try {
    (*body)();
  } catch (abi::__forced_unwind &) {
    throw;  // pthread_exit or cancellation: the unwinding must go on
  } catch (...) {
  }
  return nullptr;
}

// Destroys a pthread attribute object on scope exit.
struct AttrGuard {
  pthread_attr_t *attr;
  ~AttrGuard() { pthread_attr_destroy(attr); }
};

}  // namespace

void FakeThread::Unmap::operator()(void *base) const {
  if (base != nullptr) munmap(base, length);
}

FakeThread::FakeThread(std::function<void()> body) {
  const std::size_t guard = PageSize();
  const std::size_t length = kStackSize + guard;
  void *base =
      mmap(nullptr, length, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "thread stack");
  }
  Stack stack(base, Unmap{length});
  // The lowest page stays inaccessible, so an overflow faults at once.
  if (mprotect(base, guard, PROT_NONE) != 0) {
    throw std::system_error(errno, std::generic_category(), "stack guard");
  }

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "attr");
  AttrGuard attr_guard{&attr};
  rc = pthread_attr_setstack(&attr, static_cast<char *>(base) + guard,
                             kStackSize);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "stack");

  auto task = std::make_unique<std::function<void()>>(std::move(body));
  rc = pthread_create(&handle_, &attr, Trampoline, task.get());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  static_cast<void>(task.release());  // the thread owns it now
  started_ = true;
  stack_ = std::move(stack);
}

FakeThread::FakeThread(FakeThread &&other) noexcept
    : handle_(other.handle_),
      started_(std::exchange(other.started_, false)),
      stack_(std::move(other.stack_)) {}

FakeThread &FakeThread::operator=(FakeThread &&other) noexcept {
  if (this != &other) {
    if (started_) std::terminate();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
    stack_ = std::move(other.stack_);
  }
  return *this;
}

FakeThread::~FakeThread() {
  if (started_) std::terminate();
}

void FakeThread::join() {
  if (!started_) {
    throw std::system_error(EINVAL, std::generic_category(), "not joinable");
  }
  if (IsCallingThread(handle_)) {
    throw std::system_error(EDEADLK, std::generic_category(), "self join");
  }
  const int rc = pthread_join(handle_, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "join");
  started_ = false;
  stack_.reset();  // the thread has ended: nothing runs on it any more
}

}  // namespace fakecloud
