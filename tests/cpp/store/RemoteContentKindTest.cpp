// A store of the PostgreSQL catalog is opened only with the content store
// its content is kept in: the shared backend refuses an object-store store,
// the remote backend a directory store, at sign-in, with bad settings and a
// message that names the backend that opens it. Runs when the remote
// engines are named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "RemoteEngines.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/registry/Registry.h"

namespace storetest {
namespace {

namespace fs = std::filesystem;

TEST(RemoteContentKindTest, EachBackendOpensOnlyTheStoresOfItsContent) {
  if (!RemoteEnginesNamed()) GTEST_SKIP() << "no remote engines";
  const RemoteEngines engines;
  const auto admin = engines.Admin();
  char pattern[] = "/tmp/cloudmgr-kind-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path mount = pattern;
  ::chmod(mount.c_str(), 02770);
  const std::string token = cloudmgr::RandomHex(16);
  const auto s3 = engines.MakeAccount(*admin, "a@example.org", 1 << 20,
                                      4000000000u, token, token);
  const auto directory = engines.MakeAccount(*admin, "b@example.org", 1 << 20,
                                             4000000000u, token, token);
  admin->Exec("SELECT cloud.admin_set_content_kind($1, 'directory')",
              {directory.store});
  struct Case {
    std::shared_ptr<cloudmgr::BackendProvider> provider;
    const char *says;  // nullptr: it signs in
  };
  const Case cases[] = {
      {cloudmgr::SharedBackendProvider(engines.Settings(s3.role),
                                       mount.string()),
       "keeps its content in the object store, not in a directory: "
       "CLOUDMGR_BACKEND=remote opens it"},
      {cloudmgr::RemoteBackendProvider(engines.Settings(directory.role)),
       "keeps its content in a directory: CLOUDMGR_BACKEND=shared"},
      {cloudmgr::SharedBackendProvider(engines.Settings(directory.role),
                                       mount.string()),
       nullptr},
      {cloudmgr::RemoteBackendProvider(engines.Settings(s3.role)), nullptr},
  };
  for (const Case &c : cases) {
    const auto backend = c.provider->Open();
    try {
      backend->SignIn(token);
      EXPECT_EQ(c.says, nullptr) << "signed in";
    } catch (const cloudmgr::CloudError &e) {
      ASSERT_NE(c.says, nullptr) << e.what();
      EXPECT_EQ(e.hr(), static_cast<HRESULT>(0x80040307)) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << e.what();
    }
  }
  {
    // A catalog from before directory stores: its stores are the object
    // store's, and the remote backend signs in to them.
    admin->Exec(
        "ALTER FUNCTION cloud.store_content(bigint) RENAME TO "
        "store_content_hidden");
    std::string failure;
    try {
      cloudmgr::RemoteBackendProvider(engines.Settings(s3.role))
          ->Open()
          ->SignIn(token);
    } catch (const cloudmgr::CloudError &e) {
      failure = e.what();
    }
    admin->Exec(
        "ALTER FUNCTION cloud.store_content_hidden(bigint) RENAME TO "
        "store_content");
    EXPECT_EQ(failure, "");
  }
  for (const auto &account : {s3, directory}) {
    for (const std::string &role : {account.role + "_content", account.role}) {
      admin->Exec("SELECT cloud.admin_drop_role($1)", {role});
    }
  }
  std::error_code ignored;
  fs::remove_all(mount, ignored);
}

}  // namespace
}  // namespace storetest
