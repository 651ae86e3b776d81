/*
 * Carries out the administrator's work on the remote cloud over a single catalog connection:
 * migrations, bucket setup, stores and their roles, garbage collection and verification. The
 * catalog's rules live in SQL functions that these methods call, and requests to the object store
 * use URLs the catalog signs through Presign. Steps that must take effect together share a
 * Transaction; Migrate goes through InTransaction, which also retries when a lock cannot be had in
 * time. Garbage collection and verification combine both sides, comparing what the catalog records
 * with what the object store answers.
 */
#include "cloudmgr/remote/Admin.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/common/Limits.h"
#include "cloudmgr/remote/Http.h"

namespace cloudmgr::remote {
namespace {

// The administrator's statements may run long (a migration, a large
// verification).
constexpr int kAdminTimeoutSeconds = 600;

SecretText FreshToken() { return SecretText(Base64Url(RandomBytes(32))); }

}  // namespace

Admin::Admin(const std::string &conninfo, std::string caFile,
             SecretText password)
    : caFile_(std::move(caFile)) {
  Credentials creds;
  creds.conninfo = conninfo;
  creds.password = std::move(password);
  // Kept as a member as well, because the HTTP clients made later check the object store against
  // the same CA file.
  creds.caFile = caFile_;
  creds.timeoutSeconds = kAdminTimeoutSeconds;
  conn_ = std::make_unique<Connection>(creds);
}

namespace {

// A migration waits this long for a table's lock, then gives way and tries
// again: a session that holds a lock (an idle transaction the reaper has
// not ended yet) then keeps the other tenants' calls queued behind the
// migration's request for no longer than this.
constexpr const char kMigrationLockWait[] = "2s";
// Bounds the whole wait. If each attempt gives up at its first lock, 60 waits of 2 s and 59 pauses
// (0.2, 0.4, 0.8, 1.6, 3.2, then 5 s each) come to about six and a half minutes.
constexpr int kMigrationAttempts = 60;
constexpr auto kFirstPause = std::chrono::milliseconds(200);
constexpr auto kLongestPause = std::chrono::seconds(5);

// 55P03 is PostgreSQL's code for a lock that was not available. The test looks at the start of the
// message, so rewording how catalog errors begin would stop the retries.
bool LockTimedOut(const CloudError &e) {
  return std::string(e.what()).rfind("catalog 55P03", 0) == 0;
}

}  // namespace

// Runs `work` in a transaction and commits only when it returns true; false leaves the transaction
// uncommitted. After a lock timeout `work` runs again from the start, so it must reset whatever it
// sets outside itself and keep its other effects inside the database.
void Admin::InTransaction(const std::function<bool()> &work) {
  auto pause = std::chrono::milliseconds(kFirstPause);
  for (int attempt = 1;; ++attempt) {
    try {
      Transaction transaction(*conn_);
      // The final `true` limits the setting to this transaction. A function call is used because
      // SET takes no bound parameters.
      conn_->Exec("SELECT set_config('lock_timeout', $1, true)",
                  {std::string(kMigrationLockWait)});
      if (work()) transaction.Commit();
      return;
    } catch (const CloudError &e) {
      if (!LockTimedOut(e) || attempt >= kMigrationAttempts) throw;
    }
    // The transaction ended with the try block, so no lock is held during the pause.
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
  }
}

namespace {

// Concurrent runs apply each file once, and check what the others applied.
constexpr const char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7239001)";

struct MigrationFile {
  std::string path;
  std::string name;  // the file's name without .sql
  int version = 0;
  std::string sql;
  std::string sha256;  // of the file's bytes
};

// The migrations of a folder (NNNN_*.sql) in the order of their numbers.
std::vector<MigrationFile> ReadMigrations(const std::string &sqlDir) {
  namespace fs = std::filesystem;
  std::vector<MigrationFile> files;
  for (const auto &entry : fs::directory_iterator(sqlDir)) {
    const std::string name = entry.path().filename().string();
    // Four digits, '_' and ".sql" make nine characters, so more than nine leaves at least one for
    // the name: "0001_a.sql" has ten.
    if (name.size() > 9 &&
        std::all_of(name.begin(), name.begin() + 4, ::isdigit) &&
        name[4] == '_' && entry.path().extension() == ".sql") {
      MigrationFile file;
      file.path = entry.path().string();
      file.name = entry.path().stem().string();
      file.version = std::stoi(name.substr(0, 4));
      files.push_back(std::move(file));
    }
  }
  // The numbers are padded to four digits, so sorting by name also sorts by number. Files with the
  // same number end up side by side, which the check for duplicates below depends on.
  std::sort(files.begin(), files.end(),
            [](const MigrationFile &a, const MigrationFile &b) {
              return a.name < b.name;
            });
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].version == files[i - 1].version) {
      Throw(kInvalidArg, kServerBadRequest,
            "two migrations have the number " + files[i].name.substr(0, 4) +
                ": " + files[i - 1].path + " and " + files[i].path);
    }
  }
  // Everything is read before anything is applied, so an unreadable file stops the run with the
  // catalog untouched. The text hashed here is the same text that Migrate executes.
  for (MigrationFile &file : files) {
    if (!ReadWholeFile(file.path, file.sql)) {
      Throw(kReadLocal, kServerOk, "cannot read " + file.path);
    }
    file.sha256 = Sha256Hex(file.sql);
  }
  return files;
}

// True once the catalog records the checksums of its migrations.
bool HasChecksums(Connection &conn) {
  // to_regclass gives NULL for a table that does not exist, so a new catalog yields false instead
  // of an error.
  return conn
      .Exec(
          "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute WHERE "
          "attrelid = to_regclass('cloud.schema_version') AND "
          "attname = 'sha256' AND NOT attisdropped)")
      .boolean(0, 0);
}

// The applied migrations by number: their checksums, "" where none is
// recorded.
std::map<int, std::string> AppliedMigrations(Connection &conn) {
  std::map<int, std::string> applied;
  // A new catalog has no version table: the empty map makes every file pending. Selecting from the
  // missing table would raise an error and abort the transaction around it.
  if (conn.Exec("SELECT to_regclass('cloud.schema_version')").null(0, 0)) {
    return applied;
  }
  // The column may be named only when it exists, since PostgreSQL rejects an unknown column even
  // inside coalesce.
  const Rows rows = conn.Exec(
      HasChecksums(conn)
          ? "SELECT version, coalesce(sha256, '') FROM cloud.schema_version"
          : "SELECT version, '' FROM cloud.schema_version");
  for (int i = 0; i < rows.size(); ++i) {
    applied[static_cast<int>(rows.int64(i, 0))] = rows.text(i, 1);
  }
  return applied;
}

// Gives one state per file in the order of `files`; Migrate pairs the two by index. A version the
// catalog has but the folder lacks does not appear.
std::vector<Admin::MigrationState> CompareMigrations(
    const std::vector<MigrationFile> &files,
    const std::map<int, std::string> &applied) {
  std::vector<Admin::MigrationState> states;
  for (const MigrationFile &file : files) {
    Admin::MigrationState state;
    state.name = file.name;
    state.file = file.sha256;
    const auto found = applied.find(file.version);
    if (found == applied.end()) {
      state.kind = Admin::MigrationState::kPending;
    } else {
      state.recorded = found->second;
      state.kind = state.recorded.empty() ? Admin::MigrationState::kUnrecorded
                   : state.recorded == file.sha256
                       ? Admin::MigrationState::kApplied
                       : Admin::MigrationState::kChanged;
    }
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace

// Takes no advisory lock and writes nothing, so a migration that another run has not yet committed
// still shows as pending.
std::vector<Admin::MigrationState> Admin::CheckMigrations(
    const std::string &sqlDir) {
  return CompareMigrations(ReadMigrations(sqlDir), AppliedMigrations(*conn_));
}

// Works in stages: compare all files, apply each pending one in its own transaction, fill in
// missing checksums, then store the limits. If a file fails, the ones before it stay applied and a
// later run goes on from there.
Admin::Migrated Admin::Migrate(const std::string &sqlDir) {
  const std::vector<MigrationFile> files = ReadMigrations(sqlDir);
  // An applied migration whose file changed since: the catalog is not what
  // the folder describes, so nothing of the folder is applied.
  std::vector<MigrationState> states;
  // Only reads, hence the false. The advisory lock is held until the transaction ends, and waiting
  // for it longer than the lock timeout leads to another attempt.
  InTransaction([&] {
    conn_->Exec(kMigrationLock);
    states = CompareMigrations(files, AppliedMigrations(*conn_));
    return false;
  });
  std::string changed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Unrecorded migrations pass, as there is no checksum to compare them with.
    if (states[i].kind != MigrationState::kChanged) continue;
    changed += files[i].path +
               " was changed after it was applied (the catalog recorded "
               "sha256 " +
               states[i].recorded + ", the file has " + states[i].file + "); ";
  }
  if (!changed.empty()) {
    Throw(kFormatChanged, kServerConflict,
          changed +
              "nothing was applied: a change to the catalog goes into a new "
              "migration");
  }
  Migrated migrated;
  for (const MigrationFile &file : files) {
    bool done = false;
    InTransaction([&] {
      // The attempt may be a repeat, so the flag starts over.
      done = false;
      conn_->Exec(kMigrationLock);
      // Asked again under the lock, because another run may have applied this file since the
      // comparison above.
      if (AppliedMigrations(*conn_).count(file.version) > 0) return false;
      conn_->ExecScript(file.sql);
      // A script may have switched roles; the version row has to be written as the connecting
      // administrator.
      conn_->Exec("RESET ROLE");
      // The migration that adds the checksums records its own.
      if (HasChecksums(*conn_)) {
        conn_->Exec(
            "INSERT INTO cloud.schema_version(version, name, sha256) "
            "VALUES ($1, $2, $3)",
            {std::to_string(file.version), file.name, file.sha256});
      } else {
        conn_->Exec(
            "INSERT INTO cloud.schema_version(version, name) VALUES ($1, $2)",
            {std::to_string(file.version), file.name});
      }
      done = true;
      return true;
    });
    // Listed only after InTransaction has returned, when the commit is done.
    if (done) migrated.applied.push_back(file.name);
  }
  // Migrations applied before the catalog kept checksums take those of
  // their files as they are now.
  nlohmann::json sums = nlohmann::json::object();
  for (const MigrationFile &file : files) {
    // Keys carry no padding: version 0012 is stored as "12", which the UPDATE casts back to an
    // integer.
    sums[std::to_string(file.version)] = file.sha256;
  }
  InTransaction([&] {
    conn_->Exec(kMigrationLock);
    if (!HasChecksums(*conn_)) return false;
    // Touches only rows without a checksum, so one already recorded is never replaced here.
    const Rows rows = conn_->Exec(
        "UPDATE cloud.schema_version v SET sha256 = f.value "
        "FROM jsonb_each_text($1::jsonb) f "
        "WHERE v.version = f.key::integer AND v.sha256 IS NULL "
        "RETURNING v.name",
        {sums.dump()});
    // Those applied by this run before the catalog had the column are
    // simply applied.
    for (int i = 0; i < rows.size(); ++i) {
      // If, say, 0005 adds the column, a first run inserts 0001 to 0004 without checksums and this
      // UPDATE returns them; being in `applied`, they are not listed as recorded too.
      const std::string name = rows.text(i, 0);
      if (std::find(migrated.applied.begin(), migrated.applied.end(), name) ==
          migrated.applied.end()) {
        migrated.recorded.push_back(name);
      }
    }
    // RETURNING promises no order, so the names are sorted for a stable report.
    std::sort(migrated.recorded.begin(), migrated.recorded.end());
    return true;
  });
  // The library's limits, which the catalog's functions apply too.
  nlohmann::json limits = nlohmann::json::object();
  for (const Limit &limit : kLimits) limits[limit.name] = limit.value;
  InTransaction([&] {
    // A catalog without the table is left as it is. Otherwise the limits are written on each run,
    // even when no migration was pending, so changed values reach the catalog.
    if (conn_->Exec("SELECT to_regclass('cloud.limits')").null(0, 0)) {
      return false;
    }
    conn_->Exec(
        "INSERT INTO cloud.limits(name, value) "
        "SELECT key, value::bigint FROM jsonb_each_text($1::jsonb) "
        "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
        {limits.dump()});
    // The sign-in roles' settings follow them.
    if (!conn_->Exec("SELECT to_regprocedure('cloud.admin_apply_limits()')")
             .null(0, 0)) {
      conn_->Exec("SELECT cloud.admin_apply_limits()");
    }
    return true;
  });
  return migrated;
}

// An empty `object` addresses the bucket itself, as when creating or listing it. `query` has to be
// JSON text, because the statement casts it to jsonb.
std::string Admin::Presign(const std::string &method, const std::string &object,
                           const std::string &query) {
  return conn_
      ->Exec("SELECT cloud.admin_presign($1, $2, $3::jsonb)",
             {method, object, query})
      .text(0, 0);
}

void Admin::SetStorage(const std::string &endpoint, const std::string &region,
                       const std::string &bucket, const std::string &accessKey,
                       const std::string &secretKey, bool createBucket) {
  // Stored first because Presign passes no endpoint or bucket: the catalog must already know them
  // to sign the requests below. The settings stay stored if one of those requests fails.
  conn_->Exec("SELECT cloud.admin_set_storage($1, $2, $3, $4, $5)",
              {endpoint, region, bucket, accessKey, secretKey});
  Http http({caFile_, 30});
  if (createBucket) {
    HttpRequest request;
    request.method = "PUT";
    request.url = Presign("PUT", "");
    const HttpResponse r = http.Send(request, {});
    // S3 answers 409 for a bucket that already exists, so the call can be repeated with
    // createBucket set.
    if (r.end != HttpResponse::kAnswered ||
        (r.status != 200 && r.status != 409)) {
      Throw(kWriteServer, kServerInternal,
            "the bucket cannot be created (HTTP " + std::to_string(r.status) +
                " " + XmlElement(r.body, "Code") + r.error + ")");
    }
  }
  // The bucket's policy, public-access block and lifecycle rule.
  const Rows settings = conn_->Exec(
      "SELECT what, method, url, headers, body "
      "FROM cloud.admin_bucket_requests()");
  for (int i = 0; i < settings.size(); ++i) {
    HttpRequest request;
    request.method = settings.text(i, 1);
    request.url = settings.text(i, 2);
    const nlohmann::json headers = nlohmann::json::parse(settings.text(i, 3));
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      request.headers.emplace_back(it.key(), it.value().get<std::string>());
    }
    // The request keeps only a pointer to the body, so the text needs a variable that outlives
    // Send.
    const std::string body = settings.text(i, 4);
    request.body = &body;
    const HttpResponse r = http.Send(request, {});
    if (r.end != HttpResponse::kAnswered ||
        (r.status != 200 && r.status != 204)) {
      Throw(kWriteServer, kServerInternal,
            "the bucket's " + settings.text(i, 0) + " cannot be set (HTTP " +
                std::to_string(r.status) + " " + XmlElement(r.body, "Code") +
                r.error + ")");
    }
  }
}

std::int64_t Admin::CreateStore(const std::string &email,
                                std::uint64_t quotaBytes,
                                std::uint32_t expiration,
                                const std::string &contentKind) {
  // One transaction for both calls, so no store is left without its content kind when the second
  // fails.
  Transaction transaction(*conn_);
  const std::int64_t store =
      conn_
          ->Exec(
              "SELECT cloud.admin_create_store($1, $2, $3)",
              {email, std::to_string(quotaBytes), std::to_string(expiration)})
          .int64(0, 0);
  conn_->Exec("SELECT cloud.admin_set_content_kind($1, $2)",
              {std::to_string(store), contentKind});
  transaction.Commit();
  return store;
}

// Makes two roles with separate tokens, one for the catalog and one for content: "desk1" also gets
// "desk1_content". The statements carry only SCRAM verifiers, so the returned tokens are the
// caller's one chance to keep the clear text. The shared transaction prevents one role from
// existing without the other.
Admin::Tokens Admin::AddMember(const std::string &role, std::int64_t store,
                               bool canWrite) {
  Tokens t{FreshToken(), FreshToken()};
  const std::string content = role + "_content";
  Transaction transaction(*conn_);
  conn_->Exec(
      "SELECT cloud.admin_create_user($1, $2, $3, $4::boolean)",
      {role, conn_->ScramVerifier(role, t.access.text()), std::to_string(store),
       std::string(canWrite ? "true" : "false")});
  conn_->Exec("SELECT cloud.admin_create_content_role($1, $2, $3)",
              {content, conn_->ScramVerifier(content, t.content.text()),
               std::to_string(store)});
  transaction.Commit();
  return t;
}

// The token is returned only after the catalog accepted its verifier; if the statement fails, the
// exception leaves the caller without a token that would not work.
SecretText Admin::NewToken(const std::string &role) {
  SecretText token = FreshToken();
  conn_->Exec("SELECT cloud.admin_set_token($1, $2)",
              {role, conn_->ScramVerifier(role, token.text())});
  return token;
}

void Admin::Revoke(const std::string &role) {
  conn_->Exec("SELECT cloud.admin_drop_role($1)", {role});
}

void Admin::SetAccount(std::int64_t store, std::optional<std::string> email,
                       std::optional<std::uint64_t> quotaBytes,
                       std::optional<std::uint32_t> expiration) {
  // A value not given stays an empty Param, which keeps it distinct from a given 0, sent as "0".
  Param quota, expires;
  if (quotaBytes) quota = std::to_string(*quotaBytes);
  if (expiration) expires = std::to_string(*expiration);
  conn_->Exec("SELECT cloud.admin_set_account($1, $2, $3, $4)",
              {std::to_string(store), email, quota, expires});
}

// Changes one link by reading the store's whole set, editing it and writing it back, because
// admin_set_links takes the complete map. An empty `link` removes the entry, and removing one that
// is not there changes nothing.
void Admin::SetLink(std::int64_t store, int type, const std::string &link) {
  if (type < 0 || type > 7) {
    Throw(kInvalidArg, kServerBadRequest, "link types are 0 to 7");
  }
  // The aggregate returns one row even for a store without links, where coalesce turns its NULL
  // into '{}', so reading row 0 is valid.
  const Rows rows = conn_->Exec(
      "SELECT coalesce(jsonb_object_agg(link_type::text, url), '{}') "
      "FROM cloud.store_links WHERE store_id = $1",
      {std::to_string(store)});
  nlohmann::json links = nlohmann::json::parse(rows.text(0, 0));
  if (link.empty()) {
    links.erase(std::to_string(type));
  } else {
    links[std::to_string(type)] = link;
  }
  conn_->Exec("SELECT cloud.admin_set_links($1, $2::jsonb)",
              {std::to_string(store), links.dump()});
}

// Returns only the keys whose claim gave a row. A candidate may have been claimed or taken into
// use again since it was listed, and its content must then stay.
std::vector<std::string> Admin::ClaimDirectoryGarbage(std::int64_t store,
                                                      std::size_t limit) {
  const Rows candidates = conn_->Exec(
      "SELECT content_key FROM cloud.gc_directory_candidates($1, $2)",
      {std::to_string(store), std::to_string(limit)});
  std::vector<std::string> claimed;
  for (int i = 0; i < candidates.size(); ++i) {
    if (conn_
            ->Exec("SELECT 1 FROM cloud.gc_claim($1, $2)",
                   {std::to_string(store), candidates.text(i, 0)})
            .size() > 0) {
      claimed.push_back(candidates.text(i, 0));
    }
  }
  return claimed;
}

// Returns the subset of `keys` that the catalog reports as held. The keys travel as one JSON
// array, so a single statement serves them all and no key needs quoting for an SQL array.
std::set<std::string> Admin::HeldKeys(std::int64_t store,
                                      const std::vector<std::string> &keys) {
  const Rows rows = conn_->Exec(
      "SELECT * FROM cloud.gc_holds_content($1, "
      "ARRAY(SELECT jsonb_array_elements_text($2::jsonb)))",
      {std::to_string(store), nlohmann::json(keys).dump()});
  std::set<std::string> held;
  for (int i = 0; i < rows.size(); ++i) held.insert(rows.text(i, 0));
  return held;
}

// Works in three passes: content the catalog released, objects the catalog does not know, and
// multipart uploads that no pending upload holds. `limit` applies to the first pass only. A failed
// delete or abort is left out of the totals without stopping the run, whereas a failed listing
// throws.
Admin::Collected Admin::CollectGarbage(std::size_t limit) {
  Http http({caFile_, 30});
  Collected collected;
  std::size_t &deleted = collected.deleted;
  auto send = [&](const std::string &method, const std::string &url) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    const HttpResponse r = http.Send(request, {});
    // A 404 counts as success, since the object is already gone.
    return r.end == HttpResponse::kAnswered &&
           (r.status == 204 || r.status == 200 || r.status == 404);
  };
  // What the catalog lets go: claim first, then delete.
  const Rows candidates =
      conn_->Exec("SELECT store_id, content_key FROM cloud.gc_candidates($1)",
                  {std::to_string(limit)});
  for (int i = 0; i < candidates.size(); ++i) {
    const Rows claim =
        conn_->Exec("SELECT object_name, upload_id FROM cloud.gc_claim($1, $2)",
                    {candidates.text(i, 0), candidates.text(i, 1)});
    // No row means the claim was not granted, so nothing of this candidate may be deleted.
    if (claim.size() == 0) continue;
    const std::string object = claim.text(0, 0);
    // A DELETE with an uploadId aborts a multipart upload and drops its parts, but leaves a
    // finished object of that name. That is why the plain DELETE follows in either case.
    if (!claim.null(0, 1) &&
        send(
            "DELETE",
            Presign("DELETE", object,
                    nlohmann::json({{"uploadId", claim.text(0, 1)}}).dump()))) {
      ++collected.aborted;
    }
    if (send("DELETE", Presign("DELETE", object))) ++deleted;
  }
  // What the bucket holds that the catalog does not know (a desktop that
  // stored an object and never committed or cancelled it).
  nlohmann::json names = nlohmann::json::array();
  nlohmann::json times = nlohmann::json::array();
  std::string token;
  // At 100 entries a page this reads at most 100,000 objects in a run, and it ends the loop even
  // if the store keeps sending tokens.
  for (int page = 0; page < 1000; ++page) {
    // Pages small enough for the answer text the client keeps.
    nlohmann::json query = {{"list-type", "2"}, {"max-keys", "100"}};
    if (!token.empty()) query["continuation-token"] = token;
    HttpRequest request;
    request.url = Presign("GET", "", query.dump());
    const HttpResponse r = http.Send(request, {});
    if (r.end != HttpResponse::kAnswered || r.status != 200) {
      Throw(kReadServer, kServerInternal,
            "the bucket cannot be listed: " +
                (r.end == HttpResponse::kAnswered
                     ? "HTTP " + std::to_string(r.status) + " " +
                           XmlElement(r.body, "Code")
                     : r.error));
    }
    std::size_t at = 0;
    while ((at = r.body.find("<Contents>", at)) != std::string::npos) {
      const auto end = r.body.find("</Contents>", at);
      // An entry without its closing tag is dropped rather than passed on with fields missing.
      if (end == std::string::npos) break;
      const std::string entry = r.body.substr(at, end - at);
      names.push_back(XmlElement(entry, "Key"));
      times.push_back(XmlElement(entry, "LastModified"));
      at = end;
    }
    token = XmlElement(r.body, "NextContinuationToken");
    if (XmlElement(r.body, "IsTruncated") != "true" || token.empty()) break;
  }
  // Asked once the listing is finished, so the deletions below cannot shift the pages while they
  // are read.
  const Rows unknown = conn_->Exec(
      "SELECT * FROM cloud.gc_unknown_objects("
      "ARRAY(SELECT jsonb_array_elements_text($1::jsonb)), "
      "ARRAY(SELECT jsonb_array_elements_text($2::jsonb)::timestamptz))",
      {names.dump(), times.dump()});
  for (int i = 0; i < unknown.size(); ++i) {
    if (send("DELETE", Presign("DELETE", unknown.text(i, 0)))) ++deleted;
  }
  // The bucket's multipart uploads no pending upload holds: a desktop that
  // sent a create request again, or went before it told the catalog.
  names = nlohmann::json::array();
  times = nlohmann::json::array();
  nlohmann::json ids = nlohmann::json::array();
  std::string keyMarker, idMarker;
  for (int page = 0; page < 1000; ++page) {
    nlohmann::json query = {{"uploads", ""}, {"max-uploads", "100"}};
    // Both markers are needed because one key can have several uploads: with the key marker alone,
    // S3 goes on after that key and skips the rest of its uploads.
    if (!keyMarker.empty()) {
      query["key-marker"] = keyMarker;
      query["upload-id-marker"] = idMarker;
    }
    HttpRequest request;
    request.url = Presign("GET", "", query.dump());
    const HttpResponse r = http.Send(request, {});
    if (r.end != HttpResponse::kAnswered || r.status != 200) {
      Throw(kReadServer, kServerInternal,
            "the bucket's multipart uploads cannot be listed: " +
                (r.end == HttpResponse::kAnswered
                     ? "HTTP " + std::to_string(r.status) + " " +
                           XmlElement(r.body, "Code")
                     : r.error));
    }
    std::size_t at = 0;
    // The closing bracket in the pattern keeps it from matching "<UploadId>".
    while ((at = r.body.find("<Upload>", at)) != std::string::npos) {
      const auto end = r.body.find("</Upload>", at);
      if (end == std::string::npos) break;
      const std::string entry = r.body.substr(at, end - at);
      names.push_back(XmlElement(entry, "Key"));
      ids.push_back(XmlElement(entry, "UploadId"));
      times.push_back(XmlElement(entry, "Initiated"));
      at = end;
    }
    keyMarker = XmlElement(r.body, "NextKeyMarker");
    idMarker = XmlElement(r.body, "NextUploadIdMarker");
    if (XmlElement(r.body, "IsTruncated") != "true" || keyMarker.empty()) break;
  }
  const Rows orphans = conn_->Exec(
      "SELECT object_name, upload_id FROM cloud.gc_unknown_uploads("
      "ARRAY(SELECT jsonb_array_elements_text($1::jsonb)), "
      "ARRAY(SELECT jsonb_array_elements_text($2::jsonb)), "
      "ARRAY(SELECT jsonb_array_elements_text($3::jsonb)::timestamptz))",
      {names.dump(), ids.dump(), times.dump()});
  for (int i = 0; i < orphans.size(); ++i) {
    // The upload id picks out this one upload, so others under the same object name are
    // unaffected.
    if (send("DELETE",
             Presign(
                 "DELETE", orphans.text(i, 0),
                 nlohmann::json({{"uploadId", orphans.text(i, 1)}}).dump()))) {
      ++collected.aborted;
    }
  }
  return collected;
}

std::string Admin::ContentKind(std::int64_t store) {
  const Rows rows =
      conn_->Exec("SELECT content_kind FROM cloud.stores WHERE store_id = $1",
                  {std::to_string(store)});
  // Tells an unknown store apart from one with a content kind; without it the read of row 0 would
  // have no row.
  if (rows.size() == 0) {
    Fail(Fault::kNotFound, "no store " + std::to_string(store));
  }
  return rows.text(0, 0);
}

// First compares the catalog's recorded totals with counted ones, then passes each listed file to
// `check`, which returns a problem or nothing. Taking the check as a parameter keeps this method
// independent of where the content is stored.
VerifyResult Admin::Verify(std::int64_t store, const ContentCheck &check) {
  const std::string id = std::to_string(store);
  VerifyResult result;
  // IS DISTINCT FROM treats NULL as an ordinary value, so a total missing on one side is reported;
  // with <> that row would be dropped.
  const Rows counts = conn_->Exec(
      "SELECT what, recorded, counted FROM cloud.verify_counts($1) "
      "WHERE recorded IS DISTINCT FROM counted",
      {id});
  for (int i = 0; i < counts.size(); ++i) {
    result.problems.push_back(
        {StoreProblemKind::kCount, counts.text(i, 0), "",
         "recorded " + counts.text(i, 1) + ", counted " + counts.text(i, 2)});
  }
  const Rows files = conn_->Exec(
      "SELECT path, content_key, object_name, size, md5 "
      "FROM cloud.verify_files($1)",
      {id});
  for (int i = 0; i < files.size(); ++i) {
    const StoredFile file{files.text(i, 0), files.text(i, 1), files.text(i, 2),
                          files.int64(i, 3), files.text(i, 4)};
    std::optional<StoreProblem> problem = check(file);
    // Content lives on a while after the catalog lets it go, so only a
    // file the catalog no longer names so can have lost it meanwhile.
    if (problem &&
        !conn_
             ->Exec("SELECT 1 FROM cloud.items WHERE store_id = $1 "
                    "AND path::text = $2 AND NOT is_folder "
                    "AND content_key = $3 AND size = $4",
                    {id, file.path, file.key, std::to_string(file.size)})
             .size()) {
      // The file was moved, replaced or removed after the listing. Its problem is discarded and it
      // adds nothing to the file and byte totals.
      continue;
    }
    ++result.files;
    result.bytes += file.size;
    if (problem) result.problems.push_back(std::move(*problem));
  }
  return result;
}

// Checks a store whose content is in the object store, asking for a single byte of each object
// instead of downloading it. Only presence and size are compared; the recorded md5 is not used
// here.
VerifyResult Admin::Verify(std::int64_t store) {
  Http http({caFile_, 30});
  return Verify(
      store, [&](const StoredFile &file) -> std::optional<StoreProblem> {
        HttpRequest request;
        request.url = Presign("GET", file.object);
        // The first byte tells whether the object is there, the answer's
        // Content-Range its size.
        request.headers = {{"Range", "bytes=0-0"}};
        const HttpResponse r = http.Send(request, {});
        // The object's size: after the '/' of a 206's Content-Range, 0 for a
        // 416 (no first byte), the body's for a 200 (a range not taken).
        std::int64_t stored = -1;
        if (r.end == HttpResponse::kAnswered) {
          const auto slash = r.contentRange.rfind('/');
          // "bytes 0-0/1234" gives 1234, the size of the whole object rather than of the byte
          // sent.
          if (r.status == 206 && slash != std::string::npos) {
            stored =
                std::strtoll(r.contentRange.c_str() + slash + 1, nullptr, 10);
          } else if (r.status == 416) {
            // An empty object has no byte 0 to send, so this answer matches a recorded size of 0.
            stored = 0;
          } else if (r.status == 200) {
            stored = static_cast<std::int64_t>(r.body.size());
          }
        }
        // Must come before the test for a missing object, because `stored` is -1 in both cases and
        // an unreachable store says nothing about the object.
        if (r.end != HttpResponse::kAnswered) {
          return StoreProblem{StoreProblemKind::kUnreachable, file.path,
                              file.object,
                              "the object store cannot be reached: " + r.error};
        }
        // Covers every answer that gave no size, such as a 404 or a 403; the status in the message
        // tells them apart.
        if (stored < 0) {
          return StoreProblem{
              StoreProblemKind::kMissing, file.path, file.object,
              "its object is missing (HTTP " + std::to_string(r.status) + ")"};
        }
        // With 500 recorded and "bytes 0-0/480" answered, the message shows that range text
        // followed by "recorded 500".
        if (stored != file.size) {
          return StoreProblem{
              StoreProblemKind::kSize, file.path, file.object,
              "its object has another size (" +
                  (r.contentRange.empty() ? std::to_string(stored) + " bytes"
                                          : r.contentRange) +
                  "), recorded " + std::to_string(file.size)};
        }
        return std::nullopt;
      });
}

}  // namespace cloudmgr::remote
