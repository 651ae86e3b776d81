// Which backend the library's composition root opens: CLOUDMGR_BACKEND
// names one of the registry's table; unset, CLOUDMGR_CATALOG decides as it
// did before the setting existed.
#include <stdlib.h>

#include <optional>

#include "StoreTestSupport.h"
#include "cloudmgr/registry/Registry.h"

namespace storetest {
namespace {

// Sets (or with nullopt clears) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::optional<std::string> &value)
      : name_(name) {
    // The old value is copied into a string before the change, because setenv or unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char *old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable was unset on entry, so it is unset again; a variable
    // that was set to an empty string gets the empty string back.
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would put the old value back a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using RegistryTest = StoreTest;

TEST_P(RegistryTest, TheSettingsChooseTheBackendThatSetInitInfoOpens) {
  const ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").string());
  const ScopedEnv root("CLOUDMGR_ROOT", (dir_ / "store").string());
  // A catalog setting the remote backend refuses without a network call.
  const std::string refused = "host=127.0.0.1 user=me password=x";
  struct Case {
    std::optional<std::string> backend;
    std::optional<std::string> catalog;
    HRESULT init;  // GetInitStatus after SetInitInfo
    // Null where the setting must match no entry of the table.
    const char *chosen;
  };
  // The init code separates a catalog that is refused (kFormatChanged) from one that is absent
  // (kServiceClosed). With "local" named, the same refused catalog gives S_OK, so it has no say
  // there. "remote" and "shared" expect equal codes, and only the chosen name tells them apart.
  // "Local" must fail because of its capital letter.
  const Case cases[] = {
      {std::nullopt, std::nullopt, S_OK, "local"},
      {std::nullopt, refused, kFormatChanged, "remote"},
      {std::string(), refused, kFormatChanged, "remote"},  // empty: unset
      {std::nullopt, std::string(), S_OK, "local"},  // a catalog turned off
      {std::string("local"), refused, S_OK, "local"},
      {std::string("remote"), refused, kFormatChanged, "remote"},
      {std::string("remote"), std::nullopt, kServiceClosed, "remote"},
      {std::string("shared"), refused, kFormatChanged, "shared"},
      {std::string("shared"), std::nullopt, kServiceClosed, "shared"},
      {std::string("Local"), std::nullopt, kFormatChanged, nullptr},
      {std::string("mixed-up"), std::nullopt, kFormatChanged, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.backend.value_or("(unset)") + " / " +
                 c.catalog.value_or("(unset)"));
    // Both variables are set anew for each row and put back at the end of the pass, so no row sees
    // the settings of the one before.
    const ScopedEnv backend("CLOUDMGR_BACKEND", c.backend);
    const ScopedEnv catalog("CLOUDMGR_CATALOG", c.catalog);
    const cloudmgr::BackendChoice choice = cloudmgr::ChooseBackend();
    if (c.chosen == nullptr) {
      EXPECT_EQ(choice.entry, nullptr);
      EXPECT_NE(choice.reason.find("names no backend (it is one of " +
                                   cloudmgr::BackendNames() + ")"),
                std::string::npos)
          << choice.reason;
    } else {
      // A null entry ends the test here, since the next line reads through it.
      ASSERT_NE(choice.entry, nullptr) << choice.reason;
      EXPECT_STREQ(choice.entry->name, c.chosen);
    }
    // Declared after the two variables, the manager is destroyed before they are put back.
    MgrPtr mgr(cloudmgr::NewCloudMgr(cloudmgr::ConfiguredBackends()));
    Init(*mgr);
    EXPECT_EQ(mgr->GetInitStatus(), c.init);
    if (c.init == S_OK) {
      int code = -1;
      EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), S_OK);
    }
  }
}

TEST(RegistryTableTest, EveryBackendHasAHarnessAndAUniqueName) {
  EXPECT_EQ(UnharnessedBackends(), std::vector<std::string>{});
  std::set<std::string> names;
  for (const cloudmgr::BackendEntry &entry : cloudmgr::RegisteredBackends()) {
    // The second member is false when the set already holds the name, which is how a duplicate
    // shows.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Local, RegistryTest, ::testing::Values("local"),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace storetest
