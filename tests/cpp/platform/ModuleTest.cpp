#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/Module.h"
#include "TestFiles.h"
#include "utf8/Utf8.h"

namespace {

const std::string kProbePath = PCM_PROBE_PATH;

// A file name as the module calls see it.
std::wstring Wide(const std::string &s) {
  return utf8::DecodeSurrogateEscape(s);
}

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::wstring FileNameOf(HMODULE h) {
  wchar_t buf[4096];
  const DWORD n = GetModuleFileNameW(h, buf, 4096);
  return std::wstring(buf, n);
}

TEST(Module, NullStandsForTheExecutable) {
  void *self = dlopen(nullptr, RTLD_LAZY);
  ASSERT_NE(self, nullptr);
  dlclose(self);
  EXPECT_EQ(GetModuleHandleW(nullptr), self);

  const std::wstring exe = Wide(ExecutablePath());
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(FileNameOf(nullptr), exe);
  EXPECT_EQ(FileNameOf(GetModuleHandleW(nullptr)), exe);

  // A short buffer gets the start of the path, terminated.
  wchar_t small[5] = {L'x', L'x', L'x', L'x', L'x'};
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 4u);
  EXPECT_EQ(std::wstring(small), exe.substr(0, 4));
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 0), 0u);
}

TEST(Module, FindsObjectsByFileName) {
  HMODULE libc = GetModuleHandleW(L"libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(GetProcAddress(libc, "strlen"), nullptr);
  EXPECT_EQ(GetProcAddress(libc, "no_such_function_here"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"libnothing-loaded.so"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L""), nullptr);
}

TEST(Module, PydNameFindsTheExtensionModuleAndLoadsCount) {
  const std::wstring pyd = L"_PcmProbe.pyd";
  ASSERT_EQ(GetModuleHandleW(pyd.c_str()), nullptr) << "probe already loaded";

  HMODULE h = LoadLibraryExW(Wide(kProbePath).c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(h, nullptr) << dlerror();
  EXPECT_EQ(GetModuleHandleW(pyd.c_str()), h);
  EXPECT_EQ(GetModuleHandleW(L"_PcmProbe.PYD"), h);
  EXPECT_EQ(GetModuleHandleW(Wide(kProbePath).c_str()), h);
  const std::string base = kProbePath.substr(kProbePath.rfind('/') + 1);
  EXPECT_EQ(GetModuleHandleW(Wide(base).c_str()), h);
  // Only the ".pyd" name stands for the interpreter's suffixes.
  EXPECT_EQ(GetModuleHandleW(L"_PcmProbe"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"_PcmProbe.dll"), nullptr);

  EXPECT_EQ(FileNameOf(h), Wide(kProbePath));

  auto answer =
      reinterpret_cast<int (*)()>(GetProcAddress(h, "pcm_probe_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddress(h, "pcm_probe_missing"), nullptr);
  EXPECT_EQ(GetProcAddress(h, nullptr), nullptr);

  // A second load of the same file is the same module with one more
  // reference; GetModuleHandleW took none.
  HMODULE again = LoadLibraryExW(Wide(kProbePath).c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
  EXPECT_EQ(again, h);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(GetModuleHandleW(pyd.c_str()), h);
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(GetModuleHandleW(pyd.c_str()), nullptr);

  // The stale handle is refused rather than used.
  EXPECT_FALSE(FreeLibrary(h));
  EXPECT_EQ(GetProcAddress(h, "pcm_probe_answer"), nullptr);
  EXPECT_EQ(GetModuleFileNameW(h, nullptr, 0), 0u);
  wchar_t buf[16];
  EXPECT_EQ(GetModuleFileNameW(h, buf, 16), 0u);
}

TEST(Module, FileNamesThatAreNotUtf8KeepTheirBytes) {
  pcmtest::TempDir tmp;
  // A Latin-1 directory name, as an older system may have left it.
  const std::string dir = tmp.File("d\xE9j\xE0");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string probe = dir + "/probe.so";
  std::filesystem::copy_file(kProbePath, probe);

  HMODULE h = LoadLibraryExW(Wide(probe).c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(h, nullptr) << dlerror();
  // The name read back loads and finds the same file.
  const std::wstring name = FileNameOf(h);
  EXPECT_EQ(name, Wide(probe));
  EXPECT_EQ(GetModuleHandleW(name.c_str()), h);
  HMODULE again =
      LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  EXPECT_EQ(again, h);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(h));

  // A surrogate that stands for no byte names no file: it must not be taken
  // for the U+FFFD file beside it.
  const std::string replaced = dir + "/probe\xEF\xBF\xBD.so";
  std::filesystem::copy_file(kProbePath, replaced);
  const std::wstring lone =
      Wide(dir + "/probe") + static_cast<wchar_t>(0xD800) + L".so";
  EXPECT_EQ(LoadLibraryExW(lone.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(GetModuleHandleW(lone.c_str()), nullptr);
}

TEST(Module, LoadFailuresGiveNull) {
  EXPECT_EQ(LoadLibraryExW(L"/nonexistent/dir/CloudMgr.dll", nullptr,
                           LOAD_WITH_ALTERED_SEARCH_PATH),
            nullptr);
  EXPECT_EQ(LoadLibraryExW(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(LoadLibraryA("libdefinitely-not-here.so"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));

  int local = 0;
  EXPECT_EQ(GetProcAddress(&local, "strlen"), nullptr);
  EXPECT_FALSE(FreeLibrary(&local));
}

}  // namespace
