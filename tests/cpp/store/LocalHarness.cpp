// The harness of the local backend: a store directory under the test's
// temporary directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "BackendHarness.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/local/LocalBackend.h"
#include "cloudmgr/local/Settings.h"
#include "cloudmgr/local/Store.h"

namespace storetest {
namespace {

namespace fs = std::filesystem;

// Counts regular files at any depth. The walk reports its errors through ec instead of throwing,
// so a directory that does not exist counts as 0 and an error midway ends the count early.
std::size_t FilesBelow(const fs::path &dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// Prepares and alters the store through its files and catalog, beside the manager under test, so
// that the tests can create states its calls would not produce.
class LocalHarness final : public BackendHarness {
 public:
  explicit LocalHarness(const fs::path &dir)
      : dir_(dir), layout_((dir / "store").string()) {}

  void MakeStore(const NewStore &wanted) override {
    // The layout comes first, because the settings are written into it.
    cloudmgr::Store::CreateLayout(layout_);
    nlohmann::json links = nlohmann::json::object();
    for (const auto &[type, link] : wanted.links) {
      // JSON object keys are strings, so type 3 is stored under "3".
      links[std::to_string(type)] = link;
    }
    // Tokens are stored only as SHA-256 digests, each in a list.
    nlohmann::json settings = {
        {"email", wanted.email},
        {"quota_bytes", wanted.quotaBytes},
        {"expiration_time", wanted.expirationTime},
        {"access_token_sha256", {cloudmgr::Sha256Hex(wanted.accessToken)}},
        {"content_token_sha256", {cloudmgr::Sha256Hex(wanted.contentToken)}},
        {"links", links}};
    cloudmgr::WriteSettingsJson(layout_, settings);
  }

  std::shared_ptr<cloudmgr::BackendProvider> Provider() override {
    return cloudmgr::LocalBackendProvider(layout_.root());
  }

  std::shared_ptr<cloudmgr::BackendProvider> MissingStore() override {
    return cloudmgr::LocalBackendProvider((dir_ / "nowhere").string());
  }

  void SetQuota(std::uint64_t bytes) override {
    // Reading the settings first keeps the keys that are not changed here.
    auto settings = cloudmgr::ReadSettingsJson(layout_);
    settings["quota_bytes"] = bytes;
    cloudmgr::WriteSettingsJson(layout_, settings);
  }

  void RevokeAccessTokens() override {
    auto settings = cloudmgr::ReadSettingsJson(layout_);
    // With an empty list no access token can match; the content tokens stay valid.
    settings["access_token_sha256"] = nlohmann::json::array();
    cloudmgr::WriteSettingsJson(layout_, settings);
  }

  std::size_t ContentCount() override {
    return FilesBelow(layout_.ContentDir());
  }
  std::size_t PendingUploads() override { return FilesBelow(layout_.TmpDir()); }

  void CorruptAllContent() override {
    for (const auto &entry :
         fs::recursive_directory_iterator(layout_.ContentDir())) {
      if (!entry.is_regular_file()) continue;
      std::string data;
      {
        // The inner block closes the input before the same file is truncated for writing.
        std::ifstream in(entry.path(), std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
      }
      // Inverting every bit keeps the file's size, so only a check of the bytes can notice it.
      for (auto &c : data) c = static_cast<char>(~c);
      std::ofstream out(entry.path(), std::ios::binary | std::ios::trunc);
      out << data;
    }
  }

  void RenameAsBefore(const std::string &from, const std::string &to) override {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(layout_.CatalogPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db, "UPDATE items SET path = ?1 WHERE path = ?2", -1,
                           &s, nullptr),
        SQLITE_OK);
    // The new path is ?1 and the old one ?2, the reverse of the parameter order.
    sqlite3_bind_text(s, 1, to.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, from.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    // Exactly one row must match. The path is compared whole, so items below a renamed folder
    // would keep their old paths.
    EXPECT_EQ(sqlite3_changes(db), 1);
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(s);
    sqlite3_close(db);
  }

 private:
  const fs::path dir_;
  const cloudmgr::StoreLayout layout_;
};

}  // namespace

// Outside the unnamed namespace because the harness table in Harnesses.cpp links to it, under the
// name "local".
std::unique_ptr<BackendHarness> MakeLocalHarness(const fs::path &dir) {
  return std::make_unique<LocalHarness>(dir);
}

}  // namespace storetest
