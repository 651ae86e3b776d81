// The catalog's side of the remote backend: libpq connections, one
// parameterised statement at a time, the catalog's SQLSTATEs turned into the
// library's values, and the process-wide pool that bounds the connections a
// process holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudmgr/common/Errors.h"

struct pg_conn;
struct pg_result;

namespace cloudmgr::remote {

// A text that is wiped from memory when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  ~SecretText() { Wipe(); }
  SecretText(const SecretText &o) : text_(o.text_) {}
  SecretText &operator=(const SecretText &o) {
    if (this != &o) {
      Wipe();
      text_ = o.text_;
    }
    return *this;
  }
  const std::string &text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void Wipe() {
    volatile char *p = text_.data();
    for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
    text_.clear();
  }
  std::string text_;
};

// Who connects where: the connection string (never a password), the role
// that signs in, its token, and the CA that verifies the server.
struct Credentials {
  std::string conninfo;
  std::string user;  // empty: the conninfo's
  SecretText password;
  std::string caFile;
  int timeoutSeconds = 30;  // connect, and the longest wait for an answer
  // The pool's name for these credentials: a digest, never the token.
  std::string PoolKey() const;
};

// Texts of a connection string, parsed by libpq.
struct ConnInfo {
  bool valid = false;
  std::string error;
  bool hasPassword = false;
  std::string user;
  std::string sslmode;
  std::string host;  // as given: names, addresses or socket folders
  std::string port;
};
ConnInfo ParseConnInfo(const std::string &conninfo);

// Server codes of the remote backend's TLS faults (with 0x80040310): the
// server's certificate is not one the CA file (or the system's CAs)
// vouches for, or the server offers no TLS; the server refuses a connection
// without TLS.
using cloudmgr::kServerTlsRefused;
constexpr int kServerTlsRequired = 426;

// Checks that the catalog's server answers, without signing in: throws
// 0x80040310 with 503 when nothing answers, 495 when its TLS is refused.
void ProbeServer(const Credentials &creds);

// The system's CA file, which verifies servers when no CA file is set.
std::string SystemCaFile();

// One statement's rows, all as text.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result *result);
  int size() const;
  bool null(int row, int col) const;
  std::string text(int row, int col) const;
  std::int64_t int64(int row, int col) const;
  bool boolean(int row, int col) const;

 private:
  struct Free {
    void operator()(pg_result *r) const;
  };
  std::shared_ptr<pg_result> result_;
};

using Param = std::optional<std::string>;

class Connection {
 public:
  // Opens and signs in; 0x80040302/401 when the server refuses the role or
  // its token, 0x80040310/503 when it cannot be reached or refuses another
  // connection, 0x80040310/495 when its certificate is not trusted or it
  // offers no TLS, 0x80040310/426 when it refuses a connection without TLS.
  explicit Connection(const Credentials &creds);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Runs one statement with text parameters. The catalog's errors become
  // CloudErrors (see the table in README.md); a connection that failed is
  // marked broken and its error is 0x80040310/503. A serialisation failure
  // or deadlock outside a Transaction is tried again (the statement ran in
  // a transaction of its own that was rolled back).
  Rows Exec(const char *sql, const std::vector<Param> &params = {});

  // The SCRAM-SHA-256 verifier the server keeps for `role` with password
  // `token` (an administrator creates sign-in roles from it).
  std::string ScramVerifier(const std::string &role, const std::string &token);

  // Runs a script of several statements (a migration of the project's own;
  // no parameters), in the simple query protocol.
  void ExecScript(const std::string &sql);

  // The lock wait of the following calls (each sets it for its own
  // transaction, with its statement timeout: a connection keeps no session
  // state, so that it works through a pooler in transaction mode).
  void SetLockTimeout(int milliseconds);
  // How long the following calls wait for an answer at most, in seconds;
  // 0: the timeout and 5 s (a give-up that need not wait for long).
  void SetAnswerWait(int seconds);

  bool broken() const { return broken_; }
  // True when the server closed the connection while it was idle.
  bool ClosedByServer();

 private:
  Rows ExecOnce(const char *sql, const std::vector<Param> &params,
                std::string &sqlstate);
  pg_conn *conn_ = nullptr;
  bool broken_ = false;
  int lockTimeoutMs_ = -1;
  int answerWaitSeconds_ = 0;
  int timeoutSeconds_;
};

// A transaction on a connection: BEGIN when made, ROLLBACK when it goes
// without Commit() (an early return, an exception), so that the connection
// is never left inside a transaction. Its destructor never throws: a
// rollback that fails leaves a connection marked broken.
class Transaction {
 public:
  explicit Transaction(Connection &conn);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  void Commit();

 private:
  Connection &conn_;
  bool open_ = true;
};

// How long a kept connection may stay idle before the pool closes it.
constexpr int kDefaultIdleTimeoutSeconds = 30;

// The connections of the process: at most `limit` open at once, idle ones
// kept for the same credentials until the backend that used them goes or
// nobody used them for the idle timeout (a caller then opens a new one). A
// caller that finds every place taken, or a server that takes no further
// connection of the role (its other processes hold the role's every place),
// waits, at most the credentials' timeout, and then fails with
// 0x80040310/503. A connection is lent for one statement at a time.
class Pool {
 public:
  static Pool &Instance();
  void SetLimit(int limit);
  int limit() const;
  // Seconds, at least 1.
  void SetIdleTimeout(int seconds);
  int idleTimeout() const;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease &&) noexcept;
    Lease &operator=(Lease &&) noexcept;
    ~Lease();
    Connection *operator->() const { return conn_.get(); }
    Connection &operator*() const { return *conn_; }

    // Runs one statement (Connection::Exec). A connection the pool kept
    // idle that turns out closed by the server (it restarted, or ended the
    // session) is replaced by a new one and the statement sent on it once
    // more: the server ran nothing of it.
    Rows Exec(const char *sql, const std::vector<Param> &params = {});
    // Sets the session's lock wait, also on a connection that replaces it.
    void SetLockTimeout(int milliseconds);
    // Bounds the answer wait of this lease's calls (Connection's).
    void SetAnswerWait(int seconds);

   private:
    friend class Pool;
    Lease(std::string key, std::unique_ptr<Connection> conn,
          const Credentials *creds = nullptr, bool reused = false);
    void Return();
    std::string key_;
    std::unique_ptr<Connection> conn_;
    std::unique_ptr<Credentials> creds_;  // to replace a reused connection
    int lockTimeoutMs_ = -1;
    int answerWaitSeconds_ = 0;
  };

  // A connection for the credentials: an idle one, else a new one.
  // `fresh`: always a new one (a sign-in checks the token anew). A wait for
  // a place ends with 0x80040301 once `stop` answers true (a transfer that
  // is cancelled or released waits no longer).
  Lease Acquire(const Credentials &creds, bool fresh = false,
                const std::function<bool()> &stop = {});

  // Closes the idle connections of the credentials: a backend that goes
  // gives its connections back to the server.
  void Forget(const Credentials &creds);

  std::size_t OpenCount() const;  // for tests and the debug trace

 private:
  Pool() = default;
  friend class Lease;
  void Give(const std::string &key, std::unique_ptr<Connection> conn);
  void RunCloser();
  struct State;
  State &state() const;
};

// The catalog error of a SQLSTATE, as the library reports it.
CloudError CatalogError(const std::string &sqlstate, const std::string &text);

// Where `store` keeps its content, as a member of it asks: "s3" or
// "directory". A catalog from before directory stores has no
// cloud.store_content: all its stores are the object store's.
std::string StoreContentKind(Connection &conn, const std::string &store);

}  // namespace cloudmgr::remote
