// The administrator's work on a remote cloud: migrations, the object
// store's endpoint and keys, stores, members and their tokens, account
// settings, the collector, verification, and moving a local store in. Every
// call runs on a superuser's connection; nothing here is in the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloudmgr/backend/StoreCheck.h"
#include "cloudmgr/remote/Pg.h"

namespace cloudmgr::remote {

class Admin {
 public:
  // `conninfo` names a superuser; its password is `password`, else comes
  // the way libpq finds one (PGPASSWORD, ~/.pgpass), never from a setting
  // of the library.
  explicit Admin(const std::string &conninfo, std::string caFile = {},
                 SecretText password = {});

  // A migration of a folder (NNNN_*.sql) against the catalog. The catalog
  // keeps the SHA-256 of each file's bytes as it was applied; migrations
  // applied before it kept them have none until the next Migrate.
  struct MigrationState {
    enum Kind {
      kApplied,     // applied, with the file's checksum
      kPending,     // not applied yet
      kUnrecorded,  // applied, no checksum recorded yet
      kChanged,     // applied, and the file has changed since
    };
    std::string name;  // NNNN_what
    Kind kind = kPending;
    std::string file;      // the file's SHA-256
    std::string recorded;  // the catalog's, when it has one
  };
  // Each migration of `sqlDir` in order, against the catalog; changes
  // nothing. Throws for a folder with two migrations of one number or a
  // file that cannot be read.
  std::vector<MigrationState> CheckMigrations(const std::string &sqlDir);

  // Applies the migrations of `sqlDir` the catalog lacks, each in one
  // transaction that waits for a lock a short while only and is tried again
  // later, recording each file's checksum, then records the checksums of
  // the applied migrations that have none (as their files are now) and
  // writes the library's limits into cloud.limits. A migration whose file
  // changed after it was applied is refused first, naming the file and both
  // checksums, and nothing is applied.
  struct Migrated {
    std::vector<std::string> applied;   // names applied
    std::vector<std::string> recorded;  // names whose checksum was taken
  };
  Migrated Migrate(const std::string &sqlDir);

  // The object store, and the keys the catalog signs with. `createBucket`
  // makes the bucket through a URL the catalog presigns.
  void SetStorage(const std::string &endpoint, const std::string &region,
                  const std::string &bucket, const std::string &accessKey,
                  const std::string &secretKey, bool createBucket);

  // A store whose content is kept as `contentKind` says: "s3" (in the
  // object store) or "directory" (in a directory every desktop mounts).
  std::int64_t CreateStore(const std::string &email, std::uint64_t quotaBytes,
                           std::uint32_t expiration,
                           const std::string &contentKind = "s3");
  // A desktop role of `store` and its content role (role + "_content"), with
  // fresh tokens: returned once, kept nowhere but in the caller's hands.
  struct Tokens {
    SecretText access;
    SecretText content;
  };
  Tokens AddMember(const std::string &role, std::int64_t store, bool canWrite);
  // A fresh token for a role; the old one signs in no more, and the
  // sessions opened with it end.
  SecretText NewToken(const std::string &role);
  // Drops a sign-in role and, for a desktop role, its content role, with
  // their memberships; their sessions end.
  void Revoke(const std::string &role);

  void SetAccount(std::int64_t store, std::optional<std::string> email,
                  std::optional<std::uint64_t> quotaBytes,
                  std::optional<std::uint32_t> expiration);
  // Sets (or, with an empty text, removes) one link of the account.
  void SetLink(std::int64_t store, int type, const std::string &link);

  // Deletes what the collector may take: objects no file refers to any
  // more and uploads never committed, once no URL can reach them, objects
  // of the bucket the catalog does not know, and aborts the bucket's
  // multipart uploads no pending upload holds.
  struct Collected {
    std::size_t deleted = 0;  // objects
    std::size_t aborted = 0;  // multipart uploads
  };
  Collected CollectGarbage(std::size_t limit);

  // For a directory store: lets go of what the catalog may (as
  // CollectGarbage does for the object store's) and answers those keys,
  // whose files may be removed; at most `limit`.
  std::vector<std::string> ClaimDirectoryGarbage(std::int64_t store,
                                                 std::size_t limit);
  // Of `keys` found in a directory store's directory, those the catalog
  // holds (a file's content, a pending upload's).
  std::set<std::string> HeldKeys(std::int64_t store,
                                 const std::vector<std::string> &keys);

  // How the store keeps its content: "s3" or "directory". Throws CM404's
  // error for no such store.
  std::string ContentKind(std::int64_t store);

  // A file of a store as the catalog records it.
  struct StoredFile {
    std::string path;
    std::string key;     // its content key
    std::string object;  // its object's name in the object store
    std::int64_t size = 0;
    std::string md5;  // hex
  };
  // The problem of one file's content, or nullopt when it is as recorded.
  using ContentCheck =
      std::function<std::optional<StoreProblem>(const StoredFile &)>;
  // Problems of a store: counts that disagree with the items (the count's
  // name as the path), then each file's content as `check` finds it (a
  // file replaced or deleted while it was checked is none).
  VerifyResult Verify(std::int64_t store, const ContentCheck &check);
  // The same for a store in the object store: files whose object is
  // missing or of another size, or could not be reached (the object's name
  // as the content).
  VerifyResult Verify(std::int64_t store);

  Connection &connection() { return *conn_; }

 private:
  // Runs `work` in a transaction with a short lock wait, committing when it
  // answers true; a lock wait that timed out rolls back and tries again.
  void InTransaction(const std::function<bool()> &work);
  std::string Presign(const std::string &method, const std::string &object,
                      const std::string &query = "{}");
  std::unique_ptr<Connection> conn_;
  std::string caFile_;
};

}  // namespace cloudmgr::remote
