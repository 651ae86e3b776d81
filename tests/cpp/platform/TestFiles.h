// Scratch files and environment settings for the platform tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace pcmtest {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/pcm_platform_XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made != nullptr) m_path = made;
  }
  ~TempDir() {
    std::error_code ec;
    // An empty m_path means that no directory was made. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::string File(const std::string &name) const {
    return m_path + "/" + name;
  }

 private:
  std::string m_path;
};

inline void WriteFile(const std::string &path, const std::string &content) {
  // Truncating makes a second write replace the first, and binary mode keeps line ends as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Sets (or with nullopt clears) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::optional<std::string> &value)
      : m_name(name) {
    // Copied into a string because the pointer from getenv may not outlive the setenv below.
    if (const char *old = getenv(name)) m_old = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An unset variable is kept apart from one set to an empty value, so each is restored as it
    // was.
    if (m_old) {
      setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

}  // namespace pcmtest
