/*
 * Checks formatting with Windows conversions, path splitting and multibyte conversion. FormatW and
 * FormatA turn a variadic call into the va_list that FormatWideV and FormatNarrowV take, and the
 * tests compare both the returned count and the text. Output that is cut still ends in a null; the
 * formatters then return -1, while MultiByteToWide returns the number of characters that fitted.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

#include "platform/WideFormat.h"

namespace {

int FormatW(wchar_t *buffer, std::size_t count, const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatWideV(buffer, count, format, args);
  va_end(args);
  return n;
}

int FormatA(char *buffer, std::size_t count, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatNarrowV(buffer, count, format, args);
  va_end(args);
  return n;
}

TEST(FormatWide, TextConversionsHaveTheirWindowsWidths) {
  wchar_t buf[256];
  // In a wide format %s takes wide text and %S narrow text; in a narrow format it is the other way
  // round. The count is 8 + 1 + 8 = 17.
  EXPECT_EQ(FormatW(buf, 256, L"[%s] [%S]", L"wide \u20ac", "narrow"), 17);
  EXPECT_STREQ(buf, L"[wide \u20ac] [narrow]");

  FormatW(buf, 256, L"%c%C|%hs|%ls|%hc%lc", L'\u00e9', 'n', "h", L"l", 'x',
          L'y');
  EXPECT_STREQ(buf, L"\u00e9n|h|l|xy");

  // A precision of 2 keeps xy of xyz, and the star takes its width of 3 from the arguments.
  FormatW(buf, 256, L"[%5s][%-4S][%.2s][%*s]", L"ab", "cd", L"xyz", 3, L"q");
  EXPECT_STREQ(buf, L"[   ab][cd  ][xy][  q]");
}

TEST(FormatWide, NumbersKeepTheirLengthModifiers) {
  wchar_t buf[256];
  // 4886718345 needs more than 32 bits, so a lost l modifier would change the output.
  const long big = static_cast<long>(0x123456789LL);
  EXPECT_GT(
      FormatW(buf, 256, L"%d|%ld|%x|0x%08X|%u|%lld|%zu|%I64d|%hd|%5.1f|100%%",
              -7, big, 0xbeefu, 0xABCu, 4000000000u, -1LL,
              static_cast<std::size_t>(12), static_cast<__int64>(1) << 40,
              static_cast<short>(-2), 2.25),
      0);
  // 2.25 lies exactly between two one-digit results and rounds to the even 2.2, padded to five
  // places.
  EXPECT_STREQ(buf,
               L"-7|4886718345|beef|0x00000ABC|4000000000|-1|12|"
               L"1099511627776|-2|  2.2|100%");
}

TEST(FormatWide, CutsAtCountMinusOneAndTerminates) {
  const std::wstring message(2000, L'm');
  wchar_t buf[1024];
  // Marks the last slot, where the terminator has to go when the text is cut.
  buf[1023] = L'x';
  EXPECT_EQ(FormatW(buf, 1024, L"%s", message.c_str()), -1);
  EXPECT_EQ(std::wstring(buf), message.substr(0, 1023));

  // Exactly count - 1 characters still fit.
  EXPECT_EQ(FormatW(buf, 1024, L"%s", message.substr(0, 1023).c_str()), 1023);
  EXPECT_EQ(std::wstring(buf).size(), 1023u);
  EXPECT_EQ(FormatW(buf, 1024, L"%s", message.substr(0, 1024).c_str()), -1);
  EXPECT_EQ(std::wstring(buf).size(), 1023u);

  wchar_t tiny[1];
  // One slot holds only the terminator, so a single digit is too long while empty output fits.
  EXPECT_EQ(FormatW(tiny, 1, L"%d", 5), -1);
  EXPECT_EQ(tiny[0], L'\0');
  EXPECT_EQ(FormatW(tiny, 1, L""), 0);
}

TEST(FormatWide, OutputLongerThanTheInternalBufferIsComplete) {
  const std::wstring message(50000, L'k');
  std::wstring big(60000, L'\0');
  EXPECT_EQ(FormatW(&big[0], big.size(), L"<%s>", message.c_str()), 50002);
  EXPECT_EQ(std::wstring(big.c_str()), L"<" + message + L">");

  // And cut right when that long output does not fit.
  wchar_t buf[8];
  EXPECT_EQ(FormatW(buf, 8, L"<%s>", message.c_str()), -1);
  // Eight slots keep seven characters: the bracket and six k's.
  EXPECT_STREQ(buf, L"<kkkkkk");
}

TEST(FormatNarrow, WindowsWidthsAndTruncation) {
  char buf[64];
  // The parts add up to 8 + 1 + 6 + 1 + 10 + 1 + 2 = 29.
  EXPECT_EQ(FormatA(buf, 64, "[%s] [%S] %ld %c%C", "narrow", L"wide",
                    static_cast<long>(1) << 33, 'a', L'b'),
            29);
  EXPECT_STREQ(buf, "[narrow] [wide] 8589934592 ab");

  const std::string message(2000, 'm');
  char cut[1024];
  EXPECT_EQ(FormatA(cut, 1024, "%s", message.c_str()), -1);
  EXPECT_EQ(std::string(cut), message.substr(0, 1023));
}

TEST(SplitPath, DirectoryKeepsItsTrailingSlash) {
  struct Case {
    const wchar_t *path;
    const wchar_t *dir;
  };
  const Case cases[] = {
      {L"/opt/app/Python/_PyCloudMgrWrapper.so", L"/opt/app/Python/"},
      {L"/file", L"/"},
      {L"relative/dir/file.x", L"relative/dir/"},
      {L"file.x", L""},
      {L"/opt/app/", L"/opt/app/"},
  };
  for (const Case &c : cases) {
    // Filled with x so that the check shows the drive being set to an empty string.
    wchar_t drive[3] = {L'x', L'x', L'x'};
    wchar_t dir[260];
    SplitPathDriveDir(c.path, drive, 3, dir, 260);
    EXPECT_STREQ(drive, L"") << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
  }
  wchar_t small[5];
  // A null drive of length 0 is accepted, and five slots leave four characters of the directory.
  SplitPathDriveDir(L"/opt/app/file", nullptr, 0, small, 5);
  EXPECT_STREQ(small, L"/opt");
}

TEST(MultiByteToWide, ConvertsCutsAndStopsAtBadBytes) {
  wchar_t buf[8];
  EXPECT_EQ(MultiByteToWide(buf, "abc", 8), 3u);
  EXPECT_STREQ(buf, L"abc");
  EXPECT_EQ(MultiByteToWide(buf, "abcdefghij", 4), 3u);
  EXPECT_STREQ(buf, L"abc");

  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  // The conversion follows the thread's locale, so UTF-8 is selected for the next cases only.
  const locale_t old = uselocale(utf8);
  EXPECT_EQ(MultiByteToWide(buf, "caf\xC3\xA9", 8), 4u);
  EXPECT_STREQ(buf, L"caf\u00e9");
  EXPECT_EQ(MultiByteToWide(buf,
                            "a\xFF"
                            "b",
                            8),
            static_cast<std::size_t>(-1));
  // The text before the bad byte is kept and terminated although the call reports failure.
  EXPECT_STREQ(buf, L"a");
  // The thread must leave the locale before it is freed.
  uselocale(old);
  freelocale(utf8);
}

}  // namespace
