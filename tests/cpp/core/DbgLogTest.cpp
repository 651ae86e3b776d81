// The trace log's switches, prefixes, limits and sinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../platform/TestFiles.h"
#include "diagnostics/DbgLog.h"

namespace {

using pcmtest::ReadFile;
using pcmtest::ScopedEnv;
using pcmtest::TempDir;
using pcmtest::WriteFile;

// The values are appended right under the key line, so each must bring its own line ending.
std::string Hive(const std::string &values) {
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\r\n" +
         values;
}

// Captures what the log writes to standard error during one scope.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string &path) {
    // Flushes text still buffered for the old target, so that it does not end up in the capture
    // file.
    fflush(stderr);
    m_saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Can run twice: m_saved becomes -1 after the first restore, which turns the destructor's later
  // call into a no-op.
  void Restore() {
    if (m_saved >= 0) {
      fflush(stderr);
      dup2(m_saved, 2);
      close(m_saved);
      m_saved = -1;
    }
  }

 private:
  int m_saved = -1;
};

class DbgLogTest : public ::testing::Test {
 protected:
  // Sets the switches from a hive file and re-reads them.
  void Switches(const std::string &values) {
    WriteFile(m_dir.File("hklm.reg"), Hive(values));
    DbgLogInit();
  }
  // Takes a plain function pointer, so the lambdas passed in cannot capture anything. The inner
  // block ends the capture, flushing and restoring standard error, before the file is read back.
  std::string Run(void (*writer)()) {
    const std::string out = m_dir.File("stderr.txt");
    {
      StderrCapture capture(out);
      writer();
    }
    return ReadFile(out);
  }

  // Must stay ahead of the two variables below: members are initialised in declaration order, and
  // both take their paths from this directory.
  TempDir m_dir;
  ScopedEnv m_hive{"PYCLOUDMGR_HKLM", m_dir.File("hklm.reg")};
  ScopedEnv m_etw{"PYCLOUDMGR_ETW_FILE", m_dir.File("etw.txt")};
};

TEST_F(DbgLogTest, OffWritesNothingAndKeepsSwitchesWithoutKey) {
  Switches("\"DumpMsg\"=dword:00000000\r\n");
  EXPECT_EQ(Run([] {
              DbgLogA("narrow %d\n", 1);
              DbgLogW(L"wide %s", L"x");
            }),
            "");
  // Turned on, then the key disappears: the next init keeps the switches.
  Switches("\"DumpMsg\"=dword:00000001\r\n");
  // An emptied hive has no key at all, unlike a key whose DumpMsg is 0. The former leaves the
  // switch as it was, the latter turns it off.
  WriteFile(m_dir.File("hklm.reg"), "");
  DbgLogInit();
  EXPECT_EQ(Run([] { DbgLogA("still on"); }), "[PyCloudMgrWrapper] still on\n");
}

TEST_F(DbgLogTest, LinesCarryPrefixAndNewline) {
  Switches("\"DumpMsg\"=dword:00000001\r\n\"DumpInETW\"=dword:00000000\r\n");
  // The log adds its newline even when the message ends in one, hence two in the expected text.
  EXPECT_EQ(Run([] { DbgLogA("PyCloudMgrWrapper::InitMgr() enter\n"); }),
            "[PyCloudMgrWrapper] PyCloudMgrWrapper::InitMgr() enter\n\n");
  EXPECT_EQ(
      Run([] { DbgLogW(L" Init status hr(0x%x) = (%d)", 0x80040307u, 8); }),
      "[PyCloudMgrWrapper]  Init status hr(0x80040307) = (8)\n");
}

TEST_F(DbgLogTest, WideFormatsUseWindowsMeaningsAndFullWidths) {
  Switches("\"DumpMsg\"=dword:00000001\r\n");
  // 5000000000 needs more than 32 bits; cut to a 32-bit long it would print as 705032704. The
  // expected literal is split after \xa9 because the hex escape would otherwise swallow the "de"
  // that follows.
  EXPECT_EQ(Run([] {
              DbgLogW(L"%s|%S|%ld|%d", L"w\u00e9de", "narrow",
                      static_cast<long>(5000000000LL), -1);
            }),
            "[PyCloudMgrWrapper] w\xc3\xa9"
            "de|narrow|5000000000|-1\n");
}

TEST_F(DbgLogTest, LongMessagesAreCutAt1023Characters) {
  Switches("\"DumpMsg\"=dword:00000001\r\n");
  const std::string wide = Run([] {
    const std::wstring text(2000, L'w');
    DbgLogW(L"%s", text.c_str());
  });
  // The limit covers the message alone: the prefix of 20 characters and the newline come on top,
  // making a line of 1044.
  EXPECT_EQ(wide, "[PyCloudMgrWrapper] " + std::string(1023, 'w') + "\n");
  const std::string narrow = Run([] {
    const std::string text(2000, 'n');
    DbgLogA("%s", text.c_str());
  });
  EXPECT_EQ(narrow, "[PyCloudMgrWrapper] " + std::string(1023, 'n') + "\n");
}

TEST_F(DbgLogTest, OversizedSwitchValueReadsAsOff) {
  // Five bytes where a DWORD has four. The first four alone would read as 1, so a reader that
  // merely truncated the value would switch the log on.
  Switches("\"DumpMsg\"=hex:01,00,00,00,00\r\n");
  EXPECT_EQ(Run([] { DbgLogA("x"); }), "");
}

TEST_F(DbgLogTest, EventTracingReceivesLinesInsteadOfStderr) {
  Switches("\"DumpMsg\"=dword:00000001\r\n\"DumpInETW\"=dword:00000001\r\n");
  EXPECT_EQ(Run([] {
              DbgLogA("narrow line");
              DbgLogW(L"wide %s", L"line");
            }),
            "");
  const std::string events = ReadFile(m_dir.File("etw.txt"));
  // The line opens with the provider's GUID, then the level 5 and the keyword 0, and the log's
  // usual prefix follows as part of the event text.
  EXPECT_NE(events.find("{9AD3F8FA-B0D3-45A2-8E95-5D1899E0AD05} 5 0 "
                        "[PyCloudMgrWrapper] narrow line"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("[PyCloudMgrWrapper] wide line"), std::string::npos)
      << events;
  // Ends the tracing session before the switches change, so that the next init starts from a
  // closed one.
  DbgLogShutdown();
  // Switched back to the debugger output, lines reach stderr again.
  Switches("\"DumpMsg\"=dword:00000001\r\n\"DumpInETW\"=dword:00000000\r\n");
  EXPECT_EQ(Run([] { DbgLogA("back"); }), "[PyCloudMgrWrapper] back\n");
}

TEST_F(DbgLogTest, TracingOnWithLogOffRegistersButWritesNothing) {
  Switches("\"DumpMsg\"=dword:00000000\r\n\"DumpInETW\"=dword:00000001\r\n");
  EXPECT_EQ(Run([] { DbgLogA("x"); }), "");
  EXPECT_EQ(ReadFile(m_dir.File("etw.txt")), "");
  DbgLogShutdown();
}

}  // namespace
