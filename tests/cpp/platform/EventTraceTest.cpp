/*
 * Drives the event functions of ADVAPI32.dll the way a client gets them: load the module, look
 * each function up by name, register a provider for a handle, write with that handle, unregister,
 * free the module. What the writes did is read back from the text file that PYCLOUDMGR_ETW_FILE
 * names, one line per event. The fixture owns the module reference, the directory and the
 * variable, while its tests register their own handles. The last test does without the fixture and
 * follows the module's reference count.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "platform/EventTrace.h"
#include "platform/Module.h"

namespace {

constexpr GUID kProvider = {0x9AD3F8FA,
                            0xB0D3,
                            0x45A2,
                            {0x8E, 0x95, 0x5D, 0x18, 0x99, 0xE0, 0xAD, 0x05}};
// The text form of kProvider: the first two bytes of its last group, 8E and 95, stand before the
// final dash. Both constants must change together.
const std::string kGuidText = "{9AD3F8FA-B0D3-45A2-8E95-5D1899E0AD05}";

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class EventTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = LoadLibraryA("ADVAPI32.dll");
    ASSERT_NE(m_module, nullptr);
    m_register = reinterpret_cast<PFN_EventRegister>(
        GetProcAddress(m_module, "EventRegister"));
    m_write = reinterpret_cast<PFN_EventWriteString>(
        GetProcAddress(m_module, "EventWriteString"));
    m_unregister = reinterpret_cast<PFN_EventUnregister>(
        GetProcAddress(m_module, "EventUnregister"));
    ASSERT_NE(m_register, nullptr);
    ASSERT_NE(m_write, nullptr);
    ASSERT_NE(m_unregister, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no module to free.
    if (m_module != nullptr) {
      EXPECT_TRUE(FreeLibrary(m_module));
    }
  }

  // The order of these three matters: m_file needs the directory and m_env needs m_file, and m_env
  // is destroyed before the directory is.
  pcmtest::TempDir m_dir;
  std::string m_file = m_dir.File("etw.log");
  pcmtest::ScopedEnv m_env{"PYCLOUDMGR_ETW_FILE", m_file};
  HMODULE m_module = nullptr;
  PFN_EventRegister m_register = nullptr;
  PFN_EventWriteString m_write = nullptr;
  PFN_EventUnregister m_unregister = nullptr;
};

TEST_F(EventTrace, EachEventIsOneLineInTheFile) {
  REGHANDLE h = 0;
  ASSERT_EQ(m_register(&kProvider, nullptr, nullptr, &h), 0u);
  EXPECT_NE(h, 0u);

  EXPECT_EQ(m_write(h, 5, 0, L"[PyCloudMgrWrapper] caf\u00e9 \u20ac\n"), 0u);
  // A line holds the GUID, the level, the keyword and the text. Two newlines at the end of the
  // text, one or none all give a single line end.
  EXPECT_EQ(m_write(h, 4, 7, L"twice\n\n"), 0u);
  EXPECT_EQ(m_write(h, 5, 0, L"no newline"), 0u);
  EXPECT_EQ(pcmtest::ReadFile(m_file),
            kGuidText + " 5 0 [PyCloudMgrWrapper] caf\xC3\xA9 \xE2\x82\xAC\n" +
                kGuidText + " 4 7 twice\n" + kGuidText + " 5 0 no newline\n");
  EXPECT_EQ(m_unregister(h), 0u);
}

TEST_F(EventTrace, UnknownHandlesWriteNothing) {
  REGHANDLE first = 0, second = 0;
  ASSERT_EQ(m_register(&kProvider, nullptr, nullptr, &first), 0u);
  ASSERT_EQ(m_register(&kProvider, nullptr, nullptr, &second), 0u);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);

  EXPECT_NE(m_write(0, 5, 0, L"never"), 0u);
  EXPECT_NE(m_write(second + 1000, 5, 0, L"never"), 0u);
  EXPECT_EQ(m_unregister(first), 0u);
  // Both handles carry the same GUID, so this refusal while second is still registered shows that
  // the handle decides, not the provider.
  EXPECT_NE(m_write(first, 5, 0, L"never"), 0u);
  EXPECT_NE(m_unregister(first), 0u);
  EXPECT_EQ(m_write(second, 5, 0, L"kept"), 0u);
  EXPECT_EQ(pcmtest::ReadFile(m_file), kGuidText + " 5 0 kept\n");
  EXPECT_EQ(m_unregister(second), 0u);

  REGHANDLE unused = 0;
  EXPECT_NE(m_register(nullptr, nullptr, nullptr, &unused), 0u);
  EXPECT_NE(m_register(&kProvider, nullptr, nullptr, nullptr), 0u);
}

// The trace file takes lines only as a regular file below its cap: a FIFO
// (with or without a reader) or a device named instead fails the write at
// once, and a full file keeps its size. A hang fails by the test's timeout.
TEST_F(EventTrace, OnlyARegularFileBelowTheCapTakesLines) {
  REGHANDLE h = 0;
  ASSERT_EQ(m_register(&kProvider, nullptr, nullptr, &h), 0u);
  const std::string fifo = m_dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // The handle was registered while the variable named m_file, so what counts is the path at the
    // time of the write.
    pcmtest::ScopedEnv env("PYCLOUDMGR_ETW_FILE", fifo);
    EXPECT_NE(m_write(h, 5, 0, L"no reader"), 0u);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_NE(m_write(h, 5, 0, L"a reader"), 0u);
    char byte;
    // End of file gives 0 and an empty pipe with a writer gives -1; only a byte that arrived gives
    // 1.
    EXPECT_LT(::read(reader, &byte, 1), 1);  // nothing was written
    ::close(reader);
  }
  {
    pcmtest::ScopedEnv env("PYCLOUDMGR_ETW_FILE", std::string("/dev/null"));
    EXPECT_NE(m_write(h, 5, 0, L"a device"), 0u);
  }
  pcmtest::WriteFile(m_file, "");
  std::filesystem::resize_file(m_file, std::uintmax_t{256} << 20);
  EXPECT_NE(m_write(h, 5, 0, L"full"), 0u);
  EXPECT_EQ(std::filesystem::file_size(m_file), std::uintmax_t{256} << 20);
  std::filesystem::resize_file(m_file, 0);
  // The same handle works again once the file has shrunk, so a refused write leaves no lasting
  // state.
  EXPECT_EQ(m_write(h, 5, 0, L"room again"), 0u);
  EXPECT_EQ(pcmtest::ReadFile(m_file), kGuidText + " 5 0 room again\n");
  EXPECT_EQ(m_unregister(h), 0u);
}

TEST_F(EventTrace, ConcurrentEventsStayWhole) {
  REGHANDLE h = 0;
  ASSERT_EQ(m_register(&kProvider, nullptr, nullptr, &h), 0u);
  constexpr int kThreads = 6, kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, h, t] {
      // Each thread repeats its own letter 300 times, so a piece of another thread's line would
      // show in the comparison below.
      const std::wstring text =
          L"thread " + std::to_wstring(t) + L" " +
          std::wstring(300, static_cast<wchar_t>(L'a' + t));
      for (int i = 0; i < kEvents; ++i) m_write(h, 5, 0, text.c_str());
    });
  }
  for (auto &th : threads) th.join();
  m_unregister(h);

  const std::vector<std::string> lines = Lines(pcmtest::ReadFile(m_file));
  // 6 threads with 200 events each make 1200 lines. The threads ignore what m_write returns, so a
  // lost event shows here.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  std::vector<int> seen(kThreads, 0);
  for (const std::string &line : lines) {
    const std::string head = kGuidText + " 5 0 thread ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    // One digit is enough while kThreads is 10 or less.
    const int t = line[head.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, head + std::to_string(t) + " " +
                        std::string(300, static_cast<char>('a' + t)));
    ++seen[t];
  }
  for (int count : seen) EXPECT_EQ(count, kEvents);
}

// Stands outside the fixture, whose own reference would keep the module loaded after both frees
// here. Module names ignore case, function names do not.
TEST(EventTraceModule, LoadsAreCountedAndNamesAreFixed) {
  HMODULE a = LoadLibraryA("advapi32.dll");
  HMODULE b = LoadLibraryA("AdvApi32.DLL");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(GetProcAddress(a, "EventWriteEx"), nullptr);
  EXPECT_EQ(GetProcAddress(a, "eventregister"), nullptr);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_NE(GetProcAddress(a, "EventRegister"), nullptr);
  EXPECT_TRUE(FreeLibrary(b));
  // All references dropped: the module is gone.
  EXPECT_EQ(GetProcAddress(a, "EventRegister"), nullptr);
  EXPECT_FALSE(FreeLibrary(a));
}

}  // namespace
