#include "RegularFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "SysCalls.h"

namespace platform {

int OpenRegularFile(int dirFd, const char *path, int flags, mode_t mode,
                    struct stat &st) {
  const int fd = Sys().openat(dirFd, path,
                              flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  int status = Sys().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (status == 0) {
    const int now = Sys().fcntl(fd, F_GETFL, 0);
    if (now < 0 || ((flags & O_NONBLOCK) == 0 &&
                    Sys().fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0)) {
      status = errno;
    }
  }
  if (status != 0) {
    Sys().close(fd);
    errno = status;
    return -1;
  }
  return fd;
}

ReadResult ReadRegularFile(int fd, std::size_t maxBytes, std::string &out,
                           struct stat &st) {
  out.clear();
  if (Sys().fstat(fd, &st) != 0) return ReadResult::kFailed;
  if (!S_ISREG(st.st_mode)) return ReadResult::kNotRegular;
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > maxBytes) {
    return ReadResult::kTooLarge;
  }
  // The size may change while reading: never more than the cap, and one
  // byte past it shows that the file grew over it.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > maxBytes) {
        out.clear();
        return ReadResult::kTooLarge;
      }
      out.resize(std::min(maxBytes + 1, out.size() + 4096));
    }
    const ssize_t n = Sys().read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return ReadResult::kRead;
}

}  // namespace platform
