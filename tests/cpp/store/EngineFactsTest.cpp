/*
 * Checks how the engine helpers read an environment file, a pid file and the parent of a process.
 * The fixture gives each test a scratch folder, and PCM_TEST_ENV_FILE carries the path of the
 * environment file to ReadEnvFile.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/engines/EngineFacts.h"

namespace {

namespace fs = std::filesystem;

class EngineFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("engine-facts-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // The variable belongs to the whole process: left set, it would break the first check of
  // NoEnvFileReadsAsNoEngines, which needs it unset.
  void TearDown() override {
    ::unsetenv("PCM_TEST_ENV_FILE");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(EngineFactsTest, EnvFileKeepsEverythingAfterTheFirstEquals) {
  const fs::path file = dir_ / "env";
  std::ofstream(file) << "PGPORT=5432\n"
                         "S3_SECRET_KEY=ab=cd==\n"
                         "EMPTY=\n"
                         "no equals sign\n";
  ::setenv("PCM_TEST_ENV_FILE", file.c_str(), 1);
  const auto env = engines::ReadEnvFile("PCM_TEST_ENV_FILE");
  // Four lines give three entries: the one without an equals sign is skipped, while EMPTY is kept
  // with an empty value.
  EXPECT_EQ(env.size(), 3u);
  EXPECT_EQ(env.at("PGPORT"), "5432");
  EXPECT_EQ(env.at("S3_SECRET_KEY"), "ab=cd==");
  EXPECT_EQ(env.at("EMPTY"), "");
}

TEST_F(EngineFactsTest, NoEnvFileReadsAsNoEngines) {
  EXPECT_TRUE(engines::ReadEnvFile("PCM_TEST_ENV_FILE").empty());  // unset
  for (const std::string &path : {std::string(), (dir_ / "missing").string()}) {
    ::setenv("PCM_TEST_ENV_FILE", path.c_str(), 1);
    EXPECT_TRUE(engines::ReadEnvFile("PCM_TEST_ENV_FILE").empty()) << path;
  }
}

TEST_F(EngineFactsTest, PidsAndParents) {
  std::ofstream(dir_ / "x.pid") << "4242\n";
  EXPECT_EQ(engines::PidIn(dir_ / "x.pid"), 4242);
  EXPECT_EQ(engines::PidIn(dir_ / "missing.pid"), 0);
  EXPECT_EQ(engines::ParentOf(std::to_string(::getpid())), ::getppid());
  EXPECT_EQ(engines::ParentOf("0"), 0);
  // A name with ") " in it: the fields start after the last ')'.
  std::thread([] {
    ::prctl(PR_SET_NAME, "a) S 1 (b)", 0, 0, 0);
    // PR_SET_NAME renames only the calling thread, so that thread's own entry is read. Its name
    // appears as "(a) S 1 (b))", and fields taken after the first ')' would give 1 as the parent.
    const std::string task = "self/task/" + std::to_string(::gettid());
    EXPECT_EQ(engines::ParentOf(task), ::getppid());
  }).join();
}

}  // namespace
