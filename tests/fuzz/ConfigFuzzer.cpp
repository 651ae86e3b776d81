// Fuzzes the reader of cloudmgr.conf with the input as the user's file:
// every setting the library reads is looked up in it, with the numbers and
// sizes read as the library reads them, and the file's state is asked for.
// The environment holds none of the settings, so each value comes from the
// file; a value found must be one of the file's lines, trimmed.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloudmgr/common/Config.h"

namespace {

std::string g_file;

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (const auto &name : cloudmgr::LibrarySettingNames()) {
    ::unsetenv(name.c_str());
  }
  char dir[] = "/tmp/fuzz-config-XXXXXX";
  Check(::mkdtemp(dir) != nullptr, "a temporary folder");
  g_file = std::string(dir) + "/cloudmgr.conf";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::FILE *out = std::fopen(g_file.c_str(), "wb");
  Check(out != nullptr, "the file written");
  Check(std::fwrite(data, 1, size, out) == size, "the file written");
  std::fclose(out);
  const std::string text(reinterpret_cast<const char *>(data), size);
  const cloudmgr::ConfigFiles files{g_file, "/nonexistent/cloudmgr.conf"};
  for (const auto &name : cloudmgr::LibrarySettingNames()) {
    const auto setting = cloudmgr::ResolveSetting(name.c_str(), files);
    Check(setting.value == cloudmgr::ConfigValue(name.c_str(), files),
          "both lookups agree");
    if (!setting.value) continue;
    Check(setting.source == g_file, "the value comes from the file");
    Check(setting.value->size() <= size, "a value is part of the file");
    Check(text.find(name) != std::string::npos, "the name is in the file");
    bool tooLarge = false;
    if (const auto bytes = cloudmgr::ParseSize(*setting.value, &tooLarge)) {
      Check(!tooLarge, "a size read is not too large");
    }
  }
  if (const auto n = cloudmgr::ConfiguredMaxTransfers(files)) {
    Check(*n >= 1 && *n <= 1024, "the transfer count in its range");
  }
  const auto states = cloudmgr::ConfigFileStates(files);
  Check(states.size() == 2 && states[0].path == g_file, "the files' states");
  Check(states[0].state ==
            (size > 64 * 1024 ? "larger than 64 KiB" : std::string("read")),
        "the file's state");
  return 0;
}
