#include "cloudmgr/remote/Pg.h"

#include <libpq-fe.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Limits.h"

namespace cloudmgr::remote {
namespace {

using Clock = std::chrono::steady_clock;

// A failed statement is tried this often in all when the server rolled it
// back for a serialisation failure or a deadlock.
constexpr int kAttempts = 3;

bool StartsWith(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool Contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

// libpq's message of a failed connection, on one line.
std::string OneLine(const char *message) {
  std::string text = message ? message : "";
  for (char &c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Why a connection failed, from libpq's message (it gives no SQLSTATE for
// these) and the errno it left: a process out of descriptors cannot open a
// socket or read its CA file, which is neither the server's fault nor TLS's.
CloudError ConnectFailure(const std::string &message, int error = 0) {
  if (error == EMFILE || error == ENFILE ||
      Contains(message, std::strerror(EMFILE))) {
    return CloudError(
        kTooManyOpenFiles, kServerOk,
        "no file descriptor left to reach the catalog: " + message);
  }
  // The server's hba refusal of a connection without TLS.
  if (Contains(message, "no encryption")) {
    return CloudError(kServiceClosed, kServerTlsRequired,
                      "the catalog requires TLS: " + message);
  }
  // The second pair are a pooler's words for a wrong token and an unknown
  // role.
  if (Contains(message, "password authentication failed") ||
      Contains(message, "SASL authentication failed") ||
      Contains(message, "no such user") ||
      Contains(message, "no password supplied") ||
      Contains(message, "pg_hba.conf") ||
      Contains(message, "is not permitted to log in")) {
    return CloudError(kNotSignedIn, kServerUnauthorized,
                      "the catalog refused the sign-in: " + message);
  }
  // A server that hangs up in or after the handshake is going away (a
  // restart, a failover), not refusing TLS: the next try may reach it.
  if (Contains(message, "closed unexpectedly") ||
      Contains(message, "EOF detected")) {
    return CloudError(kServiceClosed, kServerUnavailable,
                      "the catalog closed the connection: " + message);
  }
  if (Contains(message, "certificate") || Contains(message, "SSL") ||
      Contains(message, "does not match host name")) {
    return CloudError(kServiceClosed, kServerTlsRefused,
                      "the catalog's TLS is refused: " + message);
  }
  return CloudError(kServiceClosed, kServerUnavailable,
                    "no connection to the catalog: " + message);
}

// Keywords and values for PQconnectdbParams. Ours come first so that the
// connection string may override them, except the role, its token and the
// CA file, which are the library's settings. The server is verified unless
// the connection string says otherwise: against the CA file, else the
// system's CAs; libpq never falls back to a connection without TLS then.
struct ConnectParams {
  std::vector<std::string> keys, values;
  void Add(const char *key, std::string value) {
    keys.emplace_back(key);
    values.push_back(std::move(value));
  }
};

ConnectParams ParamsFor(const Credentials &creds, bool withSecret) {
  const int timeout = std::max(2, creds.timeoutSeconds);
  ConnectParams p;
  p.Add("connect_timeout", std::to_string(timeout));
  p.Add("keepalives", "1");
  p.Add("keepalives_idle", "15");
  p.Add("keepalives_interval", "5");
  p.Add("keepalives_count", "3");
  p.Add("tcp_user_timeout", std::to_string(timeout * 1000));
  p.Add("application_name", "cloudmgr");
  p.Add("sslmode", "verify-full");
  if (creds.caFile.empty()) p.Add("sslrootcert", SystemCaFile());
  p.Add("dbname", creds.conninfo);
  if (!creds.user.empty()) p.Add("user", creds.user);
  if (!creds.caFile.empty()) p.Add("sslrootcert", creds.caFile);
  if (withSecret) p.Add("password", creds.password.text());
  return p;
}

// The arrays libpq takes; they point into `p`, which must outlive them.
struct Pointers {
  std::vector<const char *> keys, values;
  explicit Pointers(const ConnectParams &p) {
    for (std::size_t i = 0; i < p.keys.size(); ++i) {
      keys.push_back(p.keys[i].c_str());
      values.push_back(p.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
  }
};

}  // namespace

std::string Credentials::PoolKey() const {
  std::string material = conninfo;
  for (const std::string *part : {&user, &password.text(), &caFile}) {
    material.push_back('\0');
    material += *part;
  }
  material += '\0' + std::to_string(timeoutSeconds);
  const std::string key = Sha256Hex(material);
  std::fill(material.begin(), material.end(), '\0');
  return key;
}

ConnInfo ParseConnInfo(const std::string &conninfo) {
  ConnInfo info;
  char *error = nullptr;
  PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    info.error = error ? OneLine(error) : "the connection string is invalid";
    PQfreemem(error);
    return info;
  }
  info.valid = true;
  for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "password") info.hasPassword = true;
    if (key == "user") info.user = o->val;
    if (key == "sslmode") info.sslmode = o->val;
    if (key == "host" || (key == "hostaddr" && info.host.empty())) {
      info.host = o->val;
    }
    if (key == "port") info.port = o->val;
  }
  PQconninfoFree(options);
  return info;
}

std::string SystemCaFile() {
  const char *file = std::getenv(X509_get_default_cert_file_env());
  return file != nullptr && *file != '\0' ? file : X509_get_default_cert_file();
}

void ProbeServer(const Credentials &creds) {
  const ConnectParams params = ParamsFor(creds, false);
  const Pointers p(params);
  const PGPing ping = PQpingParams(p.keys.data(), p.values.data(), 1);
  if (ping == PQPING_OK || ping == PQPING_REJECT) return;
  if (ping == PQPING_NO_ATTEMPT) {
    throw CloudError(kServiceClosed, kServerUnavailable,
                     "no connection to the catalog: unusable parameters");
  }
  // Nothing answered, or the TLS handshake failed: the message tells which.
  errno = 0;
  pg_conn *conn = PQconnectdbParams(p.keys.data(), p.values.data(), 1);
  const int error = errno;
  const std::string message =
      conn ? OneLine(PQerrorMessage(conn)) : "out of memory";
  PQfinish(conn);
  CloudError e = ConnectFailure(message, error);
  if (e.server() == kServerTlsRefused) throw e;
  throw CloudError(kServiceClosed, kServerUnavailable,
                   "the catalog's server does not answer: " + message);
}

// --- Rows

void Rows::Free::operator()(pg_result *r) const { PQclear(r); }

Rows::Rows(pg_result *result) : result_(result, Free()) {}

int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

bool Rows::null(int row, int col) const {
  return PQgetisnull(result_.get(), row, col) != 0;
}

std::string Rows::text(int row, int col) const {
  if (null(row, col)) return {};
  return std::string(
      PQgetvalue(result_.get(), row, col),
      static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
}

std::int64_t Rows::int64(int row, int col) const {
  if (null(row, col)) return 0;
  return std::strtoll(PQgetvalue(result_.get(), row, col), nullptr, 10);
}

bool Rows::boolean(int row, int col) const {
  return !null(row, col) && PQgetvalue(result_.get(), row, col)[0] == 't';
}

// --- Errors

std::string StoreContentKind(Connection &conn, const std::string &store) {
  const bool kinds =
      conn.Exec(
              "SELECT to_regprocedure('cloud.store_content(bigint)') IS NOT "
              "NULL")
          .text(0, 0) == "t";
  return kinds ? conn.Exec("SELECT cloud.store_content($1)", {store}).text(0, 0)
               : "s3";
}

CloudError CatalogError(const std::string &sqlstate, const std::string &text) {
  struct Entry {
    const char *state;
    HRESULT hr;
    int server;
  };
  static const Entry kTable[] = {
      {"CM400", kInvalidPath, kServerBadRequest},
      {"CM401", kNotSignedIn, kServerUnauthorized},
      {"CM404", kNotFound, kServerNotFound},
      // the store's content is not kept the way the call needs
      {"CM405", kFormatChanged, kServerBadRequest},
      {"CM409", kServerFailed, kServerConflict},
      {"CM412", kServerFailed, kServerConflict},
      {"CM426", kServerFailed, 426},  // the catalog needs a newer library
      {"CM422", kInvalidArg, kServerBadRequest},
      {kLimitSqlState, kLimitHr, kServerTooLarge},
      {"CM500", kServerFailed, kServerInternal},
      {"CM503", kServiceClosed, kServerUnavailable},
      {"CM507", kWriteServer, kServerInsufficientStorage},
      {"42501", kNotSignedIn, kServerUnauthorized},
      {"53300", kServiceClosed, kServerUnavailable},  // too many connections
      {"57014", kServerFailed, kServerUnavailable},   // statement timeout
      {"55P03", kServerFailed, kServerUnavailable},   // lock timeout
  };
  for (const Entry &e : kTable) {
    if (sqlstate == e.state) {
      return CloudError(e.hr, e.server, "catalog " + sqlstate + ": " + text);
    }
  }
  if (StartsWith(sqlstate, "22")) {  // a value the catalog cannot take
    return CloudError(kInvalidArg, kServerBadRequest,
                      "catalog " + sqlstate + ": " + text);
  }
  if (StartsWith(sqlstate, "08") || StartsWith(sqlstate, "57P")) {
    return CloudError(kServiceClosed, kServerUnavailable,
                      "catalog " + sqlstate + ": " + text);
  }
  return CloudError(kServerFailed, kServerInternal,
                    "catalog " + sqlstate + ": " + text);
}

// --- Connection

Connection::Connection(const Credentials &creds)
    : timeoutSeconds_(std::max(2, creds.timeoutSeconds)) {
  const ConnectParams params = ParamsFor(creds, true);
  const Pointers p(params);
  errno = 0;
  conn_ = PQconnectdbParams(p.keys.data(), p.values.data(), 1);
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return;
  const int error = errno;
  const std::string message =
      conn_ ? OneLine(PQerrorMessage(conn_)) : "out of memory";
  PQfinish(conn_);
  conn_ = nullptr;
  throw ConnectFailure(message, error);
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::ClosedByServer() {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return true;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (::poll(&fd, 1, 0) > 0) {
    // An idle connection has nothing to read unless the server spoke last:
    // the end of the session: an administrator's new token or revocation
    // ends it, and a server that shuts down announces it with a FATAL
    // message (57P01), each arriving before the socket's end, so that the
    // connection may still look open; or a notice. Either way it is not used
    // again: a new one signs in anew.
    broken_ = true;
  }
  return broken_;
}

// The call's own bounds, set for its transaction only: nothing stays on the
// server connection, which a pooler in transaction mode lends to other
// clients of the role. The statement timeout is ours unless the role's is
// lower; the lock wait is SetLockTimeout's (0: the catalog's own cap).
constexpr const char *kCallBounds =
    "SELECT set_config('statement_timeout', CASE WHEN s.setting::bigint = 0 "
    "OR s.setting::bigint > $1::bigint THEN $1::text ELSE s.setting END, "
    "true), "
    "set_config('lock_timeout', $2, true) "
    "FROM pg_catalog.pg_settings s WHERE s.name = 'statement_timeout'";

Rows Connection::ExecOnce(const char *sql, const std::vector<Param> &params,
                          std::string &sqlstate) {
  std::vector<const char *> values;
  for (const Param &p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string statementMs = std::to_string(timeoutSeconds_ * 1000);
  const std::string lockMs = std::to_string(std::max(0, lockTimeoutMs_));
  const char *bounds[] = {statementMs.c_str(), lockMs.c_str()};
  // One pipeline, one round trip, one implicit transaction: the bounds,
  // then the statement. Inside a transaction the caller began, the bounds
  // its BEGIN got hold, with whatever it set since.
  const bool bounded = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  const int expected = bounded ? 2 : 1;
  if (PQenterPipelineMode(conn_) == 0 ||
      (bounded && PQsendQueryParams(conn_, kCallBounds, 2, nullptr, bounds,
                                    nullptr, nullptr, 0) == 0) ||
      PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0) == 0 ||
      PQpipelineSync(conn_) == 0) {
    broken_ = true;
    throw CloudError(
        kServiceClosed, kServerUnavailable,
        "the catalog connection failed: " + OneLine(PQerrorMessage(conn_)));
  }
  // The server answers within its statement timeout; a server that stopped
  // answering at all is given a little longer, never more.
  const auto deadline =
      Clock::now() + std::chrono::seconds(
                         answerWaitSeconds_ > 0
                             ? std::min(answerWaitSeconds_, timeoutSeconds_ + 5)
                             : timeoutSeconds_ + 5);
  const auto next = [&]() -> PGresult * {
    while (PQisBusy(conn_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - Clock::now())
                            .count();
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      const int ready =
          left > 0
              ? ::poll(&fd, 1,
                       static_cast<int>(std::min<long long>(left, 1000 * 3600)))
              : 0;
      if (ready == 0) {
        broken_ = true;
        throw CloudError(kServiceClosed, kServerUnavailable,
                         "the catalog did not answer in time");
      }
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || PQconsumeInput(conn_) == 0) {
        broken_ = true;
        throw CloudError(
            kServiceClosed, kServerUnavailable,
            "the catalog connection failed: " + OneLine(PQerrorMessage(conn_)));
      }
    }
    return PQgetResult(conn_);
  };
  Rows answer;
  int results = 0;  // the bounds' result (when sent), then the statement's
  std::string message;
  bool failed = false;
  for (;;) {
    PGresult *result = next();
    if (result == nullptr) {
      // Between the queries' results; a connection that ended gives
      // nothing more.
      if (PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        throw CloudError(kServiceClosed, kServerUnavailable,
                         "the catalog connection failed: " +
                             (failed ? message : "it closed"));
      }
      continue;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    ++results;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (results == expected) {
        answer = Rows(result);
      } else {
        PQclear(result);
      }
      continue;
    }
    if (status == PGRES_PIPELINE_ABORTED || failed) {
      PQclear(result);
      continue;
    }
    failed = true;
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    sqlstate = state ? state : "";
    message = primary ? primary : OneLine(PQresultErrorMessage(result));
    PQclear(result);
    if (PQstatus(conn_) != CONNECTION_OK || sqlstate.empty()) {
      broken_ = true;
      throw CloudError(kServiceClosed, kServerUnavailable,
                       "the catalog connection failed: " + message);
    }
  }
  if (PQexitPipelineMode(conn_) == 0) broken_ = true;
  if (failed) throw CatalogError(sqlstate, message);
  if (results != expected) {
    broken_ = true;
    throw CloudError(kServiceClosed, kServerUnavailable,
                     "the catalog gave no answer");
  }
  return answer;
}

Rows Connection::Exec(const char *sql, const std::vector<Param> &params) {
  for (int attempt = 1;; ++attempt) {
    std::string sqlstate;
    // Inside a transaction the caller began, the failure ended it: the
    // caller's work is gone, and only the caller can do it again.
    const bool own = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    try {
      return ExecOnce(sql, params, sqlstate);
    } catch (const CloudError &) {
      const bool transient = sqlstate == "40001" || sqlstate == "40P01";
      if (!transient || !own || attempt >= kAttempts) throw;
    }
  }
}

void Connection::ExecScript(const std::string &sql) {
  PGresult *last = PQexec(conn_, sql.c_str());
  const Rows keep(last);  // freed on the way out
  const ExecStatusType status = PQresultStatus(last);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  const char *state = PQresultErrorField(last, PG_DIAG_SQLSTATE);
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  throw CatalogError(state ? state : "", OneLine(PQresultErrorMessage(last)));
}

std::string Connection::ScramVerifier(const std::string &role,
                                      const std::string &token) {
  char *verifier = PQencryptPasswordConn(conn_, token.c_str(), role.c_str(),
                                         "scram-sha-256");
  if (verifier == nullptr) {
    throw CloudError(kServerFailed, kServerInternal,
                     "no verifier: " + OneLine(PQerrorMessage(conn_)));
  }
  std::string out = verifier;
  PQfreemem(verifier);
  return out;
}

void Connection::SetLockTimeout(int milliseconds) {
  lockTimeoutMs_ = milliseconds;
}

void Connection::SetAnswerWait(int seconds) {
  answerWaitSeconds_ = std::max(0, seconds);
}

// --- Transaction

Transaction::Transaction(Connection &conn) : conn_(conn) {
  conn_.Exec("BEGIN");
}

Transaction::~Transaction() {
  if (!open_ || conn_.broken()) return;
  try {
    conn_.Exec("ROLLBACK");
  } catch (...) {
    // A connection that failed is marked broken and not used again.
  }
}

void Transaction::Commit() {
  open_ = false;
  conn_.Exec("COMMIT");
}

// --- Pool

// A connection kept for its credentials, and since when nobody used it.
struct IdleConnection {
  std::unique_ptr<Connection> conn;
  Clock::time_point since;
};

struct Pool::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  // Oldest first: a caller takes the newest, the closer the oldest.
  std::map<std::string, std::vector<IdleConnection>> idle;
  int open = 0;  // idle and lent
  int limit = 8;
  std::chrono::seconds idleTimeout{kDefaultIdleTimeoutSeconds};
  bool closerRunning = false;
  std::condition_variable closerCv;  // the closer's own: see RunCloser
};

Pool &Pool::Instance() {
  static Pool pool;
  return pool;
}

Pool::State &Pool::state() const {
  // Never freed: transfer threads may return connections during static
  // destruction.
  static State *const s = new State;  // NOLINT(cppcoreguidelines-owning-memory)
  return *s;
}

void Pool::SetLimit(int limit) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.limit = std::max(1, limit);
  s.cv.notify_all();
}

int Pool::limit() const {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.limit;
}

void Pool::SetIdleTimeout(int seconds) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.idleTimeout = std::chrono::seconds(std::max(1, seconds));
  s.closerCv.notify_all();
}

int Pool::idleTimeout() const {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.idleTimeout.count());
}

std::size_t Pool::OpenCount() const {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<std::size_t>(s.open);
}

namespace {

// How often a wait for a place asks whether to stop, and the pauses between
// connections the server refused for want of a place.
constexpr auto kStopPoll = std::chrono::milliseconds(50);
constexpr auto kFirstRetry = std::chrono::milliseconds(20);
constexpr auto kLongestRetry = std::chrono::milliseconds(500);

// The server's refusals of a connection for want of a place (SQLSTATE
// 53300: the role's connection limit, or the server's), which libpq gives
// in its message only.
bool ServerFull(const CloudError &e) {
  const std::string text = e.what();
  return Contains(text, "too many connections") ||
         Contains(text, "too many clients") ||
         Contains(text, "connection slots are reserved");
}

[[noreturn]] void StoppedWaiting() {
  throw CloudError(kCancelled, kServerOk,
                   "stopped waiting for a catalog connection");
}

// Sleeps `pause`, no later than `deadline`, asking `stop` on the way; false
// once the deadline has come.
bool Pause(Clock::duration pause, Clock::time_point deadline,
           const std::function<bool()> &stop) {
  const auto until = std::min(deadline, Clock::now() + pause);
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, kStopPoll));
    if (stop && stop()) StoppedWaiting();
  }
  return Clock::now() < deadline;
}

}  // namespace

Pool::Lease Pool::Acquire(const Credentials &creds, bool fresh,
                          const std::function<bool()> &stop) {
  State &s = state();
  const std::string key = creds.PoolKey();
  const auto deadline =
      Clock::now() + std::chrono::seconds(std::max(2, creds.timeoutSeconds));
  // An idle connection for the key, or else a place for a new one.
  const auto takePlace = [&]() -> std::optional<Lease> {
    std::unique_ptr<Connection> closing;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
      auto it = s.idle.find(key);
      if (!fresh && it != s.idle.end() && !it->second.empty()) {
        std::unique_ptr<Connection> conn = std::move(it->second.back().conn);
        it->second.pop_back();
        if (!conn->ClosedByServer()) {
          return Lease(key, std::move(conn), &creds, true);
        }
        --s.open;
        lock.unlock();
        conn.reset();
        lock.lock();
        continue;
      }
      if (s.open < s.limit) {
        ++s.open;
        return std::nullopt;
      }
      // Every place is taken: an idle connection of other credentials (or
      // of these, for a fresh one) gives up its place.
      auto victim =
          std::find_if(s.idle.begin(), s.idle.end(),
                       [](const auto &e) { return !e.second.empty(); });
      if (victim != s.idle.end()) {
        closing = std::move(victim->second.front().conn);
        victim->second.erase(victim->second.begin());
        lock.unlock();
        closing.reset();
        return std::nullopt;
      }
      if (stop && stop()) StoppedWaiting();
      s.cv.wait_until(
          lock, stop ? std::min(deadline, Clock::now() + kStopPoll) : deadline);
      if (Clock::now() >= deadline && s.open >= s.limit) {
        throw CloudError(kServiceClosed, kServerUnavailable,
                         "every catalog connection of this process is in use");
      }
    }
  };
  const auto givePlaceBack = [&] {
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.open;
    s.cv.notify_one();
  };
  for (auto pause = Clock::duration(kFirstRetry);;
       pause = std::min<Clock::duration>(pause * 2, kLongestRetry)) {
    if (std::optional<Lease> idle = takePlace()) return std::move(*idle);
    std::string refusal;
    try {
      return Lease(key, std::make_unique<Connection>(creds));
    } catch (const CloudError &e) {
      givePlaceBack();
      if (!ServerFull(e)) throw;
      refusal = e.what();
    } catch (...) {
      givePlaceBack();
      throw;
    }
    // The server has no place for the role: its other processes hold them,
    // and one of theirs goes in time. An idle one of ours goes first.
    std::unique_ptr<Connection> mine;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      auto it = s.idle.find(key);
      if (it != s.idle.end() && !it->second.empty()) {
        mine = std::move(it->second.front().conn);
        it->second.erase(it->second.begin());
        --s.open;
        s.cv.notify_one();
      }
    }
    if (mine) continue;
    if (pause == kFirstRetry) DebugLog("waiting: %s", refusal.c_str());
    if (!Pause(pause, deadline, stop)) {
      throw CloudError(
          kServiceClosed, kServerUnavailable,
          "the catalog took no further connection in time: " + refusal);
    }
  }
}

void Pool::Forget(const Credentials &creds) {
  State &s = state();
  std::vector<IdleConnection> closing;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.idle.find(creds.PoolKey());
    if (it == s.idle.end()) return;
    closing = std::move(it->second);
    s.idle.erase(it);
    s.open -= static_cast<int>(closing.size());
    s.cv.notify_all();
  }
}

void Pool::Give(const std::string &key, std::unique_ptr<Connection> conn) {
  State &s = state();
  std::unique_ptr<Connection> closing;
  bool startCloser = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (conn->broken() || s.open > s.limit) {
      --s.open;
      closing = std::move(conn);
    } else {
      s.idle[key].push_back({std::move(conn), Clock::now()});
      startCloser = !s.closerRunning;
      s.closerRunning = true;
    }
    s.cv.notify_one();
  }
  if (!startCloser) return;
  try {
    std::thread([this] { RunCloser(); }).detach();
  } catch (...) {
    // No thread: the connections stay until used or forgotten, and the next
    // one given back tries again.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closerRunning = false;
  }
}

// Closes the connections nobody used for the idle timeout, and ends when
// none is left idle (the next one given back starts it again). It waits on
// a condition of its own: a notification meant for a caller waiting for a
// place never wakes it instead. The state is never freed (see state()), and
// the library stays loaded once loaded, so the thread may outlive everything
// else.
void Pool::RunCloser() {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> closing;
    std::optional<Clock::time_point> next;
    for (auto it = s.idle.begin(); it != s.idle.end();) {
      auto &conns = it->second;
      auto expired = std::find_if(conns.begin(), conns.end(), [&](auto &c) {
        return now - c.since < s.idleTimeout;
      });
      for (auto c = conns.begin(); c != expired; ++c) {
        closing.push_back(std::move(c->conn));
      }
      conns.erase(conns.begin(), expired);
      if (!conns.empty()) {
        const auto due = conns.front().since + s.idleTimeout;
        if (!next || due < *next) next = due;
      }
      it = conns.empty() ? s.idle.erase(it) : std::next(it);
    }
    if (!closing.empty()) {
      s.open -= static_cast<int>(closing.size());
      s.cv.notify_all();
      const long long seconds = s.idleTimeout.count();
      lock.unlock();
      DebugLog("closing %zu catalog connections idle for %lld s",
               closing.size(), seconds);
      closing.clear();  // each says goodbye to the server
      lock.lock();
      continue;  // others may have been given back meanwhile
    }
    if (!next) {
      s.closerRunning = false;
      return;
    }
    s.closerCv.wait_until(lock, *next);
  }
}

Pool::Lease::Lease(std::string key, std::unique_ptr<Connection> conn,
                   const Credentials *creds, bool reused)
    : key_(std::move(key)), conn_(std::move(conn)) {
  if (reused && creds != nullptr)
    creds_ = std::make_unique<Credentials>(*creds);
}

Pool::Lease::Lease(Lease &&o) noexcept
    : key_(std::move(o.key_)),
      conn_(std::move(o.conn_)),
      creds_(std::move(o.creds_)),
      lockTimeoutMs_(o.lockTimeoutMs_),
      answerWaitSeconds_(o.answerWaitSeconds_) {}

Pool::Lease &Pool::Lease::operator=(Lease &&o) noexcept {
  if (this != &o) {
    Return();
    key_ = std::move(o.key_);
    conn_ = std::move(o.conn_);
    creds_ = std::move(o.creds_);
    lockTimeoutMs_ = o.lockTimeoutMs_;
    answerWaitSeconds_ = o.answerWaitSeconds_;
  }
  return *this;
}

namespace {

// A failure of the connection (not of the statement) other than a server
// that stopped answering: it ended the session (57P01..57P03 when it shuts
// down or restarts) or closed the connection, and a transaction it ended so
// was rolled back.
bool SessionEnded(const CloudError &e, const Connection &conn) {
  return conn.broken() && e.hr() == kServiceClosed &&
         !Contains(e.what(), "did not answer in time");
}

}  // namespace

Rows Pool::Lease::Exec(const char *sql, const std::vector<Param> &params) {
  try {
    if (lockTimeoutMs_ >= 0) conn_->SetLockTimeout(lockTimeoutMs_);
    conn_->SetAnswerWait(answerWaitSeconds_);
    Rows rows = conn_->Exec(sql, params);
    creds_.reset();  // the connection works: a later failure is no restart's
    return rows;
  } catch (const CloudError &e) {
    if (!creds_ || !SessionEnded(e, *conn_)) throw;
    DebugLog("a kept catalog connection was closed by the server: %s",
             e.what());
  }
  // The place stays this lease's: the closed connection goes, a new one
  // takes it.
  // (When no new one can be had, the closed one goes back to the pool,
  // which drops it and frees the place.)
  const std::unique_ptr<Credentials> creds = std::move(creds_);
  conn_ = std::make_unique<Connection>(*creds);
  if (lockTimeoutMs_ >= 0) conn_->SetLockTimeout(lockTimeoutMs_);
  conn_->SetAnswerWait(answerWaitSeconds_);
  return conn_->Exec(sql, params);
}

void Pool::Lease::SetLockTimeout(int milliseconds) {
  lockTimeoutMs_ = milliseconds;
}

void Pool::Lease::SetAnswerWait(int seconds) { answerWaitSeconds_ = seconds; }

Pool::Lease::~Lease() { Return(); }

void Pool::Lease::Return() {
  if (!conn_) return;
  try {
    Pool::Instance().Give(key_, std::move(conn_));
  } catch (...) {
    // Not kept: the connection closes.
  }
}

}  // namespace cloudmgr::remote
