/*
 * Finds settings and turns their text into numbers. Each lookup opens and parses the files afresh,
 * so an edited file takes effect at the next call unless a caller keeps the value. ReadConfigFile
 * is the one way to a file's text: FileValue takes any reason it gives as "no value here" and the
 * search moves on, while ConfigFileStates passes that same reason on to be shown.
 * ConfiguredMaxTransfers chains the pieces, from lookup through ParseSize to a range check.
 */
#include "cloudmgr/common/Config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "cloudmgr/common/FileUtil.h"
#include "platform/RegularFile.h"

namespace cloudmgr {
namespace {

constexpr std::size_t kMaxConfigBytes = 64 * 1024;
const char kMachineConfig[] = "/etc/cloudmgr/cloudmgr.conf";

// Gives "" for both an unset and an empty variable. ResolveSetting needs to tell the two apart and
// so calls getenv itself.
std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string UserConfigPath() {
  const std::string xdg = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask; otherwise the file
  // chosen would depend on the working directory.
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/CloudMgr/cloudmgr.conf";
  const std::string home = HomeDirectory();
  if (home.empty()) return {};
  return home + "/.config/CloudMgr/cloudmgr.conf";
}

// A text of blanks only ends with a == b and gives "". The casts are needed because isspace is
// undefined for negative char values.
std::string Trim(const std::string &text) {
  std::size_t a = 0;
  std::size_t b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

// Reads a configuration file into `text`: "" when it was read, else why
// not (ConfigFileState's texts).
std::string ReadConfigFile(const std::string &path, std::string &text) {
  if (path.empty()) return "absent";
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Whether the file is regular is only found out
  // afterwards, on the open descriptor.
  UniqueFd fd(Sys().open(path.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return "absent";
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  struct stat st;
  switch (platform::ReadRegularFile(fd.get(), kMaxConfigBytes, text, st)) {
    case platform::ReadResult::kRead:
      return {};
    case platform::ReadResult::kNotRegular:
      return "not a regular file";
    case platform::ReadResult::kTooLarge:
      return "larger than 64 KiB";
    case platform::ReadResult::kFailed:
      break;
  }
  return std::string("cannot be read: ") + std::strerror(errno);
}

std::optional<std::string> FileValue(const std::string &path,
                                     const char *name) {
  std::string text;
  if (!ReadConfigFile(path, text).empty()) return std::nullopt;
  std::optional<std::string> value;
  std::size_t pos = 0;
  // The bound is inclusive, yet the loop ends: "A=1" has size 3, so its line ends at 3 and pos
  // becomes 4. "A=1\n" gives one more, empty line at pos 4, which is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so "A=b=c" gives "b=c". "A=" gives the empty text, which
    // still counts as set.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (Trim(line.substr(0, eq)) == name) value = Trim(line.substr(eq + 1));
  }
  return value;  // the last line naming it wins
}

std::string UserFile(const ConfigFiles &files) {
  return files.user.empty() ? UserConfigPath() : files.user;
}

std::string MachineFile(const ConfigFiles &files) {
  return files.machine.empty() ? kMachineConfig : files.machine;
}

}  // namespace

std::string HomeDirectory() {
  std::string home = Env("HOME");
  if (home.empty()) {
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
      home = pw->pw_dir;
    }
  }
  return home;
}

ResolvedSetting ResolveSetting(const char *name, const ConfigFiles &files) {
  // A variable set to nothing stops the search here, which lets a user blank out a value from the
  // files.
  if (const char *value = std::getenv(name)) {
    return {std::string(value), "environment"};
  }
  for (const std::string &path : {UserFile(files), MachineFile(files)}) {
    if (auto value = FileValue(path, name)) return {std::move(value), path};
  }
  return {};
}

std::optional<std::string> ConfigValue(const char *name,
                                       const ConfigFiles &files) {
  return ResolveSetting(name, files).value;
}

std::vector<ConfigFileState> ConfigFileStates(const ConfigFiles &files) {
  std::vector<ConfigFileState> states;
  for (const auto &[role, path] :
       {std::pair<const char *, std::string>{"user", UserFile(files)},
        {"machine", MachineFile(files)}}) {
    std::string text;
    const std::string why = ReadConfigFile(path, text);
    states.push_back({role, path, why.empty() ? "read" : why});
  }
  return states;
}

const std::vector<std::string> &LibrarySettingNames() {
  static const std::vector<std::string> names = {
      "CLOUDMGR_ROOT",          "CLOUDMGR_CATALOG",
      "CLOUDMGR_STORE",         "CLOUDMGR_CA_FILE",
      "CLOUDMGR_CONTENT_USER",  "CLOUDMGR_NET_TIMEOUT",
      "CLOUDMGR_MAX_TRANSFERS", "CLOUDMGR_RATE_LIMIT",
      "CLOUDMGR_DEBUG",         "CLOUDMGR_IDLE_TIMEOUT",
      "CLOUDMGR_BACKEND",       "CLOUDMGR_PARALLEL_PARTS",
      "CLOUDMGR_FEED_REPLICA",  "CLOUDMGR_CONTENT_DIR",
  };
  return names;
}

// Collects digits, then the rest as an upper-case unit, then turns the unit into a shift. "10MiB"
// gives 10 and "MIB", cut to "M", so 10 << 20 = 10485760. Signs, blanks and fractions are refused:
// "1.5G" leaves the unit ".5G".
std::optional<std::uint64_t> ParseSize(const std::string &text,
                                       bool *tooLarge) {
  if (tooLarge != nullptr) *tooLarge = false;
  std::size_t i = 0;
  std::uint64_t value = 0;
  bool overflow = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The scan goes on
    // after an overflow so that the unit is still checked: a huge number with a bad unit is no
    // size at all, not one that is too large.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 + digit;
    }
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::string unit;
  for (; i < text.size(); ++i) {
    unit +=
        static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
  // Without this test "5iB" would lose its "IB" below and pass as 5 bytes.
  if (unit == "IB") return std::nullopt;
  if (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "IB") == 0) {
    unit.resize(unit.size() - 2);
  } else if (!unit.empty() && unit.back() == 'B') {
    unit.pop_back();
  }
  int shift = 0;
  if (unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (unit == "T") {
    shift = 40;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  // For T the limit is 2^24 - 1: "16777215T" fits, while "16777216T" would be exactly 2^64 and is
  // reported as too large.
  if (overflow ||
      (shift > 0 &&
       value > (std::numeric_limits<std::uint64_t>::max() >> shift))) {
    if (tooLarge != nullptr) *tooLarge = true;
    return std::nullopt;
  }
  return value << shift;
}

std::optional<int> ConfiguredMaxTransfers(const ConfigFiles &files) {
  if (auto text = ConfigValue("CLOUDMGR_MAX_TRANSFERS", files)) {
    const auto n = ParseSize(*text);
    // Suffixes work here too: "1K" is 1024 and accepted, "2K" is out of range. The range check
    // also makes the cast to int lossless.
    if (n && *n >= 1 && *n <= 1024) return static_cast<int>(*n);
  }
  return std::nullopt;
}

}  // namespace cloudmgr
