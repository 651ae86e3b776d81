// What only the local store has: a directory with a catalog, settings and
// content files that other programs and users can touch. The store refuses
// what it cannot trust and never replaces what went missing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "StoreTestSupport.h"
#include "cloudmgr/local/LocalBackend.h"
#include "cloudmgr/local/Store.h"

namespace storetest {
namespace {

// Holds a file open with its writer's lock, as a live writer does.
class UniqueFdForTest {
 public:
  // The file must exist, as there is no O_CREAT. A flock lock belongs to the open file
  // description, so it conflicts with another open of the same file even within this process,
  // which lets the test stand in for a second one.
  explicit UniqueFdForTest(const fs::path &path)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // LOCK_NB makes a lock that is already held fail the test at once instead of blocking it.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~UniqueFdForTest() { ::close(fd_); }
  // A copy would close the same descriptor twice and give up the lock early.
  UniqueFdForTest(const UniqueFdForTest &) = delete;
  UniqueFdForTest &operator=(const UniqueFdForTest &) = delete;

 private:
  int fd_;
};

class LocalStoreTest : public StoreTest {
 protected:
  // The same directory that LocalHarness lays its store out in.
  fs::path root() const { return dir_ / "store"; }

  // Runs SQL on the store's catalog behind the library's back.
  void Sql(const std::string &sql) const { Sql(root() / "catalog.db", sql); }
  // Opens a connection of its own and closes it before returning, so it holds no lock on the
  // catalog when the library goes on.
  static void Sql(const fs::path &catalog, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(catalog.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The result of opening the store as the library does at InitMgr.
  HRESULT Open(const fs::path &at) {
    MgrPtr mgr(cloudmgr::NewCloudMgr(cloudmgr::LocalBackendProvider(at)));
    Init(*mgr);
    return mgr->GetInitStatus();
  }
  HRESULT Open() { return Open(root()); }

  nlohmann::json Settings() const {
    std::ifstream in(root() / "settings.json");
    return nlohmann::json::parse(in);
  }
  void WriteSettings(const nlohmann::json &json) const {
    WriteFile(root() / "settings.json", json.dump());
    // The store refuses settings that others may write, so the mode is set explicitly and does not
    // depend on the umask.
    fs::permissions(root() / "settings.json",
                    fs::perms::owner_read | fs::perms::owner_write);
  }
  void Forget(const char *file) const {
    // SQLite keeps recent changes in the -wal file. One left beside a replaced catalog could be
    // taken as belonging to it, so all three files go together; a missing one is no error.
    for (const char *suffix : {"", "-wal", "-shm"}) {
      fs::remove(root() / (std::string(file) + suffix));
    }
  }
};

TEST_P(LocalStoreTest, ACatalogThatIsGoneOrNotThisStoresIsRefused) {
  {
    // The block ends the manager before the catalog is read as a plain file. A copy made while a
    // connection is open could lack changes that are still in the -wal file.
    MgrPtr mgr = SignedIn();
    ASSERT_EQ(CreateFolder(*mgr, L"/kept", {}), S_OK);
  }
  ASSERT_EQ(Open(), S_OK);
  const std::string good = ReadFile(root() / "catalog.db");
  // Another store's catalog, with its own identity.
  const fs::path other = dir_ / "other";
  // Laying out a second store gives a catalog that is valid in itself, so its refusal can only
  // come from the identity.
  cloudmgr::Store::CreateLayout(cloudmgr::StoreLayout(other.string()));
  const struct {
    const char *what;
    std::function<void()> damage;
  } cases[] = {
      {"deleted", [&] { Forget("catalog.db"); }},
      {"emptied",
       [&] {
         Forget("catalog.db");
         WriteFile(root() / "catalog.db", "");
       }},
      {"garbage",
       [&] {
         Forget("catalog.db");
         WriteFile(root() / "catalog.db", std::string(8192, 'x'));
       }},
      {"another store's",
       [&] {
         Forget("catalog.db");
         fs::copy_file(other / "catalog.db", root() / "catalog.db");
       }},
      {"a newer version's", [&] { Sql("PRAGMA user_version = 99"); }},
      {"a link",
       [&] {
         Forget("catalog.db");
         // The link leads to a good copy of this very catalog: it is refused for being a link, not
         // for its content.
         WriteFile(dir_ / "elsewhere.db", good);
         fs::create_symlink(dir_ / "elsewhere.db", root() / "catalog.db");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the good catalog, so that damage does not carry over from the case
    // before.
    Forget("catalog.db");
    WriteFile(root() / "catalog.db", good);
    c.damage();
    // The result is the same for a missing catalog as for a wrong one: opening never makes a new,
    // empty one in its place, which would hide the loss.
    EXPECT_EQ(Open(), kFormatChanged);
  }
  // The settings name another store: refused as well.
  Forget("catalog.db");
  WriteFile(root() / "catalog.db", good);
  // Shows that the restored catalog opens, so the refusal below is due to the settings alone.
  ASSERT_EQ(Open(), S_OK);
  auto settings = Settings();
  settings["store_id"] = std::string(32, '0');
  WriteSettings(settings);
  EXPECT_EQ(Open(), kFormatChanged);
}

TEST_P(LocalStoreTest, AnOlderCatalogIsUpgradedAndTakesAnIdentity) {
  Forget("catalog.db");
  std::ifstream fixture(PCM_STORE_FIXTURES "/catalog-v1.sql");
  std::stringstream sql;
  sql << fixture.rdbuf();
  Sql(sql.str());
  auto settings = Settings();
  // Without this the settings would still name the identity of the catalog that was just removed.
  settings.erase("store_id");
  WriteSettings(settings);

  MgrPtr mgr = SignedIn();
  ASSERT_EQ(mgr->GetInitStatus(), S_OK);
  const auto feed = ChangePage(*mgr, 1, 100, 0);
  // The old catalog brings three changes, so the next one has to be revision 4.
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_TRUE(feed[0].meta.empty());
  const Pairs old{{L"AP", L"x"}, {L"name", L"Old"}};
  EXPECT_EQ(feed[1].meta, old);
  EXPECT_EQ(feed[2].meta, old);
  // The filters must work on upgraded entries too: both changes with AP=x and a name are found.
  EXPECT_EQ(ChangePage(*mgr, 1, 100, 0, L"x", true).size(), 2u);
  // The next change follows without a gap.
  ASSERT_EQ(CreateFolder(*mgr, L"/new", {}), S_OK);
  EXPECT_EQ(ChangePage(*mgr, 1, 100, 3).at(0).revision, 4);
  // Both files now carry the same identity, so the store opens again.
  const std::string id = Settings().value("store_id", "");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(Open(), S_OK);
  // A further opening keeps the identity instead of drawing a new one.
  EXPECT_EQ(Settings().value("store_id", ""), id);
}

TEST_P(LocalStoreTest, ACatalogWithoutTheUsedBytesCountCountsItOnceOnOpening) {
  auto used = [this](ICloudMgr &mgr) {
    double available = 0, total = 0;
    int reserved = -1;
    EXPECT_EQ(mgr.GetStorageInfo(&available, &total, &reserved), S_OK);
    return static_cast<std::uint64_t>(total - available);
  };
  {
    MgrPtr mgr = SignedIn();
    WriteFile(local_ / "a", Pattern(1000));
    WriteFile(local_ / "b", Pattern(234));
    RecordingSink up;
    ASSERT_EQ(Upload(*mgr, up, {{L"/p/a", LocalW("a")}, {L"/p/b", LocalW("b")}})
                  .first,
              S_OK);
    int server = -1;
    ASSERT_EQ(mgr->CopyCloudFolder(L"/p", L"/q", 0, &server), S_OK);
    ASSERT_EQ(mgr->DeleteCloudItem(L"/q/b", &server), S_OK);
    ASSERT_EQ(used(*mgr), 2234u);
  }
  // The catalog as the version before the count left it, with files of its
  // own and shared contents.
  Sql("DROP TRIGGER used_bytes_insert; DROP TRIGGER used_bytes_delete;"
      "DROP TRIGGER used_bytes_update; DROP TABLE used_bytes;"
      "PRAGMA user_version = 2");
  MgrPtr mgr = SignedIn();
  EXPECT_EQ(used(*mgr), 2234u);
  // From then on every change moves it.
  int server = -1;
  ASSERT_EQ(mgr->DeleteCloudItem(L"/p", &server), S_OK);
  EXPECT_EQ(used(*mgr), 1000u);
  WriteFile(local_ / "c", Pattern(10));
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/q/a", LocalW("c")}}).first, S_OK);
  EXPECT_EQ(used(*mgr), 10u);
}

TEST_P(LocalStoreTest, ContentIdsFromTheCatalogNeverNameOtherFiles) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "stored");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  WriteFile(dir_ / "victim.txt", "not the store's");
  // From the store's content directory, two levels up is dir_, so this id would lead to
  // victim.txt. The row in blobs makes the id known to the catalog as well, so a mere lookup there
  // would accept it.
  Sql("UPDATE items SET blob = '../../victim.txt' WHERE path = '/f';"
      "INSERT INTO blobs(id, refs) VALUES('../../victim.txt', 1)");
  RecordingSink down;
  // The read fails on the server side and leaves no partial local file.
  EXPECT_EQ(Download(*mgr, down, {{L"/f", LocalW("copy")}}).first, kReadServer);
  EXPECT_FALSE(fs::exists(local_ / "copy"));
  int server = -1;
  // The item can still be removed from the store, while the file its id points to stays.
  EXPECT_EQ(mgr->DeleteCloudItem(L"/f", &server), S_OK);
  EXPECT_EQ(ReadFile(dir_ / "victim.txt"), "not the store's");
}

TEST_P(LocalStoreTest, LinksInsideTheStoreAreNotFollowed) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "data");
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  for (const char *folder : {"tmp", "content"}) {
    SCOPED_TRACE(folder);
    // The folder is swapped while the manager is open, so a check made only when the store is
    // opened would not notice it.
    fs::remove_all(root() / folder);
    fs::create_directory_symlink(outside, root() / folder);
    RecordingSink up;
    EXPECT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, kWriteServer);
    EXPECT_TRUE(fs::is_empty(outside));
    // Removes the link itself and not its target. With a real directory back in place, the next
    // round tests the other folder alone.
    fs::remove(root() / folder);
    fs::create_directory(root() / folder);
  }
}

TEST_P(LocalStoreTest, AStoreThatOthersMayChangeIsRefused) {
  ASSERT_EQ(Open(), S_OK);
  // Write permission for others on either the directory or the settings file is enough for a
  // refusal. Each is taken back before the next check, so that one cause is tested at a time.
  fs::permissions(root(), fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(Open(), kAccessDenied);
  fs::permissions(root(), fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(root() / "settings.json", fs::perms::others_write,
                  fs::perm_options::add);
  EXPECT_EQ(Open(), kAccessDenied);
  fs::permissions(root() / "settings.json", fs::perms::others_write,
                  fs::perm_options::remove);
  // Shows that the refusals came from the permissions and changed nothing for good.
  EXPECT_EQ(Open(), S_OK);
}

TEST_P(LocalStoreTest, ALinkAboveTheStoreIsFine) {
  const fs::path link = dir_ / "linked";
  // The link leads to the store's root from outside. Links are refused within the store, not on
  // the way to it.
  fs::create_directory_symlink(root(), link);
  MgrPtr mgr(cloudmgr::NewCloudMgr(cloudmgr::LocalBackendProvider(link)));
  Init(*mgr);
  ASSERT_EQ(mgr->GetInitStatus(), S_OK);
  int code = -1;
  ASSERT_EQ(mgr->Authorize(kAccessTokenW, &code), S_OK);
  WriteFile(local_ / "f", "through a link");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/f", LocalW("g")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "g"), "through a link");
}

// A hostile settings.json costs neither a hang nor unbounded memory.
TEST_P(LocalStoreTest, SettingsAreReadOnlyFromASmallRegularFile) {
  const fs::path settings = root() / "settings.json";
  const std::string good = ReadFile(settings);
  const struct {
    const char *what;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); }},
      {"a link to an endless device",
       [&] { fs::create_symlink("/dev/zero", settings); }},
      {"too large",
       [&] {
         // 2 << 20 is 2097152 bytes of padding. The mode is narrowed afterwards so that the size,
         // and not the permissions, causes the refusal.
         WriteFile(settings, good.substr(0, good.size() - 2) + ", \"pad\": \"" +
                                 std::string(2 << 20, 'x') + "\"}");
         fs::permissions(settings,
                         fs::perms::owner_read | fs::perms::owner_write);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(settings);
    c.make();
    EXPECT_EQ(Open(), kFormatChanged);  // a hang fails by the test's timeout
  }
  fs::remove(settings);
  // Restores the content with the strict mode; the last opening proves that the store itself took
  // no harm.
  WriteSettings(nlohmann::json::parse(good));
  EXPECT_EQ(Open(), S_OK);
}

// An administrator who rewrites settings.json in place (an editor, a shell
// redirection) signs nobody out: a reader that sees the file half written
// reads it again.
TEST_P(LocalStoreTest, SignInsSurviveSettingsRewrittenInPlace) {
  const fs::path settings = root() / "settings.json";
  const std::string good = ReadFile(settings);
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    while (!stop) {
      const int fd = ::open(settings.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      const std::size_t half = good.size() / 2;
      EXPECT_EQ(::write(fd, good.data(), half), static_cast<ssize_t>(half));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      EXPECT_EQ(::write(fd, good.data() + half, good.size() - half),
                static_cast<ssize_t>(good.size() - half));
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int failures = 0;
  for (int i = 0; i < 150; ++i) {
    MgrPtr mgr = NewMgr();
    Init(*mgr);
    int code = -1;
    const HRESULT init = mgr->GetInitStatus();
    const HRESULT signedIn = mgr->Authorize(kAccessTokenW, &code);
    if (init != S_OK || signedIn != S_OK) {
      ADD_FAILURE() << std::hex << init << " " << signedIn << std::dec << " "
                    << code;
      ++failures;
    }
  }
  stop = true;
  editor.join();
  EXPECT_EQ(failures, 0);
}

// A new name that is another spelling of a sibling's (composed or
// decomposed) is a conflict; one with direction or invisible marks is
// refused (4). An item that has such a name already keeps working.
TEST_P(LocalStoreTest, NewNamesThatLookLikeOthersAreRefused) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "content");
  const std::wstring composed = L"/Caf\u00e9";
  const std::wstring decomposed = L"/Cafe\u0301";
  ASSERT_EQ(CreateFolder(*mgr, composed.c_str(), {}), S_OK);
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/d/\u00c5.txt", LocalW("f")}}).first, S_OK);
  int server = -1;
  const struct {
    const char *what;
    std::function<HRESULT()> make;
    HRESULT result;
  } cases[] = {
      {"a folder spelled decomposed",
       [&] { return CreateFolder(*mgr, decomposed.c_str(), {}); },
       kServerFailed},
      {"a file below it",
       [&] {
         RecordingSink sink;
         return Upload(*mgr, sink, {{decomposed + L"/x", LocalW("f")}}).first;
       },
       kServerFailed},
      {"a file spelled decomposed",
       [&] {
         RecordingSink sink;
         return Upload(*mgr, sink, {{L"/d/A\u030a.txt", LocalW("f")}}).first;
       },
       kServerFailed},
      {"a move to the other spelling",
       [&] { return mgr->MoveCloudItem(L"/d", decomposed.c_str(), &server); },
       kServerFailed},
      {"a right-to-left override",
       [&] { return CreateFolder(*mgr, L"/gpj.\u202eexe", {}); }, kInvalidPath},
      {"a zero-width space",
       [&] {
         RecordingSink sink;
         return Upload(*mgr, sink, {{L"/d/a\u200bb", LocalW("f")}}).first;
       },
       kInvalidPath},
      {"a byte-order mark in a folder made for a file",
       [&] {
         RecordingSink sink;
         return Upload(*mgr, sink, {{L"/\ufeffe/x", LocalW("f")}}).first;
       },
       kInvalidPath},
      {"an isolate in a copy's name",
       [&] { return mgr->CopyCloudFolder(L"/d", L"/d\u2066x", 0, &server); },
       kInvalidPath},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.make(), c.result);
  }
  // The codes of a conflict with an item of that very name.
  for (const wchar_t *name : {L"Cafe\u0301", L"Caf\u00e9"}) {
    SCOPED_TRACE("a rename");
    server = -1;
    EXPECT_EQ(mgr->RenameCloudItem(L"/d", name, &server), kServerFailed);
    EXPECT_EQ(server, 409);
  }
  server = -1;
  EXPECT_EQ(mgr->RenameCloudItem(L"/d", L"x\u200dy", &server), kInvalidPath);
  EXPECT_EQ(server, 400);
  bool exists = true;
  EXPECT_EQ(mgr->QueryCloudFolderExist(decomposed.c_str(), &exists, &server),
            S_OK);
  EXPECT_FALSE(exists);
  EXPECT_EQ(CreateFolder(*mgr, composed.c_str(), {{L"k", L"v"}}), S_OK);

  // A store made before the rules may hold such names.
  Sql("UPDATE items SET path = '/d/a' || char(0x202e) || 'b' "
      "WHERE path = '/d/' || char(0xc5) || '.txt'");
  const std::wstring odd = L"/d/a\u202eb";
  RecordingSink down;
  EXPECT_EQ(Download(*mgr, down, {{odd, LocalW("got")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "got"), "content");
  EXPECT_EQ(mgr->CopyCloudFolder(L"/d", L"/e", 0, &server), S_OK);
  EXPECT_EQ(mgr->MoveCloudItem(L"/e/a\u202eb", L"/Caf\u00e9/a\u202eb", &server),
            S_OK);
  RecordingSink copied;
  EXPECT_EQ(
      Download(*mgr, copied, {{L"/Caf\u00e9/a\u202eb", LocalW("got2")}}).first,
      S_OK);
  EXPECT_EQ(mgr->DeleteCloudItem(odd.c_str(), &server), S_OK);
}

TEST_P(LocalStoreTest, AnUploadFromAFifoIsRefusedWithoutBlocking) {
  MgrPtr mgr = SignedIn();
  ASSERT_EQ(::mkfifo((local_ / "fifo").c_str(), 0600), 0);
  RecordingSink up;
  EXPECT_EQ(Upload(*mgr, up, {{L"/f", LocalW("fifo")}}).first, kReadLocal);
  // The unreadable source is treated like other failures of an item: the sink is asked once
  // whether to retry.
  EXPECT_EQ(up.retryQuestions(), 1);
}

// The lookup of a download and its reading of the content are apart: a
// file replaced between them comes in its newer version, one deleted
// between them is missing (7), never a damaged store (15). Here the
// replacement is made while the download's first file waits for a retry.
TEST_P(LocalStoreTest, ADownloadRacingAReplacementGetsTheNewerVersion) {
  MgrPtr mgr = SignedIn();
  MgrPtr other = SignedIn();
  WriteFile(local_ / "a", "first file");
  WriteFile(local_ / "b", "old version");
  WriteFile(local_ / "b2", "the version that replaced it");
  RecordingSink up;
  ASSERT_EQ(
      Upload(*mgr, up, {{L"/a", LocalW("a")}, {L"/b", LocalW("b")}}).first,
      S_OK);
  const struct {
    const char *what;
    std::function<void()> meanwhile;
    HRESULT result;
    const char *got;
  } cases[] = {
      {"replaced",
       [&] {
         RecordingSink again;
         EXPECT_EQ(Upload(*other, again, {{L"/b", LocalW("b2")}}).first, S_OK);
       },
       S_OK, "the version that replaced it"},
      {"deleted",
       [&] {
         int server = -1;
         EXPECT_EQ(other->DeleteCloudItem(L"/b", &server), S_OK);
       },
       kNotFound, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(local_ / "later");
    fs::remove(local_ / "got-b");
    RecordingSink down;
    down.onRetry = [&](const std::wstring &) {
      c.meanwhile();
      fs::create_directories(local_ / "later");
      return true;
    };
    EXPECT_EQ(Download(*mgr, down,
                       {{L"/a", LocalW("later/a")}, {L"/b", LocalW("got-b")}})
                  .first,
              c.result);
    EXPECT_EQ(down.retryQuestions(), 1);
    if (c.got != nullptr) {
      EXPECT_EQ(ReadFile(local_ / "got-b"), c.got);
    } else {
      EXPECT_FALSE(fs::exists(local_ / "got-b"));
    }
  }
}

// The store's own files are no download's destination (14, without a retry
// question): not settings.json, the catalog, content, nor the store reached
// through a link.
TEST_P(LocalStoreTest, ADownloadIntoTheStoreIsRefused) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "{}");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  fs::create_directory_symlink(root(), local_ / "linked");
  const std::string settings = ReadFile(root() / "settings.json");
  for (const fs::path &target :
       {root() / "settings.json", root() / "catalog.db",
        root() / "content" / "new", root() / "tmp" / "x",
        local_ / "linked" / "settings.json"}) {
    SCOPED_TRACE(target.string());
    RecordingSink down;
    down.onRetry = [](const std::wstring &) { return true; };
    EXPECT_EQ(Download(*mgr, down,
                       {{L"/f", utf8::DecodeSurrogateEscape(target.string())}})
                  .first,
              kWriteLocal);
    EXPECT_EQ(down.retryQuestions(), 0);
  }
  EXPECT_EQ(ReadFile(root() / "settings.json"), settings);
  EXPECT_FALSE(fs::exists(root() / "content" / "new"));
  EXPECT_EQ(Open(), S_OK);
  // Beside the store is fine.
  RecordingSink down;
  EXPECT_EQ(Download(*mgr, down,
                     {{L"/f", utf8::DecodeSurrogateEscape(
                                  (dir_ / "beside.json").string())}})
                .first,
            S_OK);
}

// Runs `prepare` and then `step` in a forked process, the step with exactly
// `free` descriptors left (RLIMIT_NOFILE lowered, the rest filled), and
// returns the step's result, or E_FAIL when the process died.
HRESULT WithFreeDescriptors(int free, const std::function<void()> &prepare,
                            const std::function<HRESULT()> &step) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return E_FAIL;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    prepare();
    struct rlimit low {};
    ::getrlimit(RLIMIT_NOFILE, &low);
    low.rlim_cur = std::min<rlim_t>(low.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      filler.push_back(fd);
    }
    for (int i = 0; i < free && !filler.empty(); ++i) {
      ::close(filler.back());
      filler.pop_back();
    }
    HRESULT hr = E_FAIL;
    try {
      hr = step();
    } catch (...) {
    }
    if (::write(pipeFds[1], &hr, sizeof hr) != sizeof hr) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  HRESULT hr = E_FAIL;
  if (::read(pipeFds[0], &hr, sizeof hr) != sizeof hr) hr = E_FAIL;
  ::close(pipeFds[0]);
  ::waitpid(pid, nullptr, 0);
  return hr;
}

// Out of descriptors is reported as such (0x80070004) wherever it happens:
// opening the store, an upload, a download. With enough of them the same
// calls succeed.
TEST_P(LocalStoreTest, RunningOutOfDescriptorsIsReportedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
  WriteFile(local_ / "f", Pattern(100000));
  {
    MgrPtr mgr = SignedIn();
    RecordingSink up;
    ASSERT_EQ(Upload(*mgr, up, {{L"/stored", LocalW("f")}}).first, S_OK);
  }
  MgrPtr mgr;
  const auto nothing = [] {};
  const auto signIn = [&] { mgr = SignedIn(); };
  const auto openStore = [&] { return Open(); };
  const auto upload = [&] {
    RecordingSink up;
    return Upload(*mgr, up, {{L"/up", LocalW("f")}}).first;
  };
  const auto download = [&] {
    RecordingSink down;
    return Download(*mgr, down, {{L"/stored", LocalW("copy")}}).first;
  };
  const struct {
    const char *what;
    std::function<void()> prepare;
    std::function<HRESULT()> step;
  } cases[] = {{"open", nothing, openStore},
               {"upload", signIn, upload},
               {"download", signIn, download}};
  for (const auto &c : cases) {
    bool succeeded = false;
    for (int free = 0; free <= 24; ++free) {
      SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(free) +
                   " free");
      const HRESULT hr = WithFreeDescriptors(free, c.prepare, c.step);
      if (hr == S_OK) {
        succeeded = true;
        continue;
      }
      EXPECT_EQ(static_cast<unsigned>(hr),
                static_cast<unsigned>(kTooManyOpenFiles));
    }
    EXPECT_TRUE(succeeded) << c.what;
  }
  EXPECT_EQ(WithFreeDescriptors(0, nothing, openStore), kTooManyOpenFiles);
}

// Writers that died leave files behind; the next opening of the store
// removes those whose writer's lock is free, and nothing else.
TEST_P(LocalStoreTest, OpeningTheStoreCollectsLeftoversOfGoneWriters) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "kept content");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  // Closes the store first, since leftovers are collected when it is opened.
  mgr.reset();
  // 2 + 30 characters give a name of 32, placed in the folder named by its first two, "ab". No
  // catalog row refers to it.
  const std::string orphan = "ab" + std::string(30, 'c');
  const std::string lockedOrphan = "ab" + std::string(30, 'd');
  fs::create_directories(root() / "content" / "ab");
  WriteFile(root() / "tmp" / "gone.part", "half an upload");
  WriteFile(root() / "tmp" / "live.part", "an upload in progress");
  WriteFile(root() / "content" / "ab" / orphan, "never committed");
  WriteFile(root() / "content" / "ab" / lockedOrphan, "being committed");
  // The live writers: another holder of each file's lock.
  UniqueFdForTest live(root() / "tmp" / "live.part");
  UniqueFdForTest committing(root() / "content" / "ab" / lockedOrphan);

  ASSERT_EQ(Open(), S_OK);
  EXPECT_FALSE(fs::exists(root() / "tmp" / "gone.part"));
  EXPECT_FALSE(fs::exists(root() / "content" / "ab" / orphan));
  EXPECT_TRUE(fs::exists(root() / "tmp" / "live.part"));
  EXPECT_TRUE(fs::exists(root() / "content" / "ab" / lockedOrphan));
  // The committed file is untouched.
  MgrPtr again = SignedIn();
  RecordingSink down;
  ASSERT_EQ(Download(*again, down, {{L"/f", LocalW("back")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "back"), "kept content");
}

// Publication times travel in 32 signed bits: one that would not fit is
// refused rather than clamped.
TEST_P(LocalStoreTest, APublicationTimePast2038IsRefused) {
  MgrPtr mgr = SignedIn();
  const std::vector<std::pair<std::wstring, Pairs>> hx = {
      {L"hx", {{L"category", L"1"}}}};
  ASSERT_EQ(CreateFolder(*mgr, L"/pub/a", {}, hx), S_OK);
  // 2147483647 is 2^31 - 1, the largest value that fits. Publication times must grow, so the next
  // one would have to be at least 2^31.
  Sql("UPDATE hx_pub SET ts = 2147483647");
  EXPECT_EQ(CreateFolder(*mgr, L"/pub/b", {}, hx), kServerFailed);
  bool exists = true;
  // The folder must be missing as well: a refused publication undoes the whole creation and leaves
  // no unpublished folder behind.
  EXPECT_EQ(mgr->QueryCloudFolderExist(L"/pub/b", &exists, nullptr), S_OK);
  EXPECT_FALSE(exists);
}

// A relative store location is resolved once, when the store is opened: a
// later change of the working directory does not move it.
TEST_P(LocalStoreTest, ARelativeLocationIsResolvedWhenOpened) {
  const fs::path cwd = fs::current_path();
  // From here the relative location "store" means the store that the harness made.
  fs::current_path(dir_);
  ::setenv("CLOUDMGR_ROOT", "store", 1);
  MgrPtr mgr(cloudmgr::NewCloudMgr(cloudmgr::LocalBackendProvider()));
  Init(*mgr);
  int code = -1;
  ASSERT_EQ(mgr->Authorize(kAccessTokenW, &code), S_OK);
  // A second directory also called "store" waits in the new working directory: resolving the
  // location again for each access would lead the upload there.
  fs::create_directories(dir_ / "elsewhere" / "store");
  fs::current_path(dir_ / "elsewhere");
  WriteFile(local_ / "f", "x");
  RecordingSink up;
  EXPECT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  fs::current_path(cwd);
  ::unsetenv("CLOUDMGR_ROOT");
  // The one stored content is in the original store, and the other directory stayed empty.
  EXPECT_EQ(BlobCount(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere" / "store"));
}

// Runs with the local harness alone, since these tests reach into files that the store keeps on
// disk. The function uses the harness name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Local, LocalStoreTest, ::testing::Values("local"),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace storetest
