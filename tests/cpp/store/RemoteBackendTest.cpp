// What only the remote backend has: the settings that choose it, stores of
// other users, content in parts, engines that stop answering, and the
// process's bound on catalog connections. Runs when the remote engines are
// named (tools/remote/run-remote-tests.sh).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "LoopbackServer.h"
#include "RemoteEngines.h"
#include "StoreTestSupport.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/remote/Admin.h"
#include "cloudmgr/remote/Http.h"
#include "cloudmgr/remote/Pg.h"
#include "cloudmgr/remote/RemoteBackend.h"
#include "cloudmgr/remote/S3ContentStore.h"

namespace storetest {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> RemoteOnly() {
  if (RemoteEnginesNamed()) return {"remote"};
  return {};
}

// Stops processes (SIGSTOP) until it goes, so that they neither answer nor
// close their connections: an engine that hangs.
class Frozen {
 public:
  explicit Frozen(std::vector<int> pids) : pids_(std::move(pids)) {
    for (int pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~Frozen() {
    for (int pid : pids_) ::kill(pid, SIGCONT);
  }
  Frozen(const Frozen &) = delete;
  Frozen &operator=(const Frozen &) = delete;

 private:
  std::vector<int> pids_;
};

// A server on a loopback port that answers a client's request for TLS with
// `answer` and then hangs up: "N" as a catalog without TLS does, "S" as
// one going away in the handshake does.
class HangingUpCatalog {
 public:
  explicit HangingUpCatalog(char answer) : answer_(answer) {}
  int port() const { return server_.port(); }
  int asked() const { return asked_; }

 private:
  const char answer_;
  std::atomic<int> asked_{0};
  storetest::LoopbackServer server_{[this](int client, int) {
    char request[8];
    if (::read(client, request, sizeof request) == 8) {
      ++asked_;
      if (::write(client, &answer_, 1) != 1) return;
    }
  }};
};

class RemoteBackendTest : public StoreTest {
 protected:
  const RemoteEngines::Account &account() { return RemoteAccountOf(*backend_); }
  cloudmgr::RemoteSettings Settings() {
    return engines_.Settings(account().role);
  }

  static MgrPtr Open(const cloudmgr::RemoteSettings &settings) {
    MgrPtr mgr(
        cloudmgr::NewCloudMgr(cloudmgr::RemoteBackendProvider(settings)));
    Init(*mgr);
    return mgr;
  }

  static MgrPtr SignedInWith(const cloudmgr::RemoteSettings &settings) {
    MgrPtr mgr = Open(settings);
    int code = -1;
    EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), S_OK);
    return mgr;
  }

  // Starts a transfer of one file and waits for its first progress report.
  static UINT StartAndWaitForProgress(ICloudMgr &mgr, RecordingSink &sink,
                                      HCLOUDPROGRESSPROXY proxy, bool upload,
                                      const std::wstring &cloud,
                                      const std::wstring &local,
                                      int waitMs = 5000) {
    ICloudItemList *items = mgr.CreateItemList();
    items->AddItem(cloud.c_str(), local.c_str(), nullptr, nullptr, nullptr,
                   nullptr, nullptr);
    UINT tid = 0;
    const HRESULT hr = upload ? mgr.UploadFolderFile(items, proxy, &tid)
                              : mgr.DownloadFiles(items, proxy, &tid);
    mgr.ReleaseItemList(items);
    EXPECT_EQ(hr, S_OK);
    // The first report is the start (0 bytes): wait for moved bytes.
    const auto moving = [&] {
      const auto progress = sink.progress();
      return !progress.empty() && progress.back().overallSent > 0;
    };
    for (int i = 0; i < waitMs / 5 && !moving(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(moving());
    return tid;
  }

  // The desktop role's credentials as the backend signs in with them.
  static cloudmgr::remote::Credentials DesktopCredentials(
      const cloudmgr::RemoteSettings &settings) {
    cloudmgr::remote::Credentials creds;
    creds.conninfo = settings.catalog;
    creds.caFile = settings.caFile;
    creds.timeoutSeconds = settings.timeoutSeconds;
    creds.password = cloudmgr::remote::SecretText(kAccessToken);
    return creds;
  }

  // Gives the process its default pool back when a test that set a smaller
  // one ends.
  struct DefaultPoolLimit {
    ~DefaultPoolLimit() { cloudmgr::remote::Pool::Instance().SetLimit(8); }
  };

  // The connections the catalog's server has open for the store's roles.
  long OpenOnServer(cloudmgr::remote::Connection &admin) {
    return static_cast<long>(
        admin
            .Exec("SELECT count(*) FROM pg_stat_activity "
                  "WHERE usename::text IN ($1::text, $1::text || '_content')",
                  {account().role})
            .int64(0, 0));
  }

  RemoteEngines engines_;
};

TEST_P(RemoteBackendTest, LargeFilesGoUpInPartsAndComeBackWhole) {
  // The engines' part size is 5 MiB: three parts, the last one short.
  MgrPtr mgr = SignedIn();
  const std::string data = Pattern(11 * 1024 * 1024 + 5, 3);
  WriteFile(local_ / "big", data);
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/big", LocalW("big")}}).first, S_OK);
  EXPECT_EQ(up.progress().back().fileSent, static_cast<__int64>(data.size()));
  // The parts go up side by side; the bytes reported never go back.
  for (std::size_t i = 1; i < up.progress().size(); ++i) {
    EXPECT_GE(up.progress()[i].fileSent, up.progress()[i - 1].fileSent);
  }
  EXPECT_EQ(BlobCount(), 1u);
  EXPECT_EQ(backend_->PendingUploads(), 0u);
  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/big", LocalW("back")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "back"), data);
}

TEST_P(RemoteBackendTest, ACancelledUploadInPartsLeavesNothingBehind) {
  // Parts in flight on several connections when the cancel comes.
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "big", Pattern(30 * 1024 * 1024, 7));
  RecordingSink sink;
  sink.cancelAfterProgress = 4;  // the start report, then three
  EXPECT_EQ(Upload(*mgr, sink, {{L"/big", LocalW("big")}}).first, kCancelled);
  EXPECT_EQ(sink.completions(), 1u);
  bool exists = true;
  mgr->QueryCloudFileExist(L"/big", &exists, nullptr, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_EQ(backend_->PendingUploads(), 0u);
  // The multipart upload was aborted: the bucket lists none of this store.
  auto admin = engines_.Admin();
  cloudmgr::remote::Http http({engines_.CaFile(), 10});
  cloudmgr::remote::HttpRequest request;
  request.url = admin
                    ->Exec(
                        "SELECT cloud.admin_presign('GET', '', "
                        "'{\"uploads\": \"\"}'::jsonb)")
                    .text(0, 0);
  const auto listed = http.Send(request, {});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("ListMultipartUploadsResult"), std::string::npos);
  EXPECT_EQ(listed.body.find("<Key>" + account().store + "/"),
            std::string::npos)
      << listed.body;
}

TEST_P(RemoteBackendTest, SettingsThatCannotBeUsedAreRefused) {
  const struct {
    const char *what;
    std::string catalog;
    std::string store;
  } cases[] = {
      {"a password", Settings().catalog + " password=secret", ""},
      {"a password in a URI",
       "postgresql://" + account().role + ":secret@127.0.0.1/cloud", ""},
      {"no user", "host=127.0.0.1 dbname=cloud", ""},
      {"no connection string", "host='unclosed", ""},
      {"a store that is no id", Settings().catalog, "mine"},
  };
  for (const auto &c : cases) {
    cloudmgr::RemoteSettings s = Settings();
    s.catalog = c.catalog;
    s.store = c.store;
    MgrPtr mgr = Open(s);
    EXPECT_EQ(mgr->GetInitStatus(), kFormatChanged) << c.what;
    int code = -1;
    EXPECT_NE(mgr->Authorize(kAccessTokenW, &code), S_OK) << c.what;
  }
}

TEST_P(RemoteBackendTest, TheCatalogIsReachedOverVerifiedTlsOnly) {
  const std::string tls = engines_.TlsDir();
  if (tls.empty()) GTEST_SKIP() << "the engines run without TLS";
  {
    // The right CA: signed in, and the server sees TLS.
    MgrPtr mgr = SignedIn();
    ASSERT_EQ(CreateFolder(*mgr, L"/tls", {}), S_OK);
    auto admin = engines_.Admin();
    EXPECT_EQ(admin
                  ->Exec("SELECT bool_and(s.ssl) FROM pg_stat_ssl s JOIN "
                         "pg_stat_activity a USING (pid) WHERE a.usename = $1",
                         {account().role})
                  .text(0, 0),
              "t");
  }
  HangingUpCatalog plain('N');
  HangingUpCatalog leaving('S');
  const struct {
    const char *what;
    std::string caFile;
    std::string catalog;
    int initCode;
    int server;
  } cases[] = {
      // The system's CAs do not know the engines' CA.
      {"no CA file", "", Settings().catalog, kServiceClosed,
       cloudmgr::remote::kServerTlsRefused},
      {"another CA", tls + "/other-ca.pem", Settings().catalog, kServiceClosed,
       cloudmgr::remote::kServerTlsRefused},
      {"a CA file that is not there", tls + "/none.pem", Settings().catalog,
       kServiceClosed, cloudmgr::remote::kServerTlsRefused},
      // A server without TLS is never spoken to in plain text.
      {"a server without TLS", engines_.CaFile(),
       "host=127.0.0.1 port=" + std::to_string(plain.port()) +
           " dbname=cloud user=" + account().role,
       kServiceClosed, cloudmgr::remote::kServerTlsRefused},
      // A server that hangs up in the handshake may answer the next try.
      {"a server going away", engines_.CaFile(),
       "host=127.0.0.1 port=" + std::to_string(leaving.port()) +
           " dbname=cloud user=" + account().role,
       kServiceClosed, cloudresult::kServerUnavailable},
      // Asked for no TLS, the server refuses the connection.
      {"sslmode=disable", engines_.CaFile(),
       Settings().catalog + " sslmode=disable", S_OK,
       cloudmgr::remote::kServerTlsRequired},
  };
  for (const auto &c : cases) {
    cloudmgr::RemoteSettings s = Settings();
    s.caFile = c.caFile;
    s.catalog = c.catalog;
    MgrPtr mgr = Open(s);
    EXPECT_EQ(mgr->GetInitStatus(), c.initCode) << c.what;
    int code = -1;
    EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), kServiceClosed) << c.what;
    // The backend says which: the server's TLS refused, or TLS required.
    int server = 0;
    try {
      cloudmgr::RemoteBackendProvider(s)->Open()->SignIn("access-token");
    } catch (const cloudmgr::CloudError &e) {
      server = e.server();
    }
    EXPECT_EQ(server, c.server) << c.what;
  }
  EXPECT_GT(plain.asked(), 0);
  EXPECT_GT(leaving.asked(), 0);
}

TEST_P(RemoteBackendTest, TheObjectStoreIsReachedOverVerifiedTlsOnly) {
  const std::string tls = engines_.TlsDir();
  if (tls.empty()) GTEST_SKIP() << "the engines run without TLS";
  MgrPtr writer = SignedIn();
  WriteFile(local_ / "f", Pattern(64 * 1024));
  RecordingSink up;
  ASSERT_EQ(Upload(*writer, up, {{L"/f", LocalW("f")}}).first, S_OK);
  // The catalog's CA alone: signed in, but the object store is not trusted.
  cloudmgr::RemoteSettings s = Settings();
  s.caFile = tls + "/catalog-ca.pem";
  MgrPtr mgr = SignedInWith(s);
  RecordingSink again;
  EXPECT_EQ(Upload(*mgr, again, {{L"/g", LocalW("f")}}).first, kWriteServer);
  RecordingSink down;
  EXPECT_EQ(Download(*mgr, down, {{L"/f", LocalW("back")}}).first, kReadServer);
  EXPECT_FALSE(fs::exists(local_ / "back"));
  EXPECT_EQ(backend_->PendingUploads(), 0u);
  // What the client saw: a refused certificate, not a missing server.
  for (const std::string &ca : {tls + "/catalog-ca.pem", std::string()}) {
    cloudmgr::remote::Http http({ca, 10});
    cloudmgr::remote::HttpRequest request;
    request.url = engines_.s3.at("S3_ENDPOINT") + "/";
    const auto r = http.Send(request, {});
    EXPECT_EQ(r.end, cloudmgr::remote::HttpResponse::kNetwork) << ca;
    EXPECT_TRUE(r.tlsRefused) << ca << ": " << r.error;
  }
  cloudmgr::remote::Http http({engines_.CaFile(), 10});
  cloudmgr::remote::HttpRequest request;
  request.url = engines_.s3.at("S3_ENDPOINT") + "/";
  EXPECT_EQ(http.Send(request, {}).end,
            cloudmgr::remote::HttpResponse::kAnswered);
}

TEST_P(RemoteBackendTest, AnotherUsersStoreIsNeitherReadNorWritten) {
  auto admin = engines_.Admin();
  const auto other = engines_.MakeAccount(*admin, "other@example.org", 1 << 20,
                                          0, "other-token", "other-content");
  // The other user's file.
  cloudmgr::RemoteSettings theirs = engines_.Settings(other.role);
  MgrPtr owner = Open(theirs);
  int code = -1;
  ASSERT_EQ(owner->Authorize(L"other-token", &code), S_OK);
  ASSERT_EQ(CreateFolder(*owner, L"/private", {{L"k", L"v"}}), S_OK);

  // Naming their store: the sign-in is refused.
  cloudmgr::RemoteSettings s = Settings();
  s.store = other.store;
  MgrPtr intruder = Open(s);
  EXPECT_EQ(intruder->Authorize(kAccessTokenW, &code), kNotSignedIn);
  EXPECT_EQ(code, 401);
  // Their role with this user's token: refused too.
  MgrPtr impostor = Open(theirs);
  EXPECT_EQ(impostor->Authorize(kAccessTokenW, &code), kNotSignedIn);
  EXPECT_EQ(code, 401);
  // Signed in to its own store, this user sees nothing of theirs, and what
  // it writes lands in its own store.
  MgrPtr mine = SignedIn();
  bool exists = true;
  EXPECT_EQ(mine->QueryCloudFolderExist(L"/private", &exists, nullptr), S_OK);
  EXPECT_FALSE(exists);
  ASSERT_EQ(CreateFolder(*mine, L"/private/mine", {}), S_OK);
  EXPECT_EQ(owner->QueryCloudFolderExist(L"/private/mine", &exists, nullptr),
            S_OK);
  EXPECT_FALSE(exists);
  admin->Exec("SELECT cloud.admin_drop_role($1)", {other.role + "_content"});
  admin->Exec("SELECT cloud.admin_drop_role($1)", {other.role});
}

TEST_P(RemoteBackendTest, AnExpiredUrlIsRenewedOnce) {
  // URLs that live a second, and parts that take more than that: the parts
  // after the first few that go up at once find their URLs expired when
  // their turn comes.
  auto admin = engines_.Admin();
  admin->Exec("SELECT cloud.admin_set_limits(1, NULL, NULL, NULL)");
  struct Restore {
    cloudmgr::remote::Connection &admin;
    ~Restore() {
      admin.Exec("SELECT cloud.admin_set_limits(900, NULL, NULL, NULL)");
    }
  } restore{*admin};
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  const std::string data = Pattern(40 * 1024 * 1024, 5);
  WriteFile(local_ / "slow", data);
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/slow", LocalW("slow")}}).first, S_OK);
  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/slow", LocalW("back")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "back"), data);
}

TEST_P(RemoteBackendTest, ACatalogThatStopsMidUploadFailsInBoundedTime) {
  cloudmgr::RemoteSettings s = Settings();
  s.timeoutSeconds = 3;
  SlowTransfers();
  MgrPtr mgr = SignedInWith(s);
  WriteFile(local_ / "f", Pattern(4 * 1024 * 1024));
  RecordingSink sink;
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
  HRESULT hr = S_OK;
  double seconds = 0;
  {
    StartAndWaitForProgress(*mgr, sink, proxy, true, L"/f", LocalW("f"));
    Frozen catalog(engines_.CatalogPids());
    const auto start = Clock::now();
    hr = sink.WaitDone().first;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  mgr->ReleaseProgressProxy(proxy);
  EXPECT_EQ(hr, kWriteServer);
  // The stalled call waits the timeout and 5 s; the give-up does not wait
  // for the catalog again.
  EXPECT_LT(seconds, 2 * s.timeoutSeconds + 10.0);
  // The commit may have reached the server before it stopped, and then runs
  // once it goes on (its answer was lost): the file is there whole or not at
  // all.
  ::unsetenv("CLOUDMGR_RATE_LIMIT");
  MgrPtr after = SignedIn();
  bool exists = false;
  EXPECT_EQ(after->QueryCloudFileExist(L"/f", &exists, nullptr, nullptr), S_OK);
  if (exists) {
    RecordingSink down;
    ASSERT_EQ(Download(*after, down, {{L"/f", LocalW("back")}}).first, S_OK);
    EXPECT_EQ(ReadFile(local_ / "back"), ReadFile(local_ / "f"));
  }
  EXPECT_EQ(backend_->PendingUploads(), exists ? 0u : 1u);
}

TEST_P(RemoteBackendTest,
       AnObjectStoreThatStallsMidDownloadFailsInBoundedTime) {
  // Larger than what the sockets' buffers hold.
  MgrPtr writer = SignedIn();
  WriteFile(local_ / "f", Pattern(32 * 1024 * 1024));
  RecordingSink up;
  ASSERT_EQ(Upload(*writer, up, {{L"/f", LocalW("f")}}).first, S_OK);

  cloudmgr::RemoteSettings s = Settings();
  s.timeoutSeconds = 3;
  SlowTransfers();
  MgrPtr mgr = SignedInWith(s);
  RecordingSink sink;
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
  HRESULT hr = S_OK;
  double seconds = 0;
  {
    StartAndWaitForProgress(*mgr, sink, proxy, false, L"/f", LocalW("copy"));
    Frozen store(engines_.ObjectStorePids());
    const auto start = Clock::now();
    hr = sink.WaitDone().first;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  mgr->ReleaseProgressProxy(proxy);
  EXPECT_EQ(hr, kReadServer);
  // One timeout without progress ends it, resumes and all.
  EXPECT_LT(seconds, 2 * s.timeoutSeconds + 10.0);
  EXPECT_FALSE(fs::exists(local_ / "copy"));
}

TEST_P(RemoteBackendTest, ConnectionsStayWithinTheProcessLimit) {
  cloudmgr::RemoteSettings s = Settings();
  s.maxConnections = 3;
  std::vector<MgrPtr> mgrs;
  for (int i = 0; i < 6; ++i) mgrs.push_back(SignedInWith(s));
  auto admin = engines_.Admin();
  std::atomic<bool> done{false};
  std::atomic<long> most{0}, mostOnServer{0};
  std::thread watcher([&] {
    while (!done) {
      most =
          std::max<long>(most, cloudmgr::remote::Pool::Instance().OpenCount());
      mostOnServer = std::max<long>(
          mostOnServer,
          admin
              ->Exec("SELECT count(*) FROM pg_stat_activity WHERE usename = $1",
                     {account().role})
              .int64(0, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&, i] {
      for (int n = 0; n < 15; ++n) {
        const std::wstring path =
            L"/w" + std::to_wstring(i) + L"/" + std::to_wstring(n);
        if (CreateFolder(*mgrs[i], path.c_str(), {}) != S_OK) ++failures;
        bool exists = false;
        mgrs[i]->QueryCloudFolderExist(path.c_str(), &exists, nullptr);
        if (!exists) ++failures;
      }
    });
  }
  for (auto &t : workers) t.join();
  done = true;
  watcher.join();
  cloudmgr::remote::Pool::Instance().SetLimit(8);
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, 3);
  EXPECT_LE(mostOnServer, 3);
  EXPECT_GE(mostOnServer, 1);
}

TEST_P(RemoteBackendTest, ReleasedInstancesGiveTheirConnectionsBack) {
  // As the module uses the library: two instances a session, both signed in
  // to both services and called from three threads, then released; session
  // after session, in a process that holds two connections at most.
  cloudmgr::RemoteSettings s = Settings();
  s.maxConnections = 2;
  const DefaultPoolLimit restore;
  auto &pool = cloudmgr::remote::Pool::Instance();
  std::atomic<int> failures{0};
  std::atomic<long> longestMs{0};
  for (int session = 0; session < 4; ++session) {
    {
      MgrPtr general = SignedInWith(s);
      MgrPtr media = SignedInWith(s);
      int server = -1;
      ASSERT_EQ(general->AuthorizeHX(L"rev-api", kContentTokenW, &server),
                S_OK);
      ASSERT_EQ(media->AuthorizeHX(L"rev-api", kContentTokenW, &server), S_OK);
      std::vector<std::thread> callers;
      for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i] {
          ICloudMgr &mgr = i == 1 ? *media : *general;
          for (int n = 0; n < 10; ++n) {
            const auto start = Clock::now();
            CloudAccountInfo info{};
            int code = -1;
            if (mgr.GetAccountInfo(&info, &code) != S_OK) ++failures;
            bool exists = true;
            if (mgr.QueryCloudFolderExist(L"/none", &exists, &code) != S_OK) {
              ++failures;
            }
            int pages = -1;
            LONG latest = -1;
            if (mgr.GetChangePageCountHX(&pages, 0, &latest, 10, 0, &code) !=
                S_OK) {
              ++failures;
            }
            const long ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::now() - start)
                    .count());
            long seen = longestMs.load();
            while (ms > seen && !longestMs.compare_exchange_weak(seen, ms)) {
            }
          }
        });
      }
      for (auto &t : callers) t.join();
    }
    EXPECT_EQ(pool.OpenCount(), 0u) << "after session " << session;
  }
  EXPECT_EQ(failures, 0);
  // Three calls for two places: each waits for a statement at most, never
  // for the timeout.
  EXPECT_LT(longestMs, s.timeoutSeconds * 1000L);
  // The server sees them go too (a server process ends shortly after its
  // connection closed).
  auto admin = engines_.Admin();
  long open = OpenOnServer(*admin);
  for (int i = 0; i < 200 && open != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    open = OpenOnServer(*admin);
  }
  EXPECT_EQ(open, 0);
}

TEST_P(RemoteBackendTest, ASignInWaitsForAPlaceWithinTheRolesLimit) {
  // The role's connections are shared with its other processes: here two
  // of another process take every place the server allows the role.
  auto admin = engines_.Admin();
  admin->Exec(("ALTER ROLE " + account().role + " CONNECTION LIMIT 2").c_str());
  cloudmgr::RemoteSettings s = Settings();
  s.timeoutSeconds = 3;
  auto elsewhere =
      std::make_unique<cloudmgr::remote::Connection>(DesktopCredentials(s));
  const cloudmgr::remote::Connection also(DesktopCredentials(s));
  MgrPtr mgr = Open(s);
  int code = -1;
  // While they stay, a sign-in waits out its timeout and gives up.
  const auto start = Clock::now();
  EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), kServiceClosed);
  EXPECT_EQ(code, 503);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(),
            s.timeoutSeconds + 5.0);
  // One goes while a sign-in waits: the sign-in takes its place.
  std::thread leaving([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    elsewhere.reset();
  });
  EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), S_OK);
  EXPECT_EQ(code, 0);
  leaving.join();
  bool exists = true;
  EXPECT_EQ(mgr->QueryCloudFolderExist(L"/none", &exists, &code), S_OK);
}

TEST_P(RemoteBackendTest, AReleaseDoesNotWaitForATransfersPlace) {
  // Every place of the process is taken while an upload's bytes move, so
  // that its commit waits for one; then the upload is released.
  cloudmgr::RemoteSettings s = Settings();
  s.maxConnections = 2;
  const DefaultPoolLimit restore;
  SlowTransfers();
  MgrPtr mgr = SignedInWith(s);
  const std::int64_t size = 4 * 1024 * 1024;  // one PUT of half a second
  WriteFile(local_ / "f", Pattern(size));
  RecordingSink sink;
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
  StartAndWaitForProgress(*mgr, sink, proxy, true, L"/f", LocalW("f"));
  auto &pool = cloudmgr::remote::Pool::Instance();
  const auto creds = DesktopCredentials(s);
  const auto sent = [&] {
    const auto progress = sink.progress();
    return progress.empty() ? 0 : progress.back().fileSent;
  };
  double seconds = 0;
  {
    const auto first = pool.Acquire(creds);
    const auto second = pool.Acquire(creds);
    for (int i = 0; i < 400 && sent() < size; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(sent(), size);
    const auto start = Clock::now();
    mgr->ReleaseProgressProxy(proxy);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  pool.Forget(creds);
  EXPECT_EQ(sink.WaitDone().first, kCancelled);
  // The timeout is 10 s: the release waited for no place.
  EXPECT_LT(seconds, 5.0);
  bool exists = true;
  EXPECT_EQ(mgr->QueryCloudFileExist(L"/f", &exists, nullptr, nullptr), S_OK);
  EXPECT_FALSE(exists);
  mgr.reset();
  EXPECT_EQ(pool.OpenCount(), 0u);
}

TEST_P(RemoteBackendTest, IdleConnectionsGoAfterTheIdleTimeAndComeBack) {
  // A signed-in instance that makes no call holds no connection once the
  // idle time has passed, and its next calls open what they need.
  cloudmgr::RemoteSettings s = Settings();
  s.idleTimeoutSeconds = 1;
  auto &pool = cloudmgr::remote::Pool::Instance();
  struct DefaultIdleTimeout {
    ~DefaultIdleTimeout() {
      cloudmgr::remote::Pool::Instance().SetIdleTimeout(
          cloudmgr::remote::kDefaultIdleTimeoutSeconds);
    }
  } restore;
  MgrPtr mgr = SignedInWith(s);
  int server = -1;
  ASSERT_EQ(mgr->AuthorizeHX(L"rev-api", kContentTokenW, &server), S_OK);
  const auto calls = [&] {
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&] {
        CloudAccountInfo info{};
        int code = -1;
        if (mgr->GetAccountInfo(&info, &code) != S_OK) ++failures;
        int pages = -1;
        LONG latest = -1;
        if (mgr->GetChangePageCountHX(&pages, 0, &latest, 10, 0, &code) !=
            S_OK) {
          ++failures;
        }
      });
    }
    for (auto &t : callers) t.join();
    return failures.load();
  };
  ASSERT_EQ(calls(), 0);
  auto admin = engines_.Admin();
  EXPECT_GE(OpenOnServer(*admin), 2);  // the desktop's and the content's
  const auto waitForNone = [&] {
    long open = OpenOnServer(*admin);
    for (int i = 0; i < 200 && (open != 0 || pool.OpenCount() != 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      open = OpenOnServer(*admin);
    }
    return open;
  };
  EXPECT_EQ(waitForNone(), 0);
  EXPECT_EQ(pool.OpenCount(), 0u);
  // Still signed in to both: the calls open connections again, which go
  // again in their turn.
  bool signedIn = false;
  EXPECT_EQ(mgr->IsAuthorized(&signedIn), S_OK);
  EXPECT_TRUE(signedIn);
  EXPECT_EQ(calls(), 0);
  EXPECT_GE(OpenOnServer(*admin), 2);
  EXPECT_EQ(waitForNone(), 0);
}

// Stops or starts an engine in place (tools/remote/restart-engine.sh).
void RestartEngine(const char *what) {
  const bool catalog = std::string(what) == "catalog";
  const char *env = std::getenv(catalog ? "REMOTE_PG_ENV" : "REMOTE_S3_ENV");
  ASSERT_NE(env, nullptr);
  const std::string command = std::string("bash ") + PCM_REMOTE_TOOLS +
                              "/restart-engine.sh " + what + " '" + env + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The multipart uploads the bucket holds for a store.
std::size_t MultipartUploadsOf(RemoteEngines &engines,
                               const std::string &store) {
  auto admin = engines.Admin();
  cloudmgr::remote::Http http({engines.CaFile(), 10});
  cloudmgr::remote::HttpRequest request;
  request.url =
      admin
          ->Exec(
              "SELECT cloud.admin_presign('GET', '', "
              "jsonb_build_object('uploads', '', 'prefix', $1::text))",
              {store + "/"})
          .text(0, 0);
  const auto listed = http.Send(request, {});
  EXPECT_EQ(listed.status, 200) << listed.body;
  std::size_t count = 0;
  for (auto at = listed.body.find("<Upload>"); at != std::string::npos;
       at = listed.body.find("<Upload>", at + 1)) {
    ++count;
  }
  return count;
}

TEST_P(RemoteBackendTest, AfterTheObjectStoreRestartsTheSameProcessUploads) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "small", Pattern(100 * 1024, 1));
  WriteFile(local_ / "big", Pattern(12 * 1024 * 1024, 2));
  RecordingSink first;
  // Kept connections to the object store, which then goes.
  ASSERT_EQ(Upload(*mgr, first,
                   {{L"/small", LocalW("small")}, {L"/big", LocalW("big")}})
                .first,
            S_OK);
  RestartEngine("kill-object-store");
  RestartEngine("start-object-store");
  for (const char *name : {"small", "big"}) {
    RecordingSink again;
    const std::wstring cloud =
        L"/again-" + std::wstring(name, name + std::strlen(name));
    EXPECT_EQ(Upload(*mgr, again, {{cloud, LocalW(name)}}).first, S_OK) << name;
    RecordingSink down;
    ASSERT_EQ(Download(*mgr, down, {{cloud, LocalW("back")}}).first, S_OK);
    EXPECT_EQ(ReadFile(local_ / "back"), ReadFile(local_ / name));
  }
}

TEST_P(RemoteBackendTest, AnUploadCutByAnObjectStoreCrashGoesUpWhenAskedAgain) {
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "big", Pattern(16 * 1024 * 1024, 3));
  RecordingSink sink;
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
  StartAndWaitForProgress(*mgr, sink, proxy, true, L"/big", LocalW("big"));
  RestartEngine("kill-object-store");
  const HRESULT cut = sink.WaitDone().first;
  mgr->ReleaseProgressProxy(proxy);
  EXPECT_EQ(cut, kWriteServer);
  RestartEngine("start-object-store");
  ::unsetenv("CLOUDMGR_RATE_LIMIT");
  RecordingSink again;
  EXPECT_EQ(Upload(*mgr, again, {{L"/big", LocalW("big")}}).first, S_OK);
  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/big", LocalW("back")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "back"), ReadFile(local_ / "big"));
}

TEST_P(RemoteBackendTest, AfterTheCatalogRestartsTheNextCallsSucceed) {
  cloudmgr::remote::Pool::Instance().SetLimit(8);
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", Pattern(1000, 4));
  // Several pooled connections, all of which the restart closes.
  RecordingSink first;
  ASSERT_EQ(Upload(*mgr, first,
                   {{L"/a/1", LocalW("f")},
                    {L"/a/2", LocalW("f")},
                    {L"/a/3", LocalW("f")}})
                .first,
            S_OK);
  RestartEngine("catalog");
  bool exists = false;
  EXPECT_EQ(mgr->QueryCloudFileExist(L"/a/1", &exists, nullptr, nullptr), S_OK);
  EXPECT_TRUE(exists);
  int pages = 0, latest = 0, code = -1;
  EXPECT_EQ(mgr->GetChangePageCount(&pages, &latest, 100, 0, -1, &code), S_OK);
  EXPECT_GT(latest, 0);
  RecordingSink again;
  EXPECT_EQ(Upload(*mgr, again,
                   {{L"/b/1", LocalW("f")},
                    {L"/b/2", LocalW("f")},
                    {L"/b/3", LocalW("f")}})
                .first,
            S_OK);
}

TEST_P(RemoteBackendTest, ACatalogRestartMidUploadDoesNotFailItsCommit) {
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "big", Pattern(16 * 1024 * 1024, 5));
  RecordingSink sink;
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
  StartAndWaitForProgress(*mgr, sink, proxy, true, L"/big", LocalW("big"));
  RestartEngine("catalog");
  EXPECT_EQ(sink.WaitDone().first, S_OK);
  mgr->ReleaseProgressProxy(proxy);
  ::unsetenv("CLOUDMGR_RATE_LIMIT");
  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/big", LocalW("back")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "back"), ReadFile(local_ / "big"));
}

TEST_P(RemoteBackendTest,
       AfterObjectStoreCrashesMidMultipartAGcLeavesNoOrphan) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "big", Pattern(12 * 1024 * 1024, 6));
  for (int kill = 0; kill < 9; ++kill) {
    SlowTransfers();
    RecordingSink sink;
    HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
    // A radosgw just started may take a while to answer its first requests.
    StartAndWaitForProgress(*mgr, sink, proxy, true, L"/big", LocalW("big"),
                            30000);
    RestartEngine("kill-object-store");
    EXPECT_EQ(sink.WaitDone().first, kWriteServer);
    mgr->ReleaseProgressProxy(proxy);
    RestartEngine("start-object-store");
  }
  ::unsetenv("CLOUDMGR_RATE_LIMIT");
  // The uploads it could not abort reserve nothing: the store still takes
  // the file.
  RecordingSink whole;
  EXPECT_EQ(Upload(*mgr, whole, {{L"/big", LocalW("big")}}).first, S_OK);
  const std::size_t orphans = MultipartUploadsOf(engines_, account().store);
  EXPECT_GE(orphans, 9u);
  // Once no URL can reach them (a URL lives a second here), gc aborts them.
  auto admin = engines_.Admin();
  admin->Exec("SELECT cloud.admin_set_limits(1, NULL, NULL, NULL)");
  struct Restore {
    cloudmgr::remote::Connection &admin;
    ~Restore() {
      admin.Exec("SELECT cloud.admin_set_limits(900, NULL, NULL, NULL)");
    }
  } restore{*admin};
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto &pg = engines_.pg;
  cloudmgr::remote::Admin gc(
      "host=" + pg.at("PG_SOCKET_DIR") + " port=" + pg.at("PGPORT") +
          " dbname=" + pg.at("PGDATABASE") + " user=" + pg.at("PG_ADMIN_USER"),
      engines_.CaFile(),
      cloudmgr::remote::SecretText(pg.at("PG_ADMIN_PASSWORD")));
  const auto collected = gc.CollectGarbage(1000);
  EXPECT_GE(collected.aborted, orphans);
  EXPECT_EQ(MultipartUploadsOf(engines_, account().store), 0u);
  EXPECT_EQ(backend_->PendingUploads(), 0u);
}

TEST(S3ContentStoreTest, ADesktopNeitherListsNorDeletesNorReadsUnsigned) {
  // What the bucket keeps is the collector's to decide; content is read
  // only through a URL the catalog signed.
  const auto store = cloudmgr::OpenS3ContentStore({});
  const auto failure = [](const std::function<void()> &call)
      -> std::optional<cloudmgr::CloudError> {
    try {
      call();
    } catch (const cloudmgr::CloudError &e) {
      return e;
    }
    return std::nullopt;
  };
  auto e = failure([&] { store->Delete("k"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->hr(), cloudmgr::kAccessDenied);
  EXPECT_NE(std::string(e->what()).find("collector"), std::string::npos);
  e = failure([&] { store->List([](const std::string &) {}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->hr(), cloudmgr::kAccessDenied);
  struct : cloudmgr::ContentHook {
    bool Cancelled() override { return false; }
    void Moved(std::int64_t) override {}
  } hook;
  char local[] = "/tmp/s3-unsigned-XXXXXX";
  const int fd = ::mkstemp(local);
  ASSERT_GE(fd, 0);
  ::unlink(local);
  e = failure([&] { store->Get({"k", 3, "md5"}, fd, 0, hook); });
  ::close(fd);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->hr(), cloudmgr::kReadServer);
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RemoteBackendTest);
INSTANTIATE_TEST_SUITE_P(Remote, RemoteBackendTest,
                         ::testing::ValuesIn(RemoteOnly()),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace storetest
