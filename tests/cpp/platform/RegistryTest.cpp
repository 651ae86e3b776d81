/*
 * Checks a registry kept as .reg text at two levels. The first group of tests hands text and a
 * full key path to ParseRegistrySection and compares the values of that section as raw bytes. The
 * second group goes through the Windows-style calls: RegOpenKeyExW reads the file named by
 * PYCLOUDMGR_HKLM, RegQueryValueExW answers from what was read then, and RegCloseKey ends the
 * handle. Its fixture points the variable at a file that does not exist until a test writes it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "TestFiles.h"
#include "platform/Registry.h"

namespace {

// The same key twice: the parser wants the root's name in the path, while RegOpenKeyExW takes the
// root as a handle and only the rest as text.
const wchar_t kKey[] = L"HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora";
const wchar_t kSubKey[] = L"SoftWare\\Orvenna\\Velmora";

// found is kept apart from the values because a section can exist and hold none.
struct Parsed {
  bool found = false;
  std::map<std::wstring, platform::RegValue> values;  // by name as written
};

Parsed Parse(const std::string &text, const std::wstring &key = kKey) {
  Parsed p;
  std::vector<platform::RegValue> values;
  p.found = platform::ParseRegistrySection(text, key, values);
  // The map tells names apart by case, so two spellings left by the parser would show up as two
  // entries; an exact repeat would not.
  for (const auto &v : values) p.values[v.name] = v;
  return p;
}

// The bytes of a DWORD as stored, lowest first: 10 gives 0A 00 00 00.
std::vector<BYTE> Dword(std::uint32_t v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8),
          static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

// String data counts its terminator: L"ab" gives 3 wchar_t units. c_str() guarantees that the unit
// after the last character is there to copy.
std::vector<BYTE> WideBytes(const std::wstring &s) {
  std::vector<BYTE> bytes((s.size() + 1) * sizeof(wchar_t));
  std::memcpy(bytes.data(), s.c_str(), bytes.size());
  return bytes;
}

TEST(RegistryParser, AcceptsOnlyKnownHeaders) {
  const std::string body =
      "\n[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
      "\"DumpMsg\"=dword:00000001\n";
  struct Case {
    std::string text;
    bool found;
  };
  // A byte order mark before the header and CRLF line ends are allowed; another number or a header
  // cut short makes the parser find nothing, although the section itself is right.
  const Case cases[] = {
      {"Windows Registry Editor Version 5.00" + body, true},
      {"REGEDIT4" + body, true},
      {"\xEF\xBB\xBFWindows Registry Editor Version 5.00" + body, true},
      {"Windows Registry Editor Version 5.00\r\n"
       "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\r\n"
       "\"DumpMsg\"=dword:00000001\r\n",
       true},
      {"REGEDIT5" + body, false},
      {"Windows Registry Editor" + body, false},
      {body, false},  // header missing: the first line is blank
      {"", false},
  };
  for (const Case &c : cases) {
    const Parsed p = Parse(c.text);
    EXPECT_EQ(p.found, c.found) << c.text;
    if (c.found) {
      ASSERT_EQ(p.values.count(L"DumpMsg"), 1u) << c.text;
      EXPECT_EQ(p.values.at(L"DumpMsg").data, Dword(1)) << c.text;
    } else {
      EXPECT_TRUE(p.values.empty());
    }
  }
}

// A UTF-16LE export, byte order mark first.
std::string Utf16Le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    // Low byte first: the unit D83D of the surrogate pair used below becomes 3D D8.
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(RegistryParser, ReadsUtf16Exports) {
  using namespace std::string_literals;
  // The s suffix at the end turns the joined literals into a string with a length; as a plain
  // pointer the text would end at the NUL in "Nul". The literal is split after \xD800 because the
  // b would otherwise be read as another hex digit.
  const Parsed p = Parse(
      Utf16Le(u"Windows Registry Editor Version 5.00\r\n\r\n"
              u"[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\r\n"
              u"\"Name\"=\"caf\u00e9 \U0001F600\"\r\n"  // a surrogate pair
              u"\"Lone\"=\"a\xD800"
              u"b\"\r\n"
              u"\"Nul\0\"=dword:1\r\n"
              u"\"After\"=dword:2\r\n"s));
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.values.at(L"Name").data, WideBytes(L"caf\u00e9 \U0001F600"));
  // A high surrogate with no low one after it is replaced by U+FFFD, and the value is kept.
  EXPECT_EQ(p.values.at(L"Lone").data, WideBytes(L"a\uFFFDb"));
  // A NUL spoils its own line only, as in a UTF-8 file.
  EXPECT_EQ(p.values.size(), 3u);
  EXPECT_EQ(p.values.at(L"After").data, Dword(2));
}

TEST(RegistryParser, ValueKinds) {
  // After C++ has taken its own backslashes, each line of "Long" but the last ends in one
  // backslash, which joins the next line to it.
  const Parsed p = Parse(
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
      "\"DumpMsg\"=dword:0000000a\n"
      "\"Big\"=DWORD:FFFFFFFF\n"
      "\"Blob\"=hex:01,02,03,04,05\n"
      "\"Empty\"=hex:\n"
      "\"Long\"=hex:01,02,\\\n"
      "  03,04,\\\n"
      "  05\n"
      "\"Text\"=\"say \\\"hi\\\" C:\\\\dir\"\n"
      "\"Quad\"=hex(b):01,00,00,00,00,00,00,80\n"
      "@=\"default\"\n");
  ASSERT_TRUE(p.found);

  EXPECT_EQ(p.values.at(L"DumpMsg").type, REG_DWORD);
  EXPECT_EQ(p.values.at(L"DumpMsg").data, Dword(10));
  EXPECT_EQ(p.values.at(L"Big").data, Dword(0xFFFFFFFFu));

  EXPECT_EQ(p.values.at(L"Blob").type, REG_BINARY);
  EXPECT_EQ(p.values.at(L"Blob").data, (std::vector<BYTE>{1, 2, 3, 4, 5}));
  // An empty hex list is a value with no bytes, not a missing one; at() would throw if it were
  // absent.
  EXPECT_TRUE(p.values.at(L"Empty").data.empty());
  EXPECT_EQ(p.values.at(L"Long").data, (std::vector<BYTE>{1, 2, 3, 4, 5}));

  EXPECT_EQ(p.values.at(L"Text").type, REG_SZ);
  EXPECT_EQ(p.values.at(L"Text").data, WideBytes(L"say \"hi\" C:\\dir"));

  // The b in hex(b) is the type number in hex, 11, which is REG_QWORD. The bytes stay in file
  // order, lowest first, so they mean 0x8000000000000001.
  EXPECT_EQ(p.values.at(L"Quad").type, REG_QWORD);
  EXPECT_EQ(p.values.at(L"Quad").data,
            (std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 0x80}));

  // The @ line is the key's default value, stored under the empty name.
  EXPECT_EQ(p.values.at(L"").data, WideBytes(L"default"));
  EXPECT_EQ(p.values.size(), 8u);
}

TEST(RegistryParser, SkipsMalformedLinesAndKeepsGoing) {
  // dword:1 passes with fewer than eight digits, while nine are refused although the number is
  // still 1. hex:012 is refused as a byte of three digits.
  const Parsed p = Parse(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
      "; a comment\n"
      "\"A\"=dword:1\n"
      "\"NoEquals\" dword:00000001\n"
      "\"TooLong\"=dword:000000001\n"
      "\"NotHex\"=dword:0000000g\n"
      "\"BadBytes\"=hex:01,0x,03\n"
      "\"OddByte\"=hex:012\n"
      "\"Open=\"text\n"
      "\"Unclosed\"=\"text\n"
      "\"Trailing\"=\"text\" junk\n"
      "\"Kind\"=qword:1\n"
      "garbage line\n"
      "[HKEY_LOCAL_MACHINE\\Broken\n"
      "\"B\"=dword:00000002\n");
  ASSERT_TRUE(p.found);
  // A broken section header belongs to no section, so B is not ours.
  ASSERT_EQ(p.values.size(), 1u);
  EXPECT_EQ(p.values.at(L"A").data, Dword(1));
}

TEST(RegistryParser, LinesWithNulAreMalformed) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs in the text here too; without it the string would end inside the
  // name of B.
  const Parsed p = Parse(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
      "\"A\"=dword:1\n"
      "\"B\0x\"=dword:2\n"
      "\"C\"=\"te\0xt\"\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora\0Other]\n"
      "\"D\"=dword:4\n"s);
  ASSERT_TRUE(p.found);
  // Only A is read: B and C hold a NUL, and D follows a header with one.
  ASSERT_EQ(p.values.size(), 1u);
  EXPECT_EQ(p.values.at(L"A").data, Dword(1));
}

TEST(RegistryParser, NamesCompareWithoutCase) {
  const Parsed p = Parse(
      "REGEDIT4\n"
      "[hkey_local_machine\\SOFTWARE\\orvenna\\VELMORA]\n"
      "\"dumpmsg\"=dword:00000001\n"
      "\"DUMPMSG\"=dword:00000002\n");
  ASSERT_TRUE(p.found);
  // The second line overrides the first: the same value in another case.
  ASSERT_EQ(p.values.size(), 1u);
  // begin() is used so that the check holds whichever spelling of the name is kept.
  EXPECT_EQ(p.values.begin()->second.data, Dword(2));
}

TEST(RegistryParser, LaterSectionsMergeOverrideAndDelete) {
  // The key appears twice with another one between. A stays 1, since the 9 belongs to Other; B
  // goes from 1 to 2, "C"=- deletes C, and D is added.
  const std::string head =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
      "\"A\"=dword:00000001\n"
      "\"B\"=dword:00000001\n"
      "\"C\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Other]\n"
      "\"A\"=dword:00000009\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
      "\"B\"=dword:00000002\n"
      "\"C\"=-\n"
      "\"D\"=dword:00000003\n";
  const Parsed merged = Parse(head);
  ASSERT_TRUE(merged.found);
  EXPECT_EQ(merged.values.at(L"A").data, Dword(1));
  EXPECT_EQ(merged.values.at(L"B").data, Dword(2));
  EXPECT_EQ(merged.values.count(L"C"), 0u);
  EXPECT_EQ(merged.values.at(L"D").data, Dword(3));

  // Deleting a parent key takes the section away.
  EXPECT_FALSE(
      Parse(head + "[-HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna]\n").found);
  // Deleting a sibling whose name is a prefix does not.
  EXPECT_TRUE(Parse(head + "[-HKEY_LOCAL_MACHINE\\SoftWare\\Orv]\n").found);
}

TEST(RegistryParser, MissingSectionIsNotFound) {
  // The parent and a subkey are there, the key itself is not: a path has to match as a whole, and
  // a shorter or longer one does not count.
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna]\n"
      "\"DumpMsg\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora\\Sub]\n"
      "\"DumpMsg\"=dword:00000001\n";
  EXPECT_FALSE(Parse(text).found);
}

class RegistryApi : public ::testing::Test {
 protected:
  // Replaces the whole file, with the header and the section line already in place, so body holds
  // value lines only.
  void Write(const std::string &body) {
    pcmtest::WriteFile(m_path, "Windows Registry Editor Version 5.00\n\n" +
                                   std::string("[HKEY_LOCAL_MACHINE\\SoftWare\\"
                                               "Orvenna\\Velmora]\n") +
                                   body);
  }

  pcmtest::TempDir m_dir;
  std::string m_path = m_dir.File("hklm.reg");
  pcmtest::ScopedEnv m_env{"PYCLOUDMGR_HKLM", m_path};
};

TEST_F(RegistryApi, FilePathComesFromTheEnvironment) {
  EXPECT_EQ(platform::RegistryFilePath(), m_path);
  pcmtest::ScopedEnv unset("PYCLOUDMGR_HKLM", std::nullopt);
  EXPECT_EQ(platform::RegistryFilePath(), "/etc/pycloudmgr/hklm.reg");
}

TEST_F(RegistryApi, QueriesReportTypeAndSize) {
  Write(
      "\"DumpMsg\"=dword:00000001\n"
      "\"Blob\"=hex:01,02,03,04,05\n"
      "\"Name\"=\"ab\"\n");
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_QUERY_VALUE, &key),
      ERROR_SUCCESS);
  ASSERT_NE(key, nullptr);

  // size carries the room in the buffer into the call and the size of the data out, so it has to
  // be set again before the next buffer is offered.
  DWORD value = 0, type = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key, L"dumpMSG", nullptr, &type,
                             reinterpret_cast<BYTE *>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 1u);

  // Five bytes do not fit in four: nothing is written, the size is told.
  value = 0xA5A5A5A5u;
  size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key, L"Blob", nullptr, &type,
                             reinterpret_cast<BYTE *>(&value), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(value, 0xA5A5A5A5u);

  // Without a buffer only the size is reported.
  size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"Name", nullptr, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 3 * sizeof(wchar_t));
  wchar_t text[3] = {L'x', L'x', L'x'};
  // size still holds what the call before reported, 3 units in bytes, so the buffer is exactly
  // large enough.
  EXPECT_EQ(RegQueryValueExW(key, L"Name", nullptr, &type,
                             reinterpret_cast<BYTE *>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, L"ab");

  size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, &type,
                             reinterpret_cast<BYTE *>(&value), &size),
            ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key, L"DumpMsg", nullptr, &type, nullptr, &size),
            ERROR_INVALID_HANDLE);
}

// A hive that is not a small regular file is no hive: the key does not
// open (its callers keep their defaults), and nothing blocks or reads on
// without end. A hang fails by the test's timeout.
TEST_F(RegistryApi, OnlyASmallRegularFileIsAHive) {
  const std::string fifo = m_dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = m_dir.File("large.reg");
  // Apart from its 5242880 filler characters this hive is well formed, so its size alone is the
  // reason to refuse it.
  pcmtest::WriteFile(large,
                     "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_"
                     "MACHINE\\SoftWare\\Orvenna\\Velmora]\n\"x\"=\"" +
                         std::string(5 << 20, 'x') + "\"\n");
  for (const std::string &hive :
       {fifo, std::string("/dev/zero"), large, m_dir.File("")}) {
    SCOPED_TRACE(hive);
    // Takes the place of m_env for one round only; after the loop the variable must name m_path
    // again, because Write fills that file.
    pcmtest::ScopedEnv env("PYCLOUDMGR_HKLM", hive);
    HKEY key = nullptr;
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_QUERY_VALUE, &key),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
  }
  // A hive of the same text below the cap opens.
  Write("\"x\"=\"" + std::string(1 << 20, 'x') + "\"\n");
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_QUERY_VALUE, &key),
      ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryApi, FileIsReadAtEveryOpen) {
  Write("\"DumpMsg\"=dword:00000001\n");
  HKEY first = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &first),
            ERROR_SUCCESS);

  Write("\"DumpMsg\"=dword:00000007\n");
  HKEY second = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &second),
            ERROR_SUCCESS);

  // Each key keeps what the file held when it was opened.
  DWORD a = 0, b = 0, size = 4;
  // first is asked only after the file was rewritten; a 1 here means the query did not go back to
  // the file.
  EXPECT_EQ(RegQueryValueExW(first, L"DumpMsg", nullptr, nullptr,
                             reinterpret_cast<BYTE *>(&a), &size),
            ERROR_SUCCESS);
  size = 4;
  EXPECT_EQ(RegQueryValueExW(second, L"DumpMsg", nullptr, nullptr,
                             reinterpret_cast<BYTE *>(&b), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 7u);
  RegCloseKey(first);
  RegCloseKey(second);
}

TEST_F(RegistryApi, KeyDoesNotOpenWithoutFileHeaderOrSection) {
  // Starts as a pointer that is not null, so the nullptr checked below must have been stored by
  // the failed open.
  HKEY key = reinterpret_cast<HKEY>(this);
  // No file yet.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);

  pcmtest::WriteFile(m_path,
                     "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
                     "\"DumpMsg\"=dword:00000001\n");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);

  Write("");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SoftWare\\Orvenna\\Other", 0,
                          KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);

  // An empty section opens, with no values.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD size = 0;
  // A missing value and a missing key share this code, so a caller tells them apart by which call
  // returned it.
  EXPECT_EQ(RegQueryValueExW(key, L"DumpMsg", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(RegistryApi, BadArgumentsAreRefused) {
  Write("\"DumpMsg\"=dword:00000001\n");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  EXPECT_EQ(
      RegOpenKeyExW(reinterpret_cast<HKEY>(this), kSubKey, 0, KEY_READ, &key),
      ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD value = 0;
  // A buffer without a size is refused, since the call could not know how much room it has.
  EXPECT_EQ(RegQueryValueExW(key, L"DumpMsg", nullptr, nullptr,
                             reinterpret_cast<BYTE *>(&value), nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

}  // namespace
