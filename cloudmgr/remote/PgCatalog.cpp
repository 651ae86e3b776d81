#include "cloudmgr/remote/PgCatalog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "cloudmgr/backend/FeedCursors.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/Limits.h"
#include "cloudmgr/remote/Pg.h"
#include "cloudmgr/remote/Retry.h"

namespace cloudmgr {
namespace {

using nlohmann::json;
using remote::Credentials;
using remote::Param;
using remote::Pool;
using remote::Rows;

constexpr int kDefaultBusyTimeoutMs = 10000;
// A published file's content key: the content service's name for it.
constexpr char kPublishedPrefix[] = "published:";
// How often a commit whose answer was lost is asked in all.
constexpr int kCommitAttempts = 6;

// Whether a wait for a catalog connection is to end.
using Stop = std::function<bool()>;

// The wait of a transfer's call ends when it is cancelled.
Stop CancelOf(ContentHook *hook) {
  if (hook == nullptr) return {};
  return [hook] { return hook->Cancelled(); };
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

std::vector<std::pair<std::string, std::string>> HeadersOf(
    const std::string &text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.empty()) return out;
  const json headers = json::parse(text);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// The object-store requests the catalog signed, as its rows give them
// (content_key, step, part_number, method, url, headers, body); `key` gets
// the content key of the first.
std::vector<SignedRequest> RequestsOf(const Rows &rows,
                                      std::string *key = nullptr) {
  std::vector<SignedRequest> requests;
  for (int i = 0; i < rows.size(); ++i) {
    if (i == 0 && key != nullptr) *key = rows.text(i, 0);
    SignedRequest r;
    r.step = rows.text(i, 1);
    r.part = static_cast<int>(rows.int64(i, 2));
    r.method = rows.text(i, 3);
    r.url = rows.text(i, 4);
    r.headers = HeadersOf(rows.text(i, 5));
    r.body = rows.text(i, 6);
    requests.push_back(std::move(r));
  }
  return requests;
}

// The connection string of the setting `name`, which must parse and hold
// no password.
remote::ConnInfo CheckedConnInfo(const std::string &conninfo,
                                 const char *name) {
  remote::ConnInfo info = remote::ParseConnInfo(conninfo);
  if (!info.valid) {
    Fail(Fault::kBadSettings,
         std::string(name) + " is no connection string: " + info.error);
  }
  if (info.hasPassword) {
    Fail(Fault::kBadSettings,
         std::string(name) +
             " holds a password: a secret must not sit in a setting; the "
             "access token is the password");
  }
  return info;
}

class PgCatalog final : public Catalog {
 public:
  PgCatalog(RemoteSettings settings, ContentReach reach,
            std::function<void(std::int64_t)> signedInTo)
      : settings_(std::move(settings)),
        reach_(reach),
        signedInTo_(std::move(signedInTo)) {
    const remote::ConnInfo info =
        CheckedConnInfo(settings_.catalog, "CLOUDMGR_CATALOG");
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
      CheckedConnInfo(settings_.feedReplica, "CLOUDMGR_FEED_REPLICA");
      replica_ = desktop_.creds;
      replica_->conninfo = settings_.feedReplica;
      replica_->user = info.user;  // the desktop's role, wherever it reads
    }
    Pool::Instance().SetLimit(settings_.maxConnections);
    Pool::Instance().SetIdleTimeout(settings_.idleTimeoutSeconds);
    remote::ProbeServer(desktop_.creds);
  }

  // What this catalog's calls left idle goes back to the server: a released
  // instance keeps no connection of its roles open.
  ~PgCatalog() override {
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
          reach_ == ContentReach::kDirectory
              ? "SELECT path, size, md5 FROM cloud.published_source($1, $2)"
              : "SELECT path, size, md5 FROM "
                "cloud.published_download_url($1, $2)",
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

  std::unique_ptr<PendingUpload> BeginUpload(const FileTarget &target,
                                             std::int64_t size) override {
    auto upload = std::make_unique<Upload>(*this, target);
    if (reach_ == ContentReach::kDirectory) upload->BeginInDirectory(size);
    return upload;
  }

  void CommitUpload(const UploadCommit &commit) override {
    auto *upload = dynamic_cast<Upload *>(commit.upload);
    if (upload == nullptr) {
      Fail(Fault::kStoreWrite, "the upload is not one of this catalog's");
    }
    upload->Commit(commit.target, commit.stat);
  }

  ContentSource ReadSource(const ItemInfo &file) override {
    ContentSource source;
    source.key = file.contentKey;
    source.size = file.size;
    source.md5 = file.md5;
    if (reach_ == ContentReach::kDirectory) {
      source.key = Located(file, {});
      return source;
    }
    source.url = Located(file, {});
    // The catalog outlives the downloads of its backend.
    source.renew = [this, file](ContentHook &hook) {
      return Located(file, CancelOf(&hook));
    };
    return source;
  }

  bool HoldsContent(const std::string &key) override {
    // The catalog's own collector (cloudmgr-store remote gc) decides what
    // a bucket keeps; a desktop never lists one.
    if (reach_ != ContentReach::kDirectory) return true;
    return Desktop()
        ->Exec("SELECT cloud.holds_content($1, $2)", {Store(), key})
        .boolean(0, 0);
  }

  ContentReach Reach() const override { return reach_; }

 private:
  // One upload from start_upload to commit_upload. Its object-store steps
  // are signed as the content store asks; whatever fails or stops on the
  // way gives the pending upload up again: cancel_upload, or abandon_upload
  // for one whose multipart upload the object store did not abort (it names
  // the upload, reserves nothing, and the collector aborts it once no URL
  // can reach it). A cancelled upload waits for a catalog connection to
  // give up; one whose instance is being released waits for none: without
  // one free, the collector takes the row once it expires. Once the object
  // store could not be reached, the catalog's answer is waited for briefly,
  // and a catalog that went away is not asked at all.
  class Upload final : public PendingUpload {
   public:
    Upload(PgCatalog &catalog, const FileTarget &target)
        : c_(catalog), path_(target.path) {}

    ~Upload() override {
      try {
        GiveUp();
      } catch (...) {
        // The collector takes what is left once it expires.
        CurrentFailure("giving up an upload");
      }
    }

    const std::string &Key() const override { return key_; }

    std::int64_t PartSize(std::int64_t size) override {
      const auto [threshold, partSize] = c_.Limits(CancelOf(Hook()));
      return size > threshold ? partSize : 0;
    }

    std::vector<SignedRequest> SignUpload(
        std::int64_t size, const std::string &md5,
        const std::vector<std::string> &partMd5s) override {
      GiveUp();
      std::string key;
      std::vector<SignedRequest> steps = RequestsOf(
          Write("SELECT * FROM cloud.start_upload($1, $2, $3, $4, "
                "CASE WHEN $5::jsonb IS NULL THEN NULL ELSE "
                "ARRAY(SELECT jsonb_array_elements_text($5::jsonb)) END)",
                {c_.Store(), path_, std::to_string(size),
                 md5.empty() ? Param() : Param(md5),
                 partMd5s.empty() ? Param() : Param(json(partMd5s).dump())}),
          &key);
      if (steps.empty()) {
        Fail(Fault::kStoreWrite, "the catalog gave no upload");
      }
      key_ = std::move(key);
      abandoned_ = false;
      return steps;
    }

    std::vector<SignedRequest> SignParts(
        const std::string &uploadId, int first,
        const std::vector<std::string> &partMd5s) override {
      return RequestsOf(
          Write("SELECT * FROM cloud.sign_parts($1, $2, $3, $4::integer, "
                "ARRAY(SELECT jsonb_array_elements_text($5::jsonb)))",
                {c_.Store(), key_, uploadId, std::to_string(first),
                 json(partMd5s).dump()}));
    }

    std::vector<SignedRequest> CompleteParts(
        const std::string &uploadId) override {
      return RequestsOf(Write("SELECT * FROM cloud.complete_parts($1, $2, $3)",
                              {c_.Store(), key_, uploadId}));
    }

    void Abandon() override { abandoned_ = true; }
    void StoreUnreachable() override { storeLost_ = true; }

    // A directory store's upload: a key and a reservation of `size` bytes
    // (-1: not known), before any byte is written.
    void BeginInDirectory(std::int64_t size) {
      const Rows rows =
          Write("SELECT cloud.begin_directory_upload($1, $2, $3)",
                {c_.Store(), path_,
                 size < 0 ? Param() : Param(std::to_string(size))});
      if (rows.size() != 1) Fail(Fault::kStoreWrite, "the catalog gave no key");
      key_ = rows.text(0, 0);
    }

    // A commit whose answer was lost (the catalog went away or restarted)
    // is asked again: the catalog answers the same for a commit it made. A
    // directory store's commit states the size and MD5 measured.
    void Commit(const FileTarget &target, const ContentStat &stat) {
      const std::string &md5 = stat.md5;
      const bool directory = c_.reach_ == ContentReach::kDirectory;
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::seconds(c_.settings_.timeoutSeconds);
      for (int attempt = 1;; ++attempt) {
        try {
          if (directory) {
            Write(
                "SELECT cloud.commit_directory_upload($1, $2, $3, $4, $5, "
                "$6::jsonb)",
                {c_.Store(), key_, std::to_string(stat.size), md5,
                 target.mediaType, PairsJson(target.meta).dump()});
          } else {
            Write("SELECT cloud.commit_upload($1, $2, $3, $4::jsonb, $5)",
                  {c_.Store(), key_, target.mediaType,
                   PairsJson(target.meta).dump(), md5});
          }
          break;
        } catch (const CloudError &e) {
          if (e.hr() != kWriteServer || e.server() != kServerUnavailable ||
              attempt >= kCommitAttempts ||
              std::chrono::steady_clock::now() >= deadline) {
            throw;
          }
          DebugLog("commit failed (%s): try %d of %d", e.what(), attempt + 1,
                   kCommitAttempts);
          if (!remote::Backoff(attempt, CancelOf(Hook()))) throw;
        }
      }
      key_.clear();  // committed: nothing to give up
    }

   private:
    void GiveUp() {
      if (key_.empty()) return;
      const char *giveUp = abandoned_ ? "SELECT cloud.abandon_upload($1, $2)"
                                      : "SELECT cloud.cancel_upload($1, $2)";
      const std::string key = std::move(key_);
      key_.clear();
      abandoned_ = false;
      if (catalogLost_) {
        DebugLog(
            "the catalog cannot be reached: the pending upload is left "
            "to expire");
        return;
      }
      ContentHook *hook = Hook();
      c_.Writer(
          giveUp, {c_.Store(), key},
          [hook] { return hook != nullptr && hook->Releasing(); },
          storeLost_ ? remote::kGiveUpSeconds : 0);
    }

    // A catalog call of the upload; notes a catalog that cannot be reached.
    Rows Write(const char *sql, const std::vector<Param> &params) {
      try {
        return c_.Writer(sql, params, CancelOf(Hook()));
      } catch (const CloudError &e) {
        if (e.server() == kServerUnavailable) catalogLost_ = true;
        throw;
      }
    }

    PgCatalog &c_;
    const std::string path_;
    std::string key_;  // the pending upload, until committed
    bool abandoned_ = false;
    std::atomic<bool> storeLost_{false};    // the content store was lost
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

  // Where a file's content is: its download URL, or for a directory store
  // its key; checked to still name the content that was looked up.
  std::string Located(const ItemInfo &file, const Stop &stop) {
    const bool directory = reach_ == ContentReach::kDirectory;
    Rows rows;
    try {
      const std::string &key = file.contentKey;
      if (key.rfind(kPublishedPrefix, 0) == 0) {
        rows = Content(stop)->Exec(
            directory ? "SELECT content_key, size, md5 FROM "
                        "cloud.published_source($1, $2)"
                      : "SELECT url, size, md5 FROM "
                        "cloud.published_download_url($1, $2)",
            {Store(), key.substr(sizeof kPublishedPrefix - 1)});
      } else {
        rows = Desktop(stop)->Exec(
            directory ? "SELECT content_key, size, md5 FROM "
                        "cloud.download_sources($1, ARRAY[$2::text])"
                      : "SELECT url, size, md5 FROM cloud.download_urls($1, "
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
    std::int64_t store = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      store = ChooseStore(stores, role.who);
    }
    if (&role == &desktop_) {
      CheckContentKind(conn, store);
      if (signedInTo_) signedInTo_(store);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    role.token = creds.password;
    role.signedIn = true;
    if (store != store_) cursors_ = std::make_shared<FeedCursors>();
    store_ = store;
  }

  // The store keeps its content where this catalog's content store is.
  void CheckContentKind(Pool::Lease &conn, std::int64_t store) const {
    const bool directory = reach_ == ContentReach::kDirectory;
    const std::string kind =
        remote::StoreContentKind(*conn, std::to_string(store));
    if (directory && kind != "directory") {
      Fail(Fault::kBadSettings,
           "store " + std::to_string(store) +
               " keeps its content in the object store, not in a directory: "
               "CLOUDMGR_BACKEND=remote opens it");
    }
    if (!directory && kind != "s3") {
      Fail(Fault::kBadSettings,
           "store " + std::to_string(store) +
               " keeps its content in a directory: CLOUDMGR_BACKEND=shared "
               "with CLOUDMGR_CONTENT_DIR opens it");
    }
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
  Conn Replica() { return Connect(desktop_, {}, /*replica=*/true); }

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

  // A connection of `role` (or the desktop's to the feed replica) for one
  // statement; a transfer's wait for one ends when `stop` says so.
  Conn Connect(const Role &role, const Stop &stop, bool replica = false) {
    Credentials creds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!role.signedIn) Fail(Fault::kRefused, role.notSignedIn);
      creds = replica ? ReplicaCredentials() : role.WithToken();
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
  const ContentReach reach_;
  const std::function<void(std::int64_t)> signedInTo_;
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

}  // namespace

std::shared_ptr<Catalog> OpenPgCatalog(
    const RemoteSettings &settings, ContentReach reach,
    std::function<void(std::int64_t store)> signedInTo) {
  return std::make_shared<PgCatalog>(settings, reach, std::move(signedInTo));
}

}  // namespace cloudmgr
