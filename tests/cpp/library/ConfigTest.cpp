// The library's settings: the environment over the user's file over the
// machine's, and sizes with units.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloudmgr/common/Config.h"

namespace {

namespace fs = std::filesystem;
using cloudmgr::ConfigFiles;
using cloudmgr::ConfigValue;
using cloudmgr::ParseSize;

// Each test gets a directory of its own, and files_ names two files in it that do not exist until
// Write makes them. The test variable is unset before and after, so neither the caller's
// environment nor an earlier test decides a lookup.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cloudmgr-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    files_.user = (dir_ / "user.conf").string();
    files_.machine = (dir_ / "machine.conf").string();
    ::unsetenv("CLOUDMGR_TEST_SETTING");
  }
  void TearDown() override {
    ::unsetenv("CLOUDMGR_TEST_SETTING");
    fs::remove_all(dir_);
  }
  static void Write(const std::string &path, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next lookup opens it.
    std::ofstream(path, std::ios::trunc) << text;
  }

  fs::path dir_;
  ConfigFiles files_;
};

TEST_F(ConfigTest, EnvironmentOverridesTheUserFileOverTheMachineFile) {
  const char *name = "CLOUDMGR_TEST_SETTING";
  EXPECT_EQ(ConfigValue(name, files_), std::nullopt);
  Write(files_.machine, "CLOUDMGR_TEST_SETTING=machine\n");
  EXPECT_EQ(ConfigValue(name, files_), "machine");
  // The last line has no newline and still has to win over the padded assignment above it; the
  // line without an equals sign must not stop the reading.
  Write(files_.user,
        "# a comment\n\n  CLOUDMGR_TEST_SETTING = first \n"
        "OTHER=x\nno equals sign\nCLOUDMGR_TEST_SETTING=user");
  EXPECT_EQ(ConfigValue(name, files_), "user");  // the last line wins
  ::setenv(name, "", 1);
  EXPECT_EQ(ConfigValue(name, files_), "");  // set, though empty
  ::setenv(name, "env", 1);
  EXPECT_EQ(ConfigValue(name, files_), "env");
}

TEST_F(ConfigTest, EachValueSaysWhereItCameFrom) {
  const char *name = "CLOUDMGR_TEST_SETTING";
  auto resolved = cloudmgr::ResolveSetting(name, files_);
  EXPECT_EQ(resolved.value, std::nullopt);
  EXPECT_EQ(resolved.source, "");
  Write(files_.machine, "CLOUDMGR_TEST_SETTING=machine\n");
  resolved = cloudmgr::ResolveSetting(name, files_);
  EXPECT_EQ(resolved.value, "machine");
  EXPECT_EQ(resolved.source, files_.machine);
  // An empty assignment is still a value: the user file answers with "" and the lookup does not go
  // on to the machine file.
  Write(files_.user, "CLOUDMGR_TEST_SETTING=\n");
  resolved = cloudmgr::ResolveSetting(name, files_);
  EXPECT_EQ(resolved.value, "");
  EXPECT_EQ(resolved.source, files_.user);
  ::setenv(name, "env", 1);
  resolved = cloudmgr::ResolveSetting(name, files_);
  EXPECT_EQ(resolved.value, "env");
  EXPECT_EQ(resolved.source, "environment");
}

TEST_F(ConfigTest, OnlySmallRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo(files_.user.c_str(), 0600), 0);  // would block a read
  // The 71680 filler bytes alone exceed the limit of 65536, so the valid setting after them must
  // not be found.
  Write(files_.machine,
        std::string(70 * 1024, '#') + "\nCLOUDMGR_TEST_SETTING=too far\n");
  EXPECT_EQ(ConfigValue("CLOUDMGR_TEST_SETTING", files_), std::nullopt);
  auto states = cloudmgr::ConfigFileStates(files_);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].role, "user");
  EXPECT_EQ(states[0].path, files_.user);
  EXPECT_EQ(states[0].state, "not a regular file");
  EXPECT_EQ(states[1].state, "larger than 64 KiB");
  // 64 KiB exactly is read.
  Write(files_.machine, std::string(64 * 1024 - 3, '#') + "\nA=");
  // 65533 filler bytes and the three of "\nA=" make 65536, so the limit itself is still allowed.
  EXPECT_EQ(cloudmgr::ConfigFileStates(files_)[1].state, "read");
  fs::remove(files_.machine);
  EXPECT_EQ(cloudmgr::ConfigFileStates(files_)[1].state, "absent");
}

TEST_F(ConfigTest, MaxTransfersIsANumberFrom1To1024) {
  ::unsetenv("CLOUDMGR_MAX_TRANSFERS");
  EXPECT_EQ(cloudmgr::ConfiguredMaxTransfers(files_), std::nullopt);
  Write(files_.user, "CLOUDMGR_MAX_TRANSFERS=1024\n");
  EXPECT_EQ(cloudmgr::ConfiguredMaxTransfers(files_), 1024);
  // Numbers out of range are refused, not clamped: 1025 gives no value rather than 1024.
  for (const char *refused : {"0", "1025", "many", "", "-3"}) {
    Write(files_.user, std::string("CLOUDMGR_MAX_TRANSFERS=") + refused);
    EXPECT_EQ(cloudmgr::ConfiguredMaxTransfers(files_), std::nullopt)
        << refused;
  }
  ::setenv("CLOUDMGR_MAX_TRANSFERS", "3", 1);
  // The user file still holds the refused -3 from the last round, so the 3 can only come from the
  // environment.
  EXPECT_EQ(cloudmgr::ConfiguredMaxTransfers(files_), 3);
  ::unsetenv("CLOUDMGR_MAX_TRANSFERS");
}

TEST(ParseSizeTest, DigitsWithAnOptionalBinaryUnit) {
  // Units are powers of 1024: 10G is 10 * 2^30. 16777216T is 2^24 * 2^40 = 2^64, one more than 64
  // bits can hold.
  const struct {
    const char *text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"0", 0},
      {"1500", 1500},
      {"10G", 10ull << 30},
      {"10g", 10ull << 30},
      {"4M", 4ull << 20},
      {"4MiB", 4ull << 20},
      {"4MB", 4ull << 20},
      {"512K", 512ull << 10},
      {"2T", 2ull << 40},
      {"7B", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"16777216T", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1.5G", std::nullopt},
      {"-1", std::nullopt},
      {"10 G", std::nullopt},
      {"10X", std::nullopt},
      {"10iB", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;
  }
  // A size past 2^64 - 1 bytes is told apart from a text that is no size.
  for (const char *text : {"18446744073709551616", "99999999999999999999",
                           "16777216T", "100000000000000000000000K"}) {
    // The flag starts at the opposite of the expected answer, here and in the loop below, so
    // ParseSize must set it either way.
    bool tooLarge = false;
    EXPECT_EQ(ParseSize(text, &tooLarge), std::nullopt) << text;
    EXPECT_TRUE(tooLarge) << text;
  }
  // The row of nines overflows, but the X after it is no unit, so the text counts as malformed and
  // not as too large.
  for (const char *text : {"10X", "99999999999999999999X", "", "1.5G"}) {
    bool tooLarge = true;
    EXPECT_EQ(ParseSize(text, &tooLarge), std::nullopt) << text;
    EXPECT_FALSE(tooLarge) << text;
  }
}

}  // namespace
