// Files named by settings and environment variables, opened so that
// whatever sits at the name (a FIFO, a device, a huge file) costs neither a
// hang nor unbounded memory: the open never blocks, only a regular file is
// kept, and a whole-file read stops at a size cap.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Opens `path` (relative to the directory open on `dirFd`; AT_FDCWD for a
// plain path) with `flags` and `mode` (for O_CREAT), adding O_CLOEXEC and
// O_NOCTTY. The open does not block (O_NONBLOCK, cleared again afterwards),
// and the file is kept only when fstat shows a regular file: otherwise the
// result is -1 with errno EINVAL (and the open's own errno when the open
// failed). `st` receives the file's status.
int OpenRegularFile(int dirFd, const char *path, int flags, mode_t mode,
                    struct stat &st);

enum class ReadResult { kRead, kNotRegular, kTooLarge, kFailed };

// Reads the whole file open on `fd`: kNotRegular (nothing read) unless it is
// a regular file, kTooLarge (nothing read) when it holds more than
// `maxBytes`, kFailed when a read fails. `st` receives its status whenever
// fstat succeeded.
ReadResult ReadRegularFile(int fd, std::size_t maxBytes, std::string &out,
                           struct stat &st);

}  // namespace platform
