#include "cloudmgr/remote/RemoteBackend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "cloudmgr/backend/ContentCopy.h"
#include "cloudmgr/backend/FeedCursors.h"
#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/common/Limits.h"
#include "cloudmgr/common/SysCalls.h"
#include "cloudmgr/remote/Http.h"
#include "cloudmgr/remote/Pg.h"

namespace cloudmgr {
namespace {

using nlohmann::json;
using remote::Credentials;
using remote::Http;
using remote::HttpRequest;
using remote::HttpResponse;
using remote::Param;
using remote::Pool;
using remote::Rows;

constexpr int kDefaultBusyTimeoutMs = 10000;
// A published file's content key: the content service's name for it.
constexpr char kPublishedPrefix[] = "published:";

// Whether a transfer's waits for a catalog connection are to end.
using Stop = std::function<bool()>;

Stop StopOf(ContentHook &hook) {
  return [&hook] { return hook.Cancelled(); };
}

bool AllDigits(const std::string &text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c >= '0' && c <= '9'; });
}

json PairsJson(const MetaPairs &pairs) {
  json out = json::array();
  for (const auto &p : pairs) out.push_back(json::array({p.key, p.value}));
  return out;
}

MetaPairs ParsePairs(const std::string &text) {
  MetaPairs out;
  if (text.empty()) return out;
  const json pairs = json::parse(text);
  for (const auto &p : pairs) {
    out.push_back({p.at(0).get<std::string>(), p.at(1).get<std::string>()});
  }
  return out;
}

json RequestsJson(const std::vector<FolderRequest> &requests) {
  json out = json::array();
  for (const auto &r : requests) {
    json item = {{"path", r.path}, {"meta", PairsJson(r.meta)}};
    if (r.mediaType) item["media_type"] = *r.mediaType;
    if (!r.lists.empty()) {
      json lists = json::object();
      for (const auto &l : r.lists) lists[l.name] = PairsJson(l.pairs);
      item["lists"] = lists;
    }
    out.push_back(std::move(item));
  }
  return out;
}

remote::Headers HeadersOf(const std::string &text) {
  remote::Headers out;
  if (text.empty()) return out;
  const json headers = json::parse(text);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// One step of an upload as the catalog signed it.
struct Step {
  std::string key;
  std::string step;
  int part = 0;
  std::string method;
  std::string url;
  remote::Headers headers;
  std::string body;
};

std::vector<Step> StepsOf(const Rows &rows) {
  std::vector<Step> steps;
  for (int i = 0; i < rows.size(); ++i) {
    Step s;
    s.key = rows.text(i, 0);
    s.step = rows.text(i, 1);
    s.part = static_cast<int>(rows.int64(i, 2));
    s.method = rows.text(i, 3);
    s.url = rows.text(i, 4);
    s.headers = HeadersOf(rows.text(i, 5));
    s.body = rows.text(i, 6);
    steps.push_back(std::move(s));
  }
  return steps;
}

// The most memory the parts being sent at once hold: fewer are sent at once
// when the parts are large.
constexpr std::int64_t kPartBufferBytes = std::int64_t{512} << 20;

// Reads `length` bytes of `fd` from `offset` into `out`; false when fewer
// can be read.
bool ReadFully(int fd, std::int64_t offset, std::size_t length, char *out) {
  while (length > 0) {
    const ssize_t n = Sys().pread(fd, out, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether `fd` holds more than `size` bytes now (a file that grew while it
// was read).
bool GrewPast(int fd, std::int64_t size) {
  char extra;
  ssize_t n;
  do {
    n = Sys().pread(fd, &extra, 1, size);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The MD5 of the first `size` bytes of `fd`, read in chunks; a cancel is
// heard between chunks.
std::string HashFile(int fd, std::int64_t size, ContentHook &hook) {
  Md5 md5;
  std::vector<char> buffer(kChunkBytes);
  for (std::int64_t offset = 0; offset < size;) {
    if (hook.Cancelled()) Fail(Fault::kCancelled, "upload cancelled");
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        size - offset, static_cast<std::int64_t>(buffer.size())));
    if (!ReadFully(fd, offset, want, buffer.data())) {
      Fail(Fault::kLocalRead, "the local file cannot be read");
    }
    md5.Update(buffer.data(), want);
    offset += static_cast<std::int64_t>(want);
  }
  if (GrewPast(fd, size)) {
    Fail(Fault::kLocalRead, "the local file changed while it was read");
  }
  return md5.FinalHex();
}

// The answer of an object-store request of an upload, as a failure.
[[noreturn]] void UploadFailed(const HttpResponse &r, ContentHook &hook) {
  switch (r.end) {
    case HttpResponse::kStopped:
      if (hook.Cancelled()) Fail(Fault::kCancelled, "upload cancelled");
      break;
    case HttpResponse::kReadFailed:
      Fail(Fault::kLocalRead, "the local file cannot be read");
    case HttpResponse::kNetwork:
      Fail(r.tlsRefused ? Fault::kStoreWriteTlsRefused : Fault::kStoreWriteLost,
           "the object store cannot be reached: " + r.error);
    default:
      break;
  }
  if (r.status == 400 && remote::XmlElement(r.body, "Code") == "BadDigest") {
    Fail(Fault::kLocalRead, "the local file changed while it was sent");
  }
  Fail(HttpStatusFault(r.status, /*writing=*/true),
       "the object store refused the upload (HTTP " + std::to_string(r.status) +
           " " + remote::XmlElement(r.body, "Code") + ")");
}

// A step that failed for a passing reason: no answer (the connection broke,
// the object store restarts), or its answer that it cannot serve now.
bool Transient(const HttpResponse &r) {
  if (r.end == HttpResponse::kNetwork) return !r.tlsRefused;
  return r.end == HttpResponse::kAnswered &&
         (r.status == 500 || r.status == 502 || r.status == 503 ||
          r.status == 504);
}

// How often a step that failed for a passing reason, or a commit whose
// answer was lost, is tried in all, and the first pause between tries
// (doubled each time).
constexpr int kStepAttempts = 4;
// How long a give-up waits for an engine once the object store could not
// be reached (the abort's one try, the catalog's answer), in seconds.
constexpr int kGiveUpSeconds = 2;
constexpr int kCommitAttempts = 6;
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);

// Sleeps the pause before try `attempt` + 1 unless `stop` says so first;
// false when it did.
bool Backoff(int attempt, const std::function<bool()> &stop) {
  const auto until = std::chrono::steady_clock::now() +
                     kFirstBackoff * (1 << std::min(attempt - 1, 5));
  while (std::chrono::steady_clock::now() < until) {
    if (stop && stop()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !(stop && stop());
}

// The patience of one step with an engine: its tries share one deadline,
// `seconds` from the step's last progress (bytes moved, or an answer), so
// that a step that moves nothing for that long ends, however many tries it
// has left, while one that moved goes on.
class Patience {
 public:
  explicit Patience(int seconds)
      : limit_(std::chrono::seconds(std::max(1, seconds))),
        last_(std::chrono::steady_clock::now()) {}

  // A new try: its bytes count from 0.
  void NewTry() { most_ = 0; }
  // The current try has moved `bytes` so far.
  void Moved(std::int64_t bytes) {
    if (bytes > most_) {
      most_ = bytes;
      last_ = std::chrono::steady_clock::now();
    }
  }
  void Answered() { last_ = std::chrono::steady_clock::now(); }
  bool Exhausted() const {
    return std::chrono::steady_clock::now() - last_ >= limit_;
  }

  // Sends one try of `request` on `http`, stopped once nothing moved for
  // the patience; such a try ends as one that had no answer.
  HttpResponse Try(remote::Http &http, const HttpRequest &request,
                   const std::function<bool(std::int64_t)> &progress) {
    NewTry();
    bool ranOut = false;
    HttpResponse r = http.Send(request, [&](std::int64_t now) {
      Moved(now);
      if (Exhausted()) {
        ranOut = true;
        return false;
      }
      return !progress || progress(now);
    });
    if (r.end == HttpResponse::kAnswered) Answered();
    if (r.end == HttpResponse::kStopped && ranOut) {
      r.end = HttpResponse::kNetwork;
      r.error = "nothing moved within the timeout";
    }
    return r;
  }

 private:
  const std::chrono::steady_clock::duration limit_;
  std::chrono::steady_clock::time_point last_;
  std::int64_t most_ = 0;
};

// Sends an idempotent request (a PUT of the same bytes, an abort, a
// complete whose part list is fixed), again after a passing failure, at
// most `attempts` times while the step's patience of `seconds` lasts;
// `stop` ends the pauses between tries. A part (`part` > 0) sent again is
// logged as such.
HttpResponse SendRetried(remote::Http &http, const HttpRequest &request,
                         const std::function<bool(std::int64_t)> &progress,
                         const std::function<bool()> &stop, int seconds,
                         int part = 0, int attempts = kStepAttempts) {
  Patience patience(seconds);
  for (int attempt = 1;; ++attempt) {
    HttpResponse r = patience.Try(http, request, progress);
    if (!Transient(r) || attempt >= attempts || patience.Exhausted()) {
      return r;
    }
    if (part > 0) {
      DebugLog("part %d sent again (%s, HTTP %ld): try %d of %d", part,
               r.error.c_str(), r.status, attempt + 1, attempts);
    } else {
      DebugLog("object store request failed (%s, HTTP %ld): try %d of %d",
               r.error.c_str(), r.status, attempt + 1, attempts);
    }
    if (!Backoff(attempt,
                 [&] { return patience.Exhausted() || (stop && stop()); })) {
      return r;
    }
  }
}

class RemoteBackend final : public Backend {
 public:
  explicit RemoteBackend(RemoteSettings settings)
      : settings_(std::move(settings)) {
    const remote::ConnInfo info = remote::ParseConnInfo(settings_.catalog);
    if (!info.valid) {
      Fail(Fault::kBadSettings,
           "CLOUDMGR_CATALOG is no connection string: " + info.error);
    }
    if (info.hasPassword) {
      Fail(Fault::kBadSettings,
           "CLOUDMGR_CATALOG holds a password: a secret must not sit in a "
           "setting; the access token is the password");
    }
    if (info.user.empty()) {
      Fail(Fault::kBadSettings, "CLOUDMGR_CATALOG names no user (user=)");
    }
    if (!settings_.store.empty() && !AllDigits(settings_.store)) {
      Fail(Fault::kBadSettings, "CLOUDMGR_STORE is not a store id");
    }
    desktop_.creds.conninfo = settings_.catalog;
    desktop_.creds.caFile = settings_.caFile;
    desktop_.creds.timeoutSeconds = settings_.timeoutSeconds;
    content_.creds = desktop_.creds;
    content_.creds.user = settings_.contentUser.empty() ? info.user + "_content"
                                                        : settings_.contentUser;
    if (!settings_.feedReplica.empty()) {
      const remote::ConnInfo replica =
          remote::ParseConnInfo(settings_.feedReplica);
      if (!replica.valid) {
        Fail(Fault::kBadSettings,
             "CLOUDMGR_FEED_REPLICA is no connection string: " + replica.error);
      }
      if (replica.hasPassword) {
        Fail(Fault::kBadSettings,
             "CLOUDMGR_FEED_REPLICA holds a password: the access token is "
             "the password");
      }
      replica_ = desktop_.creds;
      replica_->conninfo = settings_.feedReplica;
      replica_->user = info.user;  // the desktop's role, wherever it reads
    }
    remote::HttpLimits http;
    http.caFile = settings_.caFile;
    http.timeoutSeconds = settings_.timeoutSeconds;
    httpPool_ = std::make_unique<remote::HttpPool>(http);
    Pool::Instance().SetLimit(settings_.maxConnections);
    Pool::Instance().SetIdleTimeout(settings_.idleTimeoutSeconds);
    remote::ProbeServer(desktop_.creds);
  }

  // What this backend's calls left idle goes back to the server: a released
  // instance keeps no connection of its roles open.
  ~RemoteBackend() override {
    try {
      for (const Role *role : {&desktop_, &content_}) {
        if (role->signedIn) Pool::Instance().Forget(role->WithToken());
      }
      if (desktop_.signedIn && replica_) {
        Pool::Instance().Forget(ReplicaCredentials());
      }
    } catch (...) {
      CurrentFailure("closing the catalog connections");
    }
  }

  void SignIn(std::string_view token) override { SignInAs(desktop_, token); }

  void SignInContent(std::string_view token) override {
    SignInAs(content_, token);
  }

  void SetBusyTimeout(int milliseconds) override {
    busyTimeoutMs_ = milliseconds;
  }

  Account GetAccount() override {
    const Rows rows = Desktop()->Exec(
        "SELECT email, quota_bytes, used_bytes, expiration "
        "FROM cloud.account_info($1)",
        {Store()});
    if (rows.size() != 1) Fail(Fault::kCatalogFailed, "no account");
    Account a;
    a.email = rows.text(0, 0);
    a.quotaBytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, rows.int64(0, 1)));
    a.usedBytes = rows.int64(0, 2);
    a.expirationTime = static_cast<std::uint32_t>(rows.int64(0, 3));
    return a;
  }

  // The links are the account's: they are known once signed in.
  std::optional<std::string> Link(int type) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!desktop_.signedIn) return std::nullopt;
    }
    const Rows rows =
        Desktop()->Exec("SELECT links ->> $2 FROM cloud.account_info($1)",
                        {Store(), std::to_string(type)});
    if (rows.size() != 1 || rows.null(0, 0)) return std::nullopt;
    return rows.text(0, 0);
  }

  // A long request goes in calls of at most kRequestsPerCall folders, in
  // order; each call is one transaction, so a failure keeps the calls
  // before it.
  void CreateFolders(const std::vector<FolderRequest> &requests) override {
    ForEachCall(requests, [&](const std::vector<FolderRequest> &part) {
      Desktop()->Exec("SELECT cloud.create_folders($1, $2::jsonb)",
                      {Store(), RequestsJson(part).dump()});
    });
  }

  void UpdateFolders(const std::vector<FolderRequest> &requests,
                     bool replace) override {
    ForEachCall(requests, [&](const std::vector<FolderRequest> &part) {
      Desktop()->Exec("SELECT cloud.update_folders($1, $2::jsonb, $3::boolean)",
                      {Store(), RequestsJson(part).dump(),
                       std::string(replace ? "true" : "false")});
    });
  }

  void DeleteItem(const std::string &path) override {
    Desktop()->Exec("SELECT cloud.delete_item($1, $2)", {Store(), path});
  }

  void CopyFolder(const std::string &src, const std::string &dst) override {
    Desktop()->Exec("SELECT cloud.copy_folder($1, $2, $3)",
                    {Store(), src, dst});
  }

  void MoveItem(const std::string &src, const std::string &dst) override {
    Desktop()->Exec("SELECT cloud.move_item($1, $2, $3)", {Store(), src, dst});
  }

  std::optional<ItemInfo> FindItem(const std::string &path) override {
    const Rows rows = Desktop()->Exec(
        "SELECT path, is_folder, media_type, size, md5, created, modified "
        "FROM cloud.query_item($1, $2)",
        {Store(), path});
    if (rows.size() == 0) return std::nullopt;
    ItemInfo item;
    item.path = rows.text(0, 0);
    item.folder = rows.boolean(0, 1);
    item.mediaType = rows.text(0, 2);
    item.size = rows.int64(0, 3);
    item.md5 = rows.text(0, 4);
    item.created = rows.int64(0, 5);
    item.modified = rows.int64(0, 6);
    return item;
  }

  std::int64_t FolderSize(const std::string &path) override {
    return Desktop()
        ->Exec("SELECT cloud.folder_size($1, $2)", {Store(), path})
        .int64(0, 0);
  }

  FeedCount CountChanges(std::int64_t after) override {
    const char *sql =
        "SELECT cloud.count_changes($1, $2), cloud.latest_revision($1)";
    const std::vector<remote::Param> params{Store(), std::to_string(after)};
    if (replica_) {
      try {
        Conn replica = Replica();
        const Rows rows = replica->Exec(sql, params);
        // A replica that has not yet replayed what the reader was told
        // (`after`, or an earlier count's latest revision) would give a
        // feed that goes back: the primary answers instead.
        if (rows.int64(0, 1) >= std::max(after, feedSeen_.load())) {
          return Seen({rows.int64(0, 0), rows.int64(0, 1)});
        }
        DebugLog(
            "the feed replica is behind (revision %lld): the primary "
            "counts",
            static_cast<long long>(rows.int64(0, 1)));
      } catch (const CloudError &e) {
        DebugLog("the feed replica failed, the primary counts: %s", e.what());
      }
    }
    const Rows rows = Desktop()->Exec(sql, params);
    return Seen({rows.int64(0, 0), rows.int64(0, 1)});
  }

  // Unfiltered pages start at a computed revision (revisions have no gaps);
  // filtered ones after the revision where the page before ended, once a
  // reading got there.
  std::vector<ChangeRecord> ChangePage(std::int64_t after, std::int64_t pageIdx,
                                       std::int64_t pageSize,
                                       const ChangeFilter &filter) override {
    const auto [store, cursors] = StoreCursors();
    after = std::max<std::int64_t>(after, 0);
    const bool filtered = filter.ap || filter.needName;
    const auto [from, idx] =
        filtered ? PageStart(*cursors, filter, after, pageIdx, pageSize, {})
                 : std::make_pair(after, pageIdx);
    const char *sql =
        "SELECT rev, path, kind, is_folder, size, md5, created, modified, meta "
        "FROM cloud.change_page($1, $2, $3::integer, $4::integer, $5, "
        "$6::boolean)";
    const std::vector<remote::Param> params{
        store,
        std::to_string(from),
        std::to_string(idx),
        std::to_string(pageSize),
        filter.ap,
        std::string(filter.needName ? "true" : "false")};
    std::optional<Rows> fromReplica;
    if (replica_) {
      try {
        Conn replica = Replica();
        // A page of a replica that has replayed every revision the reader
        // was counted is the primary's page; one that has not may lack the
        // newest changes, and the primary gives the page. A replica only
        // goes forward, so what the first statement saw the second has.
        const std::int64_t latest =
            replica->Exec("SELECT cloud.latest_revision($1)", {params[0]})
                .int64(0, 0);
        if (latest >= std::max(after, feedSeen_.load())) {
          fromReplica = replica->Exec(sql, params);
        }
      } catch (const CloudError &e) {
        DebugLog("the feed replica failed, the primary pages: %s", e.what());
      }
    }
    const Rows rows =
        fromReplica ? std::move(*fromReplica) : Desktop()->Exec(sql, params);
    std::vector<ChangeRecord> page;
    for (int i = 0; i < rows.size(); ++i) {
      ChangeRecord c;
      c.rev = rows.int64(i, 0);
      c.path = rows.text(i, 1);
      c.kind = static_cast<int>(rows.int64(i, 2));
      c.folder = rows.boolean(i, 3);
      c.size = rows.int64(i, 4);
      c.md5 = rows.text(i, 5);
      c.created = rows.int64(i, 6);
      c.modified = rows.int64(i, 7);
      c.meta = ParsePairs(rows.text(i, 8));
      page.push_back(std::move(c));
    }
    if (filtered && static_cast<std::int64_t>(page.size()) == pageSize) {
      cursors->Remember(filter, after, pageIdx * pageSize, page.back().rev);
    }
    return page;
  }

  FeedCount CountPublications(int category, std::int64_t after) override {
    const Rows rows = Content()->Exec(
        "SELECT cloud.count_publications($1, $2::integer, $3), "
        "cloud.latest_publication($1, $2::integer)",
        {Store(), std::to_string(category), std::to_string(after)});
    return {rows.int64(0, 0), rows.int64(0, 1)};
  }

  std::vector<Publication> PublicationPage(
      int category, std::int64_t after, std::int64_t pageIdx,
      std::int64_t pageSize, const ChangeFilter &filter) override {
    // A page starts after the time where the page before ended, once a
    // reading got there (publication times are unique within a store).
    const auto [store, cursors] = StoreCursors();
    const auto [from, idx] =
        PageStart(*cursors, filter, after, pageIdx, pageSize, category);
    const Rows rows = Content()->Exec(
        "SELECT path, kind, ts, category, size, created, hx "
        "FROM cloud.publication_page($1, $2::integer, $3, $4::integer, "
        "$5::integer, $6, $7::boolean)",
        {store, std::to_string(category), std::to_string(from),
         std::to_string(idx), std::to_string(pageSize), filter.ap,
         std::string(filter.needName ? "true" : "false")});
    std::vector<Publication> page;
    for (int i = 0; i < rows.size(); ++i) {
      Publication p;
      p.path = rows.text(i, 0);
      p.kind = static_cast<int>(rows.int64(i, 1));
      p.timestamp = rows.int64(i, 2);
      p.category = static_cast<int>(rows.int64(i, 3));
      p.size = rows.int64(i, 4);
      p.created = rows.int64(i, 5);
      p.meta = ParsePairs(rows.text(i, 6));
      page.push_back(std::move(p));
    }
    if (static_cast<std::int64_t>(page.size()) == pageSize) {
      cursors->Remember(filter, after, pageIdx * pageSize,
                        page.back().timestamp, category);
    }
    return page;
  }

  std::optional<ItemInfo> FindPublishedFile(
      const std::string &source) override {
    Rows rows;
    try {
      rows = Content()->Exec(
          "SELECT path, size, md5 FROM cloud.published_download_url($1, $2)",
          {Store(), source});
    } catch (const CloudError &e) {
      if (e.hr() == kNotFound) return std::nullopt;
      throw;
    }
    if (rows.size() == 0) return std::nullopt;
    ItemInfo item;
    item.path = rows.text(0, 0);
    item.size = rows.int64(0, 1);
    item.md5 = rows.text(0, 2);
    item.contentKey = kPublishedPrefix + source;
    return item;
  }

  void CheckUploadFits(
      const std::vector<std::pair<std::string, std::int64_t>> &files) override {
    std::int64_t total = 0;
    json paths = json::array();
    std::set<std::string> seen;
    for (const auto &[path, size] : files) {
      total += size;
      if (seen.insert(path).second) paths.push_back(path);
    }
    const Rows rows = Desktop()->Exec(
        "SELECT quota_bytes, used_bytes, replaced_bytes FROM cloud.upload_room("
        "$1, ARRAY(SELECT jsonb_array_elements_text($2::jsonb)))",
        {Store(), paths.dump()});
    if (rows.size() != 1) Fail(Fault::kCatalogFailed, "no store");
    const std::int64_t after = rows.int64(0, 1) - rows.int64(0, 2) + total;
    if (after > rows.int64(0, 0)) {
      Fail(Fault::kQuota, "the upload exceeds the quota");
    }
  }

  ContentStat Put(int localFd, const FileTarget &target,
                  ContentHook &hook) override {
    struct stat st;
    if (Sys().fstat(localFd, &st) != 0) {
      Fail(Fault::kLocalRead, "the local file cannot be read");
    }
    const auto [threshold, partSize] = Limits(StopOf(hook));
    Upload upload(*this, target, st.st_size,
                  st.st_size > threshold ? partSize : 0, localFd, hook);
    return upload.Run();
  }

  ContentStat Get(const ItemInfo &file, int localFd,
                  ContentHook &hook) override {
    remote::HttpPool::Lease http = httpPool_->Acquire();
    // The bytes are hashed as they are read back from the file, on a thread
    // of its own, while more arrive.
    ReadBackHasher hasher(localFd);
    std::int64_t received = 0;
    std::int64_t reported = 0;
    bool renewed = false;
    int resumes = 0;
    const Stop stop = StopOf(hook);
    std::string url = DownloadUrl(file, stop);
    // Resumes share the transfer's patience: one after bytes moved, none
    // once nothing moved for the timeout.
    Patience patience(settings_.timeoutSeconds);
    for (;;) {
      HttpRequest request;
      request.url = url;
      request.outFd = localFd;
      request.outOffset = received;
      request.readBack = &hasher;
      request.rangeFrom = received > 0 ? received : -1;
      const std::int64_t base = received;
      const HttpResponse r =
          patience.Try(*http, request, [&](std::int64_t now) {
            reported = std::max(reported, base + now);
            hook.Moved(reported);
            return !hook.Cancelled();
          });
      received += r.received;
      if (r.end == HttpResponse::kStopped) {
        Fail(Fault::kCancelled, "download cancelled");
      }
      if (r.end == HttpResponse::kWriteFailed) {
        Fail(Fault::kLocalWrite, "the local file cannot be written");
      }
      if (r.end == HttpResponse::kAnswered &&
          (r.status == 200 || r.status == 206)) {
        break;
      }
      if (r.end == HttpResponse::kAnswered && r.status == 403 && !renewed) {
        renewed = true;  // the URL expired: a new one, once
        url = DownloadUrl(file, stop);
        patience.Answered();  // the catalog's answer
        continue;
      }
      if (r.end == HttpResponse::kNetwork && r.received > 0 && resumes < 2 &&
          !patience.Exhausted()) {
        ++resumes;  // the connection broke after moving bytes: go on
        continue;
      }
      if (r.end == HttpResponse::kNetwork) {
        Fail(r.tlsRefused ? Fault::kStoreReadTlsRefused : Fault::kStoreReadLost,
             "the object store cannot be reached: " + r.error);
      }
      Fail(HttpStatusFault(r.status, /*writing=*/false),
           "the object store refused the download (HTTP " +
               std::to_string(r.status) + " " +
               remote::XmlElement(r.body, "Code") + ")");
    }
    hook.Moved(std::max(reported, received));
    if (Sys().fdatasync(localFd) != 0) {
      Fail(Fault::kLocalWrite, "the local file cannot be flushed");
    }
    std::string md5;
    if (!hasher.Finish(received, md5)) {
      Fail(Fault::kLocalWrite, "the local file cannot be read back");
    }
    return {received, md5};
  }

 private:
  // One upload from start_upload to commit_upload. A file up to the
  // multipart threshold is hashed, then sent in one signed PUT. A larger one
  // goes up in parts, several at once: each part is read once into memory,
  // hashed (its own MD5, and in turn the whole file's), signed with its MD5
  // and sent; the whole file's MD5 is declared at commit. Whatever fails or
  // stops on the way gives the pending upload up again.
  class Upload {
   public:
    // `partSize` 0: one PUT.
    Upload(RemoteBackend &backend, const FileTarget &target, std::int64_t size,
           std::int64_t partSize, int fd, ContentHook &hook)
        : b_(backend),
          target_(target),
          size_(size),
          partSize_(partSize),
          fd_(fd),
          hook_(hook),
          stop_(StopOf(hook)),
          http_(backend.httpPool_->Acquire()) {}

    ~Upload() {
      try {
        GiveUp();
      } catch (...) {
        // The collector takes what is left once it expires.
        CurrentFailure("giving up an upload");
      }
    }

    Upload(const Upload &) = delete;
    Upload &operator=(const Upload &) = delete;

    ContentStat Run() {
      std::string md5;
      if (partSize_ == 0) md5 = HashFile(fd_, size_, hook_);
      for (int attempt = 0;; ++attempt) {
        const Step first = Begin(md5);
        const bool expired =
            partSize_ == 0 ? Send(first, 0, size_) : PutParts(first, md5);
        if (!expired) break;
        if (attempt > 0) {
          Fail(Fault::kStoreWriteRefused,
               "the object store refused the renewed upload URLs");
        }
      }
      Commit(md5);
      return {size_, md5};
    }

   private:
    // Gives up the pending upload: its multipart upload, then its row. A
    // cancelled upload waits for a catalog connection to do so; one whose
    // instance is being released waits for none: without one free, the
    // collector takes the row once it expires. A multipart upload the
    // object store did not answer the abort of keeps its row, abandoned:
    // it names the upload, reserves nothing, and the collector aborts it
    // once no URL can reach it. (One refused, with an expired URL, is no
    // pending upload's any more: the collector finds it in the bucket's
    // listing.)
    //
    // Once an engine could not be reached, the give-up waits for it no
    // more: the abort has one brief try, and a catalog that went away is
    // not asked at all. The collector aborts what is left (an orphaned
    // multipart upload, a pending upload that expired).
    void GiveUp() {
      if (key_.empty()) return;
      const char *giveUp = "SELECT cloud.cancel_upload($1, $2)";
      if (!abort_.url.empty()) {
        HttpRequest request;
        request.method = abort_.method;
        request.url = abort_.url;
        request.headers = abort_.headers;
        const auto releasing = [this] { return hook_.Releasing(); };
        const HttpResponse r = storeLost_
                                   ? SendRetried(*http_, request, {}, releasing,
                                                 kGiveUpSeconds, 0, 1)
                                   : SendRetried(*http_, request, {}, releasing,
                                                 b_.settings_.timeoutSeconds);
        abort_ = {};
        if (Transient(r)) {
          DebugLog(
              "the multipart upload could not be aborted (%s, HTTP %ld): "
              "its pending upload stays for the collector",
              r.error.c_str(), r.status);
          giveUp = "SELECT cloud.abandon_upload($1, $2)";
        }
      }
      const std::string key = std::move(key_);
      key_.clear();
      if (catalogLost_) {
        DebugLog(
            "the catalog cannot be reached: the pending upload is left "
            "to expire");
        return;
      }
      // After a lost object store the catalog may be gone as well: its
      // answer is waited for briefly.
      b_.Writer(
          giveUp, {b_.Store(), key}, [this] { return hook_.Releasing(); },
          storeLost_ ? kGiveUpSeconds : 0);
    }

    // A catalog call of the upload; notes a catalog that cannot be reached.
    Rows Write(const char *sql, const std::vector<Param> &params) {
      try {
        return b_.Writer(sql, params, stop_);
      } catch (const CloudError &e) {
        if (e.server() == kServerUnavailable) catalogLost_ = true;
        throw;
      }
    }

    // An object-store step of the upload that failed, as its failure;
    // notes an object store that cannot be reached.
    [[noreturn]] void Failed(const HttpResponse &r) {
      if (r.end == HttpResponse::kNetwork) storeLost_ = true;
      UploadFailed(r, hook_);
    }

    // Gives up the previous attempt and begins a new one: its put step, or
    // the create step of its multipart upload.
    Step Begin(const std::string &md5) {
      GiveUp();
      const Rows rows =
          Write("SELECT * FROM cloud.start_upload($1, $2, $3, $4, NULL)",
                {b_.Store(), target_.path, std::to_string(size_),
                 md5.empty() ? Param() : Param(md5)});
      std::vector<Step> steps = StepsOf(rows);
      if (steps.empty()) {
        Fail(Fault::kStoreWrite, "the catalog gave no upload");
      }
      key_ = steps.front().key;
      return steps.front();
    }

    // A commit whose answer was lost (the catalog went away or restarted)
    // is asked again: the catalog answers the same for a commit it made.
    void Commit(const std::string &md5) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::seconds(b_.settings_.timeoutSeconds);
      for (int attempt = 1;; ++attempt) {
        try {
          Write("SELECT cloud.commit_upload($1, $2, $3, $4::jsonb, $5)",
                {b_.Store(), key_, target_.mediaType,
                 PairsJson(target_.meta).dump(), md5});
          break;
        } catch (const CloudError &e) {
          if (e.hr() != kWriteServer || e.server() != kServerUnavailable ||
              attempt >= kCommitAttempts ||
              std::chrono::steady_clock::now() >= deadline) {
            throw;
          }
          DebugLog("commit failed (%s): try %d of %d", e.what(), attempt + 1,
                   kCommitAttempts);
          if (!Backoff(attempt, stop_)) throw;
        }
      }
      key_.clear();  // committed: nothing to give up
    }

    // The request of a step: `length` bytes of the file from `offset`, or
    // `body`, for a PUT; else the step's body.
    HttpRequest RequestOf(const Step &step, std::int64_t offset,
                          std::int64_t length,
                          const std::string *body = nullptr) const {
      HttpRequest request;
      request.method = step.method;
      request.url = step.url;
      request.headers = step.headers;
      if (step.method == "PUT" && body != nullptr) {
        request.body = body;
      } else if (step.method == "PUT") {
        request.fd = fd_;
        request.offset = offset;
        request.length = length;
      } else {
        request.body = &step.body;
      }
      return request;
    }

    // Whether an answer is a success (200 without an error document: a
    // complete request can fail in a 200).
    static bool Succeeded(const HttpResponse &r) {
      return r.end == HttpResponse::kAnswered && r.status == 200 &&
             remote::XmlElement(r.body, "Code").empty();
    }
    static bool Expired(const HttpResponse &r) {
      return r.end == HttpResponse::kAnswered && r.status == 403;
    }

    // Sends one step on the upload's own connection; false when done, true
    // when its URL expired.
    bool Send(const Step &step, std::int64_t offset, std::int64_t length,
              HttpResponse *answer = nullptr) {
      // A CreateMultipartUpload sent again may leave a second upload: the
      // catalog holds the first one it hears of, the collector aborts the
      // other.
      const HttpResponse r = SendRetried(
          *http_, RequestOf(step, offset, length),
          [&](std::int64_t now) {
            Progress(SIZE_MAX, offset + now);
            return !hook_.Cancelled();
          },
          [this] { return hook_.Cancelled(); }, b_.settings_.timeoutSeconds);
      if (Succeeded(r)) {
        if (answer != nullptr) *answer = r;
        return false;
      }
      if (Expired(r)) return true;
      Failed(r);
    }

    // Tells the hook the bytes moved: `part` (SIZE_MAX for the single PUT)
    // has sent `sent` bytes. The hook hears from one thread at a time, and
    // never fewer bytes than before.
    void Progress(std::size_t part, std::int64_t sent) {
      std::lock_guard<std::mutex> lock(progressMutex_);
      if (part == SIZE_MAX) {
        moved_ = std::max(moved_, sent);
      } else {
        std::int64_t &was = partSent_[part];
        if (sent > was) {
          partMoved_ += sent - was;
          was = sent;
        }
        moved_ = std::max(moved_, partMoved_);
      }
      hook_.Moved(moved_);
    }

    // The steps the catalog signs for the multipart upload: `md5s` of the
    // parts from number `first` on, and the abort step.
    std::vector<Step> Sign(int first, const std::vector<std::string> &md5s) {
      return StepsOf(
          Write("SELECT * FROM cloud.sign_parts($1, $2, $3, $4::integer, "
                "ARRAY(SELECT jsonb_array_elements_text($5::jsonb)))",
                {b_.Store(), key_, uploadId_, std::to_string(first),
                 json(md5s).dump()}));
    }

    // The multipart upload: created, its parts sent, completed; true when
    // the create URL expired. `md5` gets the whole file's MD5.
    bool PutParts(const Step &create, std::string &md5) {
      HttpResponse created;
      if (Send(create, 0, 0, &created)) return true;
      uploadId_ = remote::XmlElement(created.body, "UploadId");
      if (uploadId_.empty()) {
        Fail(Fault::kStoreWrite, "the object store gave no multipart upload");
      }
      // The catalog records the multipart upload and signs its abort.
      for (const Step &s : Sign(1, {})) {
        if (s.step == "abort") abort_ = s;
      }
      const auto parts =
          static_cast<std::size_t>((size_ + partSize_ - 1) / partSize_);
      partSent_.assign(parts, 0);
      partMoved_ = 0;
      md5 = SendParts(parts);
      if (GrewPast(fd_, size_)) {
        Fail(Fault::kLocalRead, "the local file changed while it was read");
      }
      for (int attempt = 0;; ++attempt) {
        Step complete;
        for (const Step &s :
             StepsOf(Write("SELECT * FROM cloud.complete_parts($1, $2, $3)",
                           {b_.Store(), key_, uploadId_}))) {
          if (s.step == "complete") complete = s;
        }
        if (complete.url.empty()) {
          Fail(Fault::kStoreWrite, "the catalog gave no complete step");
        }
        if (!Send(complete, 0, 0)) break;
        if (attempt > 0) {
          Fail(Fault::kStoreWriteRefused,
               "the object store refused the renewed complete URL");
        }
      }
      abort_ = {};  // completed: nothing to abort
      return false;
    }

    // Sends the parts on up to the configured number of connections at
    // once; returns the whole file's MD5. The first failure stops the
    // others and is thrown.
    std::string SendParts(std::size_t parts) {
      Md5 whole;
      std::mutex mutex;  // guards what follows
      std::condition_variable turned;
      std::size_t turn = 0;  // the part whose bytes the whole MD5 takes next
      std::optional<HttpResponse> failure;
      std::exception_ptr error;
      std::atomic<bool> stop{false};
      std::atomic<std::size_t> next{0};
      const auto halt = [&] { return stop.load() || hook_.Cancelled(); };
      const auto fail = [&](std::exception_ptr e, const HttpResponse *r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e && !error && !failure) error = e;
        if (r != nullptr && !error && !failure) failure = *r;
        stop = true;
        turned.notify_all();
      };
      auto work = [&] {
        try {
          remote::HttpPool::Lease http = b_.httpPool_->Acquire();
          std::string buffer;
          for (std::size_t i; !halt() && (i = next++) < parts;) {
            const std::int64_t offset =
                static_cast<std::int64_t>(i) * partSize_;
            const auto length =
                static_cast<std::size_t>(std::min(partSize_, size_ - offset));
            buffer.resize(length);
            if (!ReadFully(fd_, offset, length, buffer.data())) {
              Fail(Fault::kLocalRead, "the local file cannot be read");
            }
            Md5 md5;
            md5.Update(buffer.data(), length);
            const std::string hex = md5.FinalHex();
            {
              std::unique_lock<std::mutex> lock(mutex);
              while (turn != i && !halt()) {
                turned.wait_for(lock, std::chrono::milliseconds(50));
              }
              if (turn != i) return;
            }
            whole.Update(buffer.data(), length);  // this part's turn alone
            {
              std::lock_guard<std::mutex> lock(mutex);
              ++turn;
            }
            turned.notify_all();
            const HttpResponse r = SendPart(*http, i, hex, buffer, halt);
            if (Succeeded(r)) continue;
            if (r.end == HttpResponse::kStopped && stop) return;
            fail(nullptr, &r);
            return;
          }
        } catch (...) {
          fail(std::current_exception(), nullptr);
        }
      };
      const std::size_t most = static_cast<std::size_t>(
          std::max<std::int64_t>(1, kPartBufferBytes / partSize_));
      const std::size_t count =
          std::min({b_.settings_.parallelParts, parts, most});
      {
        std::vector<std::thread> senders;
        struct Join {
          std::vector<std::thread> &threads;
          ~Join() {
            for (auto &t : threads) t.join();
          }
        } join{senders};
        for (std::size_t i = 1; i < count; ++i) {
          try {
            senders.emplace_back(work);
          } catch (const std::system_error &) {
            break;  // fewer connections
          }
        }
        work();  // this thread sends parts too
      }
      if (hook_.Cancelled()) Fail(Fault::kCancelled, "upload cancelled");
      if (error) std::rethrow_exception(error);
      if (failure) Failed(*failure);
      return whole.FinalHex();
    }

    // Sends part `index` (from 0), whose bytes are `bytes` and MD5 `md5`,
    // with a URL the catalog signs for it now (and again, once, if it
    // expired); the answer that ended it.
    HttpResponse SendPart(remote::Http &http, std::size_t index,
                          const std::string &md5, const std::string &bytes,
                          const std::function<bool()> &halt) {
      const int number = static_cast<int>(index) + 1;
      for (bool renewed = false;; renewed = true) {
        Step part;
        for (const Step &s : Sign(number, {md5})) {
          if (s.step == "part" && s.part == number) part = s;
        }
        if (part.url.empty()) {
          Fail(Fault::kStoreWrite,
               "the catalog gave no URL for part " + std::to_string(number));
        }
        HttpResponse r = SendRetried(
            http, RequestOf(part, 0, 0, &bytes),
            [&](std::int64_t now) {
              Progress(index, now);
              return !halt();
            },
            halt, b_.settings_.timeoutSeconds, number);
        if (!Expired(r) || renewed) return r;
        DebugLog("the URL of part %d expired: signing it again", number);
      }
    }

    RemoteBackend &b_;
    const FileTarget &target_;
    const std::int64_t size_;
    const std::int64_t partSize_;
    const int fd_;
    ContentHook &hook_;
    const Stop stop_;
    remote::HttpPool::Lease http_;  // the upload's own steps
    std::string key_;               // the pending upload, until committed
    std::string uploadId_;          // its multipart upload
    Step abort_;                    // the multipart upload's abort request
    std::mutex progressMutex_;      // guards what follows
    std::int64_t moved_ = 0;
    std::vector<std::int64_t> partSent_;
    std::int64_t partMoved_ = 0;
    std::atomic<bool> storeLost_{false};    // a step found no object store
    std::atomic<bool> catalogLost_{false};  // a call found no catalog
  };

  // A catalog call of an upload: a catalog that cannot be reached means the
  // store could not keep the file. `answerWait` > 0 bounds the wait for its
  // answer (seconds).
  Rows Writer(const char *sql, const std::vector<Param> &params,
              const Stop &stop, int answerWait = 0) {
    try {
      Conn conn = Desktop(stop);
      conn->SetAnswerWait(answerWait);
      return conn->Exec(sql, params);
    } catch (const CloudError &e) {
      if (e.hr() == kServiceClosed) {
        Fail(Fault::kStoreWriteLost, e.what());
      }
      throw;
    }
  }

  // The download URL of a file, checked to still name the content that was
  // looked up.
  std::string DownloadUrl(const ItemInfo &file, const Stop &stop) {
    Rows rows;
    try {
      const std::string &key = file.contentKey;
      if (key.rfind(kPublishedPrefix, 0) == 0) {
        rows = Content(stop)->Exec(
            "SELECT url, size, md5 FROM cloud.published_download_url($1, $2)",
            {Store(), key.substr(sizeof kPublishedPrefix - 1)});
      } else {
        rows = Desktop(stop)->Exec(
            "SELECT url, size, md5 FROM cloud.download_urls($1, "
            "ARRAY[$2::text])",
            {Store(), file.path});
      }
    } catch (const CloudError &e) {
      if (e.hr() == kNotFound) Fail(Fault::kContentMissing, e.what());
      Fail(Fault::kStoreReadLost, e.what());
    }
    if (rows.size() != 1 || rows.int64(0, 1) != file.size ||
        rows.text(0, 2) != file.md5) {
      Fail(Fault::kContentChanged, "the file changed since it was looked up");
    }
    return rows.text(0, 0);
  }

  // The store both sign-ins use: the configured one, else the role's only
  // one; a second sign-in must reach the same store. Needs the lock.
  std::int64_t ChooseStore(const std::vector<std::int64_t> &stores,
                           const char *who) const {
    std::int64_t wanted = store_;
    if (wanted == 0 && !settings_.store.empty()) {
      wanted = std::stoll(settings_.store);
    }
    if (wanted != 0) {
      if (std::find(stores.begin(), stores.end(), wanted) == stores.end()) {
        Fail(Fault::kRefused, std::string("the ") + who +
                                  " may not use store " +
                                  std::to_string(wanted));
      }
      return wanted;
    }
    if (stores.empty()) {
      Fail(Fault::kUnavailable, std::string("the ") + who + " has no store");
    }
    if (stores.size() > 1) {
      Fail(Fault::kUnavailable,
           std::string("the ") + who +
               " has several stores: CLOUDMGR_STORE names the one to use");
    }
    return stores.front();
  }

  std::string Store() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::to_string(store_);
  }

  // The store with the positions of its pages.
  std::pair<std::string, std::shared_ptr<FeedCursors>> StoreCursors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {std::to_string(store_), cursors_};
  }

  // Where page `pageIdx` of `pageSize` entries after `after` starts: after
  // the position where an earlier page ended and a page index counted from
  // there, or `after` and `pageIdx` when no reading got near.
  static std::pair<std::int64_t, std::int64_t> PageStart(
      FeedCursors &cursors, const ChangeFilter &filter, std::int64_t after,
      std::int64_t pageIdx, std::int64_t pageSize,
      std::optional<int> category) {
    if (pageIdx < 1 || pageSize < 1) return {after, pageIdx};
    const std::int64_t skip = (pageIdx - 1) * pageSize;
    const auto [known, position] =
        cursors.Nearest(filter, after, skip, category);
    if (known == 0 || (skip - known) % pageSize != 0) return {after, pageIdx};
    return {position, (skip - known) / pageSize + 1};
  }

  // One of the backend's two sign-in roles: the desktop's, which reads and
  // changes the store, and the content service's, which reads its
  // publications.
  struct Role {
    Role(const char *name, const char *sql, const char *refusal)
        : who(name), storesSql(sql), notSignedIn(refusal) {}
    const char *who;        // for messages
    const char *storesSql;  // the stores the role may use
    const char *notSignedIn;
    Credentials creds;  // without the token
    remote::SecretText token;
    bool signedIn = false;

    Credentials WithToken() const {
      Credentials c = creds;
      c.password = token;
      return c;
    }
  };

  // Signs `role` in with `token`: its store must be the one chosen (or the
  // role's only one) and the other role's, once both are signed in.
  void SignInAs(Role &role, std::string_view token) {
    Credentials creds = role.creds;
    creds.password = remote::SecretText(std::string(token));
    auto conn = Pool::Instance().Acquire(creds, true);
    const Rows rows = conn->Exec(role.storesSql);
    std::vector<std::int64_t> stores;
    for (int i = 0; i < rows.size(); ++i) stores.push_back(rows.int64(i, 0));
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t store = ChooseStore(stores, role.who);
    role.token = creds.password;
    role.signedIn = true;
    if (store != store_) cursors_ = std::make_shared<FeedCursors>();
    store_ = store;
  }

  // A leased connection whose statements go through the lease, which
  // replaces a kept connection the server closed (Pool::Lease::Exec).
  struct Conn {
    Pool::Lease lease;
    Pool::Lease *operator->() { return &lease; }
  };

  // A connection to the feed replica as the desktop's role (replica_ set).
  // A replica that cannot be reached throws, as the primary would, and the
  // caller asks the primary instead.
  Conn Replica() {
    Credentials creds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!desktop_.signedIn) Fail(Fault::kRefused, desktop_.notSignedIn);
      creds = ReplicaCredentials();
    }
    Conn conn{Pool::Instance().Acquire(creds)};
    conn->SetLockTimeout(busyTimeoutMs_.load());
    return conn;
  }

  // Notes the latest revision a count told the reader.
  FeedCount Seen(FeedCount count) {
    std::int64_t seen = feedSeen_.load();
    while (count.latest > seen &&
           !feedSeen_.compare_exchange_weak(seen, count.latest)) {
    }
    return count;
  }

  // The feed replica's credentials with the desktop's token (replica_ set;
  // mutex_ held, or the instance going).
  Credentials ReplicaCredentials() const {
    Credentials creds = *replica_;
    creds.password = desktop_.token;
    return creds;
  }

  // A connection of `role` for one statement; a transfer's wait for one
  // ends when `stop` says so.
  Conn Connect(const Role &role, const Stop &stop) {
    Credentials creds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!role.signedIn) Fail(Fault::kRefused, role.notSignedIn);
      creds = role.WithToken();
    }
    Conn conn{Pool::Instance().Acquire(creds, false, stop)};
    conn->SetLockTimeout(busyTimeoutMs_.load());
    return conn;
  }

  Conn Desktop(const Stop &stop = {}) { return Connect(desktop_, stop); }
  Conn Content(const Stop &stop = {}) { return Connect(content_, stop); }

  // Calls `call` with the requests in parts the catalog takes in one call.
  static void ForEachCall(
      const std::vector<FolderRequest> &requests,
      const std::function<void(const std::vector<FolderRequest> &)> &call) {
    const auto step = static_cast<std::size_t>(kRequestsPerCall.value);
    if (requests.size() <= step) {
      call(requests);
      return;
    }
    for (std::size_t at = 0; at < requests.size(); at += step) {
      const auto end = requests.begin() + static_cast<std::ptrdiff_t>(std::min(
                                              requests.size(), at + step));
      call(std::vector<FolderRequest>(
          requests.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
  }

  // The catalog's multipart threshold and part size.
  std::pair<std::int64_t, std::int64_t> Limits(const Stop &stop) {
    std::lock_guard<std::mutex> lock(limitsMutex_);
    if (!limits_) {
      const Rows rows = Writer(
          "SELECT multipart_threshold, part_size FROM "
          "cloud.upload_settings($1)",
          {Store()}, stop);
      if (rows.size() != 1) {
        Fail(Fault::kStoreWrite, "the catalog has no settings");
      }
      limits_ = std::make_pair(rows.int64(0, 0), rows.int64(0, 1));
    }
    return *limits_;
  }

  const RemoteSettings settings_;
  std::unique_ptr<remote::HttpPool> httpPool_;
  std::atomic<int> busyTimeoutMs_{kDefaultBusyTimeoutMs};
  std::mutex mutex_;  // guards what follows
  Role desktop_{"user", "SELECT store_id FROM cloud.my_stores()",
                "not signed in"};
  Role content_{"content role", "SELECT * FROM cloud.my_content_stores()",
                "not signed in to the content service"};
  std::optional<Credentials> replica_;  // the feed's, if set
  // The latest revision a count told the reader: a replica behind it is
  // not read.
  std::atomic<std::int64_t> feedSeen_{0};
  std::int64_t store_ = 0;
  // Where the store's pages start, as reading found them.
  std::shared_ptr<FeedCursors> cursors_ = std::make_shared<FeedCursors>();
  std::mutex limitsMutex_;
  std::optional<std::pair<std::int64_t, std::int64_t>> limits_;
};

class RemoteProvider final : public BackendProvider {
 public:
  explicit RemoteProvider(RemoteSettings settings)
      : settings_(std::move(settings)) {}
  std::shared_ptr<Backend> Open() override {
    return std::make_shared<RemoteBackend>(settings_);
  }

 private:
  const RemoteSettings settings_;
};

}  // namespace

std::optional<RemoteSettings> ConfiguredRemoteSettings() {
  // An empty value turns off a catalog that a configuration file names.
  auto catalog = ConfigValue("CLOUDMGR_CATALOG");
  if (!catalog || catalog->empty()) return std::nullopt;
  RemoteSettings s;
  s.catalog = *catalog;
  s.store = ConfigValue("CLOUDMGR_STORE").value_or("");
  s.caFile = ConfigValue("CLOUDMGR_CA_FILE").value_or("");
  s.contentUser = ConfigValue("CLOUDMGR_CONTENT_USER").value_or("");
  if (auto text = ConfigValue("CLOUDMGR_NET_TIMEOUT")) {
    const auto n = ParseSize(*text);
    if (n && *n >= 2 && *n <= 3600) s.timeoutSeconds = static_cast<int>(*n);
  }
  s.maxConnections = ConfiguredMaxTransfers().value_or(s.maxConnections);
  if (auto text = ConfigValue("CLOUDMGR_IDLE_TIMEOUT")) {
    const auto n = ParseSize(*text);
    if (n && *n >= 1 && *n <= 86400)
      s.idleTimeoutSeconds = static_cast<int>(*n);
  }
  if (auto text = ConfigValue("CLOUDMGR_PARALLEL_PARTS")) {
    const auto n = ParseSize(*text);
    if (n && *n >= 1 && *n <= 16) s.parallelParts = *n;
  }
  s.feedReplica = ConfigValue("CLOUDMGR_FEED_REPLICA").value_or("");
  return s;
}

std::shared_ptr<BackendProvider> RemoteBackendProvider(
    RemoteSettings settings) {
  return std::make_shared<RemoteProvider>(std::move(settings));
}

}  // namespace cloudmgr
