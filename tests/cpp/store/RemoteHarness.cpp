// The harnesses of the backends with the PostgreSQL catalog: a store of
// its own in the running catalog for each test, with a desktop role and a
// content role whose passwords are the test's tokens. The engines are the
// ones REMOTE_PG_ENV / REMOTE_S3_ENV describe (files of KEY=VALUE lines
// that tools/remote/pg-up.sh and ceph-up.sh write), with the object storage
// already configured in the catalog. The remote backend keeps the content
// in that object store; the shared one in a directory store's content
// directory, a setgid folder of the test's as a mount's would be.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "BackendHarness.h"
#include "RemoteEngines.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/registry/Registry.h"
#include "cloudmgr/remote/Http.h"
#include "cloudmgr/remote/Pg.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace storetest {

namespace fs = std::filesystem;
using cloudmgr::remote::Connection;
using cloudmgr::remote::Rows;

// True only when both files yield at least one entry, so a run that names just one engine counts
// as having none.
bool RemoteEnginesNamed() {
  return !ReadEnvFile("REMOTE_PG_ENV").empty() &&
         !ReadEnvFile("REMOTE_S3_ENV").empty();
}

// Both files are read once, here, and the maps serve every later lookup. Keys the engines must
// have are fetched with at(), which throws std::out_of_range when one is missing; the TLS keys are
// optional and go through find().
RemoteEngines::RemoteEngines()
    : pg(ReadEnvFile("REMOTE_PG_ENV")), s3(ReadEnvFile("REMOTE_S3_ENV")) {}

// The store comes first because both roles are created against its id. The content role's name
// must stay role + "_content": the harness and the tests rebuild it from the role when they drop
// it.
RemoteEngines::Account RemoteEngines::MakeAccount(
    Connection &admin, const std::string &email, std::uint64_t quotaBytes,
    std::uint32_t expirationTime, const std::string &accessToken,
    const std::string &contentToken) const {
  Account a;
  a.store = admin
                .Exec("SELECT cloud.admin_create_store($1, $2, $3)",
                      {email, std::to_string(quotaBytes),
                       std::to_string(expirationTime)})
                .text(0, 0);
  // PostgreSQL roles belong to the whole cluster, not to one store, so a random suffix keeps
  // accounts made in the same cluster apart.
  a.role = "t_" + cloudmgr::RandomHex(8);
  // The statement carries a SCRAM verifier computed for this role, not the token itself.
  admin.Exec("SELECT cloud.admin_create_user($1, $2, $3, true)",
             {a.role, admin.ScramVerifier(a.role, accessToken), a.store});
  const std::string content = a.role + "_content";
  admin.Exec("SELECT cloud.admin_create_content_role($1, $2, $3)",
             {content, admin.ScramVerifier(content, contentToken), a.store});
  return a;
}

// A snapshot of the server and its direct children at the time of the call; connections opened
// later are not in it. REMOTE_PG_ENV must be set, and postgres.pid is looked for beside the file
// it names.
std::vector<int> RemoteEngines::CatalogPids() const {
  // The server and its children (one per connection, and the helpers).
  const fs::path dir = fs::path(std::getenv("REMOTE_PG_ENV")).parent_path();
  const int server = engines::PidIn(dir / "postgres.pid");
  std::vector<int> pids{server};
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // /proc also holds entries such as "self" and "meminfo"; only names made wholly of digits may
    // reach std::stoi.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (engines::ParentOf(pid) == server) pids.push_back(std::stoi(pid));
  }
  return pids;
}

std::vector<int> RemoteEngines::ObjectStorePids() const {
  // The pid file is found relative to the configuration file: /x/ceph.conf leads to
  // /x/run/client.rgw.a.pid.
  const fs::path conf = s3.at("CEPH_CONF");
  return {engines::PidIn(conf.parent_path() / "run" / "client.rgw.a.pid")};
}

std::string RemoteEngines::Conninfo(const std::string &user) const {
  const auto ca = pg.find("PG_CA_FILE");
  // A missing key and an empty value both mean no TLS. With a CA the host is given by name, since
  // a certificate's host check compares names; without one the plain loopback address does.
  const bool tls = ca != pg.end() && !ca->second.empty();
  return "host=" + std::string(tls ? "localhost" : "127.0.0.1") +
         " port=" + pg.at("PGPORT") + " dbname=" + pg.at("PGDATABASE") +
         " user=" + user;
}

std::string RemoteEngines::CaFile() const {
  const auto ca = pg.find("PG_CA_FILE");
  return ca == pg.end() ? std::string() : ca->second;
}

std::string RemoteEngines::TlsDir() const {
  const auto dir = pg.find("PG_TLS_DIR");
  return dir == pg.end() ? std::string() : dir->second;
}

std::unique_ptr<Connection> RemoteEngines::Admin() const {
  cloudmgr::remote::Credentials creds;
  // libpq takes a host that starts with a slash as a socket directory, so PG_SOCKET_DIR goes in
  // the host field. Each call makes a separate connection, owned by the caller.
  creds.conninfo =
      "host=" + pg.at("PG_SOCKET_DIR") + " port=" + pg.at("PGPORT") +
      " dbname=" + pg.at("PGDATABASE") + " user=" + pg.at("PG_ADMIN_USER");
  creds.password = cloudmgr::remote::SecretText(pg.at("PG_ADMIN_PASSWORD"));
  return std::make_unique<Connection>(creds);
}

cloudmgr::RemoteSettings RemoteEngines::Settings(
    const std::string &role) const {
  cloudmgr::RemoteSettings s;
  s.catalog = Conninfo(role);
  s.caFile = CaFile();
  s.timeoutSeconds = 10;
  return s;
}

namespace {

// An empty contentDir_ marks the object-store variant, and each method that differs between the
// two backends tests it. store_ and role_ stay empty until MakeStore, which has to run before the
// methods that query the store or sign in to it.
class RemoteHarness final : public BackendHarness {
 public:
  // `shared`: the content in a directory (dir/content-dir), not in the
  // object store.
  RemoteHarness(const fs::path &dir, bool shared)
      : dir_(dir),
        admin_(engines_.Admin()),
        contentDir_(shared ? dir / "content-dir" : fs::path()) {
    if (shared) {
      fs::create_directory(contentDir_);
      // The mode is set in a separate step because create_directory is subject to the umask. The
      // result is 02770, and the setgid bit makes new entries inherit the folder's group.
      fs::permissions(contentDir_, fs::perms::owner_all | fs::perms::group_all |
                                       fs::perms::set_gid);
    }
  }

  ~RemoteHarness() override {
    try {
      for (const auto &role : {role_ + "_content", role_}) {
        // An empty store_ means MakeStore never finished, so there is no known role or row to
        // remove. The roles go before the store's row.
        if (!store_.empty()) {
          admin_->Exec("SELECT cloud.admin_drop_role($1)", {role});
        }
      }
      if (!store_.empty()) {
        admin_->Exec("DELETE FROM cloud.stores WHERE store_id = $1", {store_});
      }
    } catch (...) {
      // A role left behind belongs to a throwaway cluster.
    }
  }

  void MakeStore(const NewStore &wanted) override {
    const auto account = engines_.MakeAccount(
        *admin_, wanted.email, wanted.quotaBytes, wanted.expirationTime,
        wanted.accessToken, wanted.contentToken);
    account_ = account;
    store_ = account.store;
    role_ = account.role;
    // This must happen before any sign-in, because the shared backend refuses a store whose
    // content kind is still the object store.
    if (!contentDir_.empty()) {
      admin_->Exec("SELECT cloud.admin_set_content_kind($1, 'directory')",
                   {store_});
    }
    // Starting from object() makes an empty set of links dump as {} and not as null. JSON keys are
    // strings, so a link of type 3 is stored under "3".
    nlohmann::json links = nlohmann::json::object();
    for (const auto &[type, link] : wanted.links) {
      links[std::to_string(type)] = link;
    }
    admin_->Exec("SELECT cloud.admin_set_links($1, $2::jsonb)",
                 {store_, links.dump()});
  }

  std::shared_ptr<cloudmgr::BackendProvider> Provider() override {
    return ProviderWith(engines_.Settings(role_));
  }

  std::shared_ptr<cloudmgr::BackendProvider> MissingStore() override {
    cloudmgr::RemoteSettings s = engines_.Settings("nobody");
    // The whole connection string is replaced, while the CA file and timeout stay. Nothing is
    // expected to listen on port 1, so connecting fails before any role matters.
    s.catalog = "host=127.0.0.1 port=1 dbname=cloud user=nobody";
    return ProviderWith(s);
  }

  const RemoteEngines::Account &account() const { return account_; }

  void SetQuota(std::uint64_t bytes) override {
    admin_->Exec("SELECT cloud.admin_set_account($1, NULL, $2, NULL)",
                 {store_, std::to_string(bytes)});
  }

  // The desktop role gets the verifier of a random password that is not kept, so the old token no
  // longer matches. The content role is not named in the call.
  void RevokeAccessTokens() override {
    admin_->Exec(
        "SELECT cloud.admin_set_token($1, $2)",
        {role_, admin_->ScramVerifier(role_, cloudmgr::RandomHex(16))});
  }

  // Counts catalog rows, not files or stored objects; committed content with no references left is
  // excluded.
  std::size_t ContentCount() override {
    return static_cast<std::size_t>(
        admin_
            ->Exec("SELECT count(*) FROM cloud.objects WHERE store_id = $1 "
                   "AND state = 'committed' AND refs > 0",
                   {store_})
            .int64(0, 0));
  }

  std::size_t PendingUploads() override {
    return static_cast<std::size_t>(
        admin_
            ->Exec("SELECT count(*) FROM cloud.objects WHERE store_id = $1 "
                   "AND state = 'pending'",
                   {store_})
            .int64(0, 0));
  }

  // Sizes are kept, so the damage shows only in the bytes and not in a length check.
  void CorruptAllContent() override {
    if (!contentDir_.empty()) {
      for (const auto &entry :
           fs::recursive_directory_iterator(contentDir_ / "content")) {
        if (entry.is_regular_file()) Overwrite(entry.path());
      }
      return;
    }
    // The catalog signs the PUT URLs, so the harness can overwrite objects without holding the
    // object store's keys.
    const Rows rows = admin_->Exec(
        "SELECT size, cloud.admin_presign('PUT', "
        "cloud._object_name(store_id, content_key)) FROM cloud.objects "
        "WHERE store_id = $1 AND state = 'committed'",
        {store_});
    cloudmgr::remote::Http http({engines_.CaFile(), 30});
    for (int i = 0; i < rows.size(); ++i) {
      const std::int64_t size = rows.int64(i, 0);
      const fs::path other = dir_ / "other-bytes";
      {
        // The inner scope closes the stream, which flushes it before the file is reopened for
        // upload. The file is reused for each object, so trunc keeps a longer predecessor's tail
        // out.
        std::ofstream out(other, std::ios::binary | std::ios::trunc);
        // The bytes run 1, 8, 15 and so on, wrapping at 256: n = 37 gives 260, stored as 4.
        for (std::int64_t n = 0; n < size; ++n)
          out.put(static_cast<char>(n * 7 + 1));
      }
      // Opened anew for each object so that reading starts at offset 0. The request holds only the
      // descriptor's number, so fd must outlive Send.
      cloudmgr::UniqueFd fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
      cloudmgr::remote::HttpRequest request;
      request.method = "PUT";
      request.url = rows.text(i, 1);
      request.fd = fd.get();
      request.length = size;
      http.Send(request, {});
    }
  }

  // Changes the path straight in the catalog row, without going through a backend's own rename.
  void RenameAsBefore(const std::string &from, const std::string &to) override {
    admin_->Exec(
        "UPDATE cloud.items SET path = $3 WHERE store_id = $1 AND path = $2",
        {store_, from, to});
  }

 private:
  std::shared_ptr<cloudmgr::BackendProvider> ProviderWith(
      const cloudmgr::RemoteSettings &settings) const {
    if (contentDir_.empty()) return cloudmgr::RemoteBackendProvider(settings);
    return cloudmgr::SharedBackendProvider(settings, contentDir_.string());
  }

  // Other bytes of the same size in place of the file's.
  static void Overwrite(const fs::path &file) {
    const auto size = fs::file_size(file);
    // Opening with in as well as out keeps the existing file and its length; out alone would
    // truncate it.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    for (std::uintmax_t n = 0; n < size; ++n) {
      out.put(static_cast<char>(n * 7 + 1));
    }
  }

  const fs::path dir_;
  // Must stay declared before admin_: members are initialized in declaration order, and admin_ is
  // built by calling engines_.Admin().
  const RemoteEngines engines_;
  std::unique_ptr<Connection> admin_;
  const fs::path contentDir_;
  RemoteEngines::Account account_;
  std::string store_;
  std::string role_;
};

}  // namespace

// Works for both the remote and the shared harness, as they are one class; any other harness makes
// the cast throw std::bad_cast. The reference is valid as long as the harness lives, and its
// fields are empty before MakeStore.
const RemoteEngines::Account &RemoteAccountOf(BackendHarness &harness) {
  return dynamic_cast<RemoteHarness &>(harness).account();
}

std::unique_ptr<BackendHarness> MakeRemoteHarness(const fs::path &dir) {
  return std::make_unique<RemoteHarness>(dir, false);
}

std::unique_ptr<BackendHarness> MakeSharedHarness(const fs::path &dir) {
  return std::make_unique<RemoteHarness>(dir, true);
}

}  // namespace storetest
