/*
 * Checks the debug output functions by pointing file descriptor 2 at a temporary file and reading
 * that file back. One test compares the exact UTF-8 bytes of narrow and wide texts; the other has
 * several threads write at once and requires every line to arrive whole. The redirection is bound
 * to a block, so standard error is restored before the expectations run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "platform/DebugOutput.h"

namespace {

// Sends standard error to a file for the lifetime of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string &path) {
    // Keeps a duplicate of the original descriptor, the one way back once dup2 has replaced it.
    m_saved = dup(STDERR_FILENO);
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
  }
  ~StderrToFile() {
    if (m_saved >= 0) {
      dup2(m_saved, STDERR_FILENO);
      close(m_saved);
    }
  }
  StderrToFile(const StderrToFile &) = delete;
  StderrToFile &operator=(const StderrToFile &) = delete;

 private:
  int m_saved = -1;
};

TEST(DebugOutput, TextReachesStandardErrorAsUtf8) {
  pcmtest::TempDir dir;
  const std::string path = dir.File("stderr.txt");
  {
    StderrToFile redirect(path);
    OutputDebugStringA("[PyCloudMgrWrapper] narrow\n");
    OutputDebugStringW(L"[PyCloudMgrWrapper] caf\u00e9 \u20ac\n");
    // Empty and null texts must add nothing, not even a newline.
    OutputDebugStringA("");
    OutputDebugStringA(nullptr);
    OutputDebugStringW(nullptr);
    OutputDebugStringA("no newline");
  }
  EXPECT_EQ(pcmtest::ReadFile(path),
            "[PyCloudMgrWrapper] narrow\n"
            "[PyCloudMgrWrapper] caf\xC3\xA9 \xE2\x82\xAC\n"
            "no newline");
}

TEST(DebugOutput, ConcurrentLinesNeverMix) {
  pcmtest::TempDir dir;
  const std::string path = dir.File("stderr.txt");
  constexpr int kThreads = 8, kLines = 200;
  // Gives each thread its own number and fill letter, so a line pieced together from two threads
  // matches none of the expected ones.
  auto lineOf = [](int t) {
    return "[PyCloudMgrWrapper] thread " + std::to_string(t) + " " +
           std::string(200, static_cast<char>('a' + t)) + "\n";
  };
  {
    StderrToFile redirect(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &lineOf] {
        const std::string a = lineOf(t);
        // Widening char by char is correct here because the line is pure ASCII.
        std::wstring w(a.begin(), a.end());
        for (int i = 0; i < kLines; ++i) {
          if (i % 2 == 0) {
            OutputDebugStringA(a.c_str());
          } else {
            OutputDebugStringW(w.c_str());
          }
        }
      });
    }
    // Joined inside the block, since a thread still writing after the redirection ends would reach
    // the real standard error.
    for (auto &th : threads) th.join();
  }
  std::istringstream in(pcmtest::ReadFile(path));
  std::vector<int> seen(kThreads, 0);
  int total = 0;
  for (std::string line; std::getline(in, line); ++total) {
    bool known = false;
    for (int t = 0; t < kThreads; ++t) {
      if (line + "\n" == lineOf(t)) {
        ++seen[t];
        known = true;
      }
    }
    ASSERT_TRUE(known) << "mixed line: " << line;
  }
  // 8 threads times 200 lines make 1600; the counts per thread then show that none was lost or
  // doubled.
  EXPECT_EQ(total, kThreads * kLines);
  for (int count : seen) EXPECT_EQ(count, kLines);
}

}  // namespace
