#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "utf8/Utf8.h"

namespace {

// A wide text from code units given as numbers: surrogates and values above
// 10FFFF cannot be written as literals.
std::wstring W(std::initializer_list<std::uint32_t> units) {
  std::wstring out;
  for (std::uint32_t u : units) out += static_cast<wchar_t>(u);
  return out;
}

// Bytes as lower-case hex, "" for none.
std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

// Code units as hex joined by '.', "" for none.
std::string Units(std::wstring_view text) {
  std::string out;
  char buf[12];
  for (wchar_t c : text) {
    if (!out.empty()) out += '.';
    std::snprintf(buf, sizeof buf, "%x", static_cast<std::uint32_t>(c));
    out += buf;
  }
  return out;
}

std::string Show(const std::optional<std::string> &bytes) {
  return bytes ? Hex(*bytes) : "-";
}
std::string Show(const std::optional<std::wstring> &text) {
  return text ? Units(*text) : "-";
}

const std::string kFffd = "\xEF\xBF\xBD";

// Wide text and its UTF-8 at the edges of each sequence length.
struct ValidCase {
  std::wstring wide;
  std::string utf8;
};
const ValidCase kValid[] = {
    {L"", ""},
    {W({'a', 0, 'b'}), std::string("a\0b", 3)},  // a NUL is a character
    {W({0x7F}), "\x7F"},
    {W({0x80}), "\xC2\x80"},
    {W({0x7FF}), "\xDF\xBF"},
    {W({0x800}), "\xE0\xA0\x80"},
    {W({0xD7FF}), "\xED\x9F\xBF"},
    {W({0xE000}), "\xEE\x80\x80"},
    {W({0xFFFF}), "\xEF\xBF\xBF"},
    {W({0x10000}), "\xF0\x90\x80\x80"},
    {W({0x1F600}), "\xF0\x9F\x98\x80"},
    {W({0x10FFFF}), "\xF4\x8F\xBF\xBF"},
    {L"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},
};

TEST(Utf8, ValidTextIsTheSameInEveryMode) {
  for (const ValidCase &c : kValid) {
    SCOPED_TRACE(Hex(c.utf8));
    EXPECT_EQ(Show(utf8::EncodeStrict(c.wide)), Hex(c.utf8));
    EXPECT_EQ(Show(utf8::EncodeSurrogateEscape(c.wide)), Hex(c.utf8));
    EXPECT_EQ(Hex(utf8::EncodeReplace(c.wide)), Hex(c.utf8));
    EXPECT_EQ(Show(utf8::DecodeStrict(c.utf8)), Units(c.wide));
    EXPECT_EQ(Units(utf8::DecodeSurrogateEscape(c.utf8)), Units(c.wide));
    EXPECT_EQ(Units(utf8::DecodeReplace(c.utf8)), Units(c.wide));
    EXPECT_TRUE(utf8::IsValid(c.utf8));
  }
}

// Invalid UTF-8, with what surrogateescape and replace make of it.
struct BadUtf8 {
  std::string bytes;
  std::wstring escaped;
  std::wstring replaced;
};
const BadUtf8 kBadUtf8[] = {
    {"\x80", W({0xDC80}), L"\uFFFD"},  // stray continuation byte
    {"\xFF", W({0xDCFF}), L"\uFFFD"},
    {"a\xFF"
     "b",
     W({'a', 0xDCFF, 'b'}), L"a\uFFFDb"},
    {"\xC0\x80", W({0xDCC0, 0xDC80}), L"\uFFFD\uFFFD"},  // overlong NUL
    {"\xC1\xBF", W({0xDCC1, 0xDCBF}), L"\uFFFD\uFFFD"},
    {"\xE0\x80\x80", W({0xDCE0, 0xDC80, 0xDC80}), L"\uFFFD\uFFFD\uFFFD"},
    {"\xF0\x8F\xBF\xBF", W({0xDCF0, 0xDC8F, 0xDCBF, 0xDCBF}),
     L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"\xED\xA0\x80", W({0xDCED, 0xDCA0, 0xDC80}),
     L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
    {"\xED\xBF\xBF", W({0xDCED, 0xDCBF, 0xDCBF}), L"\uFFFD\uFFFD\uFFFD"},
    {"\xF4\x90\x80\x80", W({0xDCF4, 0xDC90, 0xDC80, 0xDC80}),
     L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above 10FFFF
    {"\xF5\x80\x80\x80", W({0xDCF5, 0xDC80, 0xDC80, 0xDC80}),
     L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"\xF8\x88\x80\x80\x80", W({0xDCF8, 0xDC88, 0xDC80, 0xDC80, 0xDC80}),
     L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // old five-byte form
    // A cut sequence is one maximal subpart: one U+FFFD, one escape per byte.
    {"\xE2\x82", W({0xDCE2, 0xDC82}), L"\uFFFD"},
    {"\xE2\x82z", W({0xDCE2, 0xDC82, 'z'}), L"\uFFFDz"},
    {"\xF0\x9F\x98", W({0xDCF0, 0xDC9F, 0xDC98}), L"\uFFFD"},
    {"\xF0\x9F\x98\xF0\x9F\x98\x80", W({0xDCF0, 0xDC9F, 0xDC98, 0x1F600}),
     W({0xFFFD, 0x1F600})},
    {"\xC2\xC2\xA9", W({0xDCC2, 0xA9}), L"\uFFFD\u00a9"},
    {"\xC3"
     "A",
     W({0xDCC3, 'A'}), L"\uFFFDA"},
    {"\xE1\x80\xE1\x80\x80", W({0xDCE1, 0xDC80, 0x1000}), L"\uFFFD\u1000"},
};

TEST(Utf8, InvalidUtf8IsRefusedEscapedOrReplaced) {
  for (const BadUtf8 &c : kBadUtf8) {
    SCOPED_TRACE(Hex(c.bytes));
    EXPECT_FALSE(utf8::IsValid(c.bytes));
    EXPECT_EQ(Show(utf8::DecodeStrict(c.bytes)), "-");
    const std::wstring escaped = utf8::DecodeSurrogateEscape(c.bytes);
    EXPECT_EQ(Units(escaped), Units(c.escaped));
    // Each escape goes back to its byte, so the name is kept exactly.
    EXPECT_EQ(Show(utf8::EncodeSurrogateEscape(escaped)), Hex(c.bytes));
    EXPECT_EQ(Units(utf8::DecodeReplace(c.bytes)), Units(c.replaced));
  }
}

// Wide text that is no sequence of Unicode scalar values, with what
// surrogateescape ("-": refused) and replace make of it. Strict refuses all.
struct BadWide {
  std::wstring wide;
  std::optional<std::string> escaped;
  std::string replaced;
};
const BadWide kBadWide[] = {
    // A pair is two units to strict and surrogateescape (as to Python's
    // codecs), one code point to replace.
    {W({0xD83D, 0xDE00}), std::nullopt, "\xF0\x9F\x98\x80"},
    {W({'x', 0xD83D, 0xD83D, 0xDE00}), std::nullopt,
     "x" + kFffd + "\xF0\x9F\x98\x80"},
    {W({0xDE00, 0xD83D}), std::nullopt, kFffd + kFffd},  // low, then high
    {W({0xD83D, 'a'}), std::nullopt, kFffd + "a"},
    {W({'a', 0xDBFF}), std::nullopt, "a" + kFffd},  // high at the end
    {W({0xD800}), std::nullopt, kFffd},
    {W({0xDFFF}), std::nullopt, kFffd},
    {W({0xDC7F}), std::nullopt, kFffd},  // just below the escapes
    {W({0xDD00}), std::nullopt, kFffd},  // just above them
    // Escapes are bytes to surrogateescape only; C3 A9 reads back as U+00E9.
    {W({0xDC80}), "\x80", kFffd},
    {W({'n', 0xDCFF}), "n\xFF", "n" + kFffd},
    {W({0xDCC3, 0xDCA9}), "\xC3\xA9", kFffd + kFffd},
    {W({0x110000}), std::nullopt, kFffd},
    {W({0xFFFFFFFF}), std::nullopt, kFffd},  // negative as a wchar_t
    {W({'x', 0xD800, 'y', 0xDC00, 0x110000}), std::nullopt,
     "x" + kFffd + "y" + kFffd + kFffd},
};

TEST(Utf8, InvalidWideTextIsRefusedEscapedOrReplaced) {
  for (const BadWide &c : kBadWide) {
    SCOPED_TRACE(Units(c.wide));
    EXPECT_EQ(Show(utf8::EncodeStrict(c.wide)), "-");
    EXPECT_EQ(Show(utf8::EncodeSurrogateEscape(c.wide)), Show(c.escaped));
    const std::string replaced = utf8::EncodeReplace(c.wide);
    EXPECT_EQ(Hex(replaced), Hex(c.replaced));
    EXPECT_TRUE(utf8::IsValid(replaced));
  }
}

// Runs a command and returns its standard output split into lines.
std::vector<std::string> OutputLines(const std::string &command, int &status) {
  struct Closer {
    int *status;
    void operator()(std::FILE *f) const { *status = pclose(f); }
  };
  std::vector<std::string> lines;
  status = -1;
  {
    std::unique_ptr<std::FILE, Closer> pipe(popen(command.c_str(), "r"),
                                            Closer{&status});
    if (!pipe) return lines;
    std::string line;
    for (int ch; (ch = std::fgetc(pipe.get())) != EOF;) {
      if (ch == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(ch);
      }
    }
  }
  return lines;
}

// For each "d:HEX" argument (bytes) prints strict|surrogateescape|replace
// decoding as code points; for each "e:U.U.U" argument (code points) prints
// strict|surrogateescape encoding as hex. "-" marks a refusal. -X utf8 makes
// the file-system codec UTF-8 with surrogateescape whatever the locale.
const char kPythonScript[] = R"(
import os, sys
assert sys.getfilesystemencoding() == "utf-8"
assert sys.getfilesystemencodeerrors() == "surrogateescape"
def units(s): return ".".join("%x" % ord(c) for c in s)
def dec(f):
    try: return units(f())
    except UnicodeDecodeError: return "-"
def enc(f):
    try: return f().hex()
    except UnicodeEncodeError: return "-"
for a in sys.argv[1:]:
    kind, data = a.split(":")
    if kind == "d":
        b = bytes.fromhex(data)
        print(dec(lambda: b.decode("utf-8")), dec(lambda: os.fsdecode(b)),
              dec(lambda: b.decode("utf-8", "replace")), sep="|")
    else:
        s = "".join(chr(int(u, 16)) for u in data.split(".") if u)
        print(enc(lambda: s.encode("utf-8")), enc(lambda: os.fsencode(s)),
              sep="|")
)";

// Deterministic inputs built from the bytes and units where the rules change.
class Lcg {
 public:
  std::uint32_t Next(std::uint32_t bound) {
    m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(m_state >> 33) % bound;
  }

 private:
  std::uint64_t m_state = 20240611;
};

TEST(Utf8, AgreesWithPythonsCodecs) {
  std::vector<std::string> bytes;
  std::vector<std::wstring> wides;
  for (const ValidCase &c : kValid) {
    bytes.push_back(c.utf8);
    wides.push_back(c.wide);
  }
  for (const BadUtf8 &c : kBadUtf8) bytes.push_back(c.bytes);
  for (const BadWide &c : kBadWide) {
    if (c.wide.find_first_of(W({0x110000, 0xFFFFFFFF})) == std::wstring::npos) {
      wides.push_back(c.wide);  // Python has no code points above 10FFFF
    }
  }
  const unsigned char kBytes[] = {
      0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
      0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const std::uint32_t kUnits[] = {0x41,   0x7F,   0x80,    0x7FF,   0x800,
                                  0xD7FF, 0xD800, 0xDBFF,  0xDC00,  0xDC7F,
                                  0xDC80, 0xDCC3, 0xDCFF,  0xDD00,  0xDFFF,
                                  0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  Lcg random;
  for (int i = 0; i < 300; ++i) {
    std::string b;
    for (std::uint32_t n = random.Next(9); n > 0; --n) {
      b += static_cast<char>(kBytes[random.Next(sizeof kBytes)]);
    }
    bytes.push_back(b);
  }
  for (int i = 0; i < 150; ++i) {
    std::wstring w;
    for (std::uint32_t n = random.Next(5); n > 0; --n) {
      w += static_cast<wchar_t>(kUnits[random.Next(std::size(kUnits))]);
    }
    wides.push_back(w);
  }

  std::string command = "/usr/bin/python3 -X utf8 -c '";
  command += kPythonScript;
  command += "'";
  std::vector<std::string> ours;
  for (const std::string &b : bytes) {
    command += " d:" + Hex(b);
    ours.push_back(Show(utf8::DecodeStrict(b)) + "|" +
                   Units(utf8::DecodeSurrogateEscape(b)) + "|" +
                   Units(utf8::DecodeReplace(b)));
  }
  for (const std::wstring &w : wides) {
    command += " e:" + Units(w);
    ours.push_back(Show(utf8::EncodeStrict(w)) + "|" +
                   Show(utf8::EncodeSurrogateEscape(w)));
  }
  int status = 0;
  const std::vector<std::string> python = OutputLines(command, status);
  ASSERT_EQ(status, 0) << "python3 failed";
  ASSERT_EQ(python.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const std::string input = i < bytes.size()
                                  ? "bytes " + Hex(bytes[i])
                                  : "units " + Units(wides[i - bytes.size()]);
    EXPECT_EQ(ours[i], python[i]) << input;
  }
}

}  // namespace
