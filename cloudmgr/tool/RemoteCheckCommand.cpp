// remote check: a desktop's view of the remote cloud, with the library's
// own settings and code: whether the catalog answers, whether its TLS
// verifies, whether the access token signs in, and whether the object
// store answers a request the catalog signed for the user, over verified
// TLS, and whether the bucket refuses what the catalog does not sign; for a
// store whose content is kept in a directory, whether the settings open it
// there. The doctor (pycloudmgr.doctor) reports these.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "RemoteSupport.h"
#include "cloudmgr/common/Config.h"
#include "cloudmgr/local/StoreDir.h"
#include "cloudmgr/registry/Registry.h"
#include "cloudmgr/remote/Http.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace cloudmgr::tool {
namespace {

using nlohmann::ordered_json;

// Runs a chain of probes, from the catalog to the sign-in to the place where the content is kept,
// and gathers the results in a list that is printed at the end. RunCheck drives it: it examines
// the connection string, probes the server without a token, signs in, and then has CheckContentDir
// or CheckObjectStore look at the content. A step that cannot run because an earlier one failed is
// recorded as skip, so the cause stands out as the FAIL. The exit code depends on FAIL alone.
struct Check {
  std::string name;
  std::string status;  // ok, FAIL, skip
  std::string detail;
};

class Checks {
 public:
  void Add(const std::string &name, const std::string &status,
           const std::string &detail) {
    checks_.push_back({name, status, detail});
  }
  // Compares the status as text, so a result counts as failed only when it is spelled exactly
  // "FAIL"; skip does not count.
  bool failed() const {
    for (const auto &c : checks_) {
      if (c.status == "FAIL") return true;
    }
    return false;
  }
  void Print(const Context &ctx) const {
    ordered_json list = ordered_json::array();
    for (const auto &c : checks_) {
      list.push_back(
          {{"check", c.name}, {"status", c.status}, {"detail", c.detail}});
    }
    ctx.Print({{"checks", list}}, [&](std::ostream &out) {
      for (const auto &c : checks_) {
        std::string status = c.status;
        // Pads the status to six columns so the names line up; resize would cut a longer status.
        status.resize(6, ' ');
        out << status << c.name << ": " << c.detail << "\n";
      }
    });
  }

 private:
  std::vector<Check> checks_;
};

// scheme://host[:port] of a URL: never its path or its signature.
std::string Origin(const std::string &url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "?";
  // The search starts past the "://", whose own slashes would otherwise end the origin at once.
  // With nothing after the host it gives npos, and substr keeps the whole text.
  return url.substr(0, url.find_first_of("/?", scheme + 3));
}

std::string CaText(const std::string &caFile) {
  return caFile.empty() ? "the system's CAs (" + remote::SystemCaFile() + ")"
                        : caFile;
}

// Whether the bucket refuses a form of a request the catalog never signs: a
// PUT of an empty object, sent with an unsigned server-side-encryption
// header, which the bucket's policy answers with 403 (AccessDenied).
void CheckBucketPolicy(Checks &checks, remote::Connection &conn,
                       const std::string &store, remote::Http &http) {
  std::string url;
  try {
    // A catalog that cannot sign this probe costs one failed line; the caller then goes on to its
    // TLS result.
    url = conn.Exec("SELECT cloud.probe_policy_url($1)", {store}).text(0, 0);
  } catch (const CloudError &e) {
    checks.Add("bucket policy", "FAIL",
               std::string("the catalog signs no probe (cloudmgr-store remote "
                           "migrate): ") +
                   e.what());
    return;
  }
  // The request takes its body by pointer, so the string must stay valid while Send runs.
  static const std::string kEmpty;
  remote::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.body = &kEmpty;
  request.headers = {{"x-amz-server-side-encryption", "AES256"}};
  const remote::HttpResponse r = http.Send(request, {});
  // The code is needed beside the status: a 403 for another reason, such as a bad signature, would
  // not show that the policy is at work.
  const std::string code = remote::XmlElement(r.body, "Code");
  if (r.end != remote::HttpResponse::kAnswered) {
    checks.Add("bucket policy", "FAIL", "no answer: " + r.error);
  } else if (r.status == 403 && code == "AccessDenied") {
    checks.Add("bucket policy", "ok",
               "the bucket refuses a request form the catalog did not sign");
  } else {
    checks.Add("bucket policy", "FAIL",
               "the bucket takes a request form the catalog did not sign "
               "(HTTP " +
                   std::to_string(r.status) + " " + code +
                   "): its policy is missing (cloudmgr-store remote "
                   "set-storage applies it)");
  }
}

// Each way through records one result for the object store and one for its TLS. The policy probe
// is added only after the catalog's signed request got the answer hoped for.
void CheckObjectStore(Checks &checks, remote::Connection &conn,
                      const std::string &store, const RemoteSettings &s) {
  std::string url;
  try {
    url = conn.Exec("SELECT cloud.probe_url($1)", {store}).text(0, 0);
  } catch (const CloudError &e) {
    checks.Add("object store", "FAIL",
               e.server() == kServerUnavailable
                   ? std::string("the catalog has no object store "
                                 "(cloudmgr-store remote set-storage): ") +
                         e.what()
                   : std::string("the catalog signs no request: ") + e.what());
    checks.Add("object store TLS", "skip", "no request to send");
    return;
  }
  const std::string origin = Origin(url);
  // Read from the signed URL, so it is the catalog's endpoint, not a desktop setting, that decides
  // whether TLS is used.
  const bool https = url.rfind("https://", 0) == 0;
  remote::Http http({s.caFile, s.timeoutSeconds});
  remote::HttpRequest request;
  request.url = url;
  const remote::HttpResponse r = http.Send(request, {});
  // Without an HTTP answer, a refused handshake fails the TLS line and skips the store, and any
  // other error does the reverse, so one cause gives one FAIL.
  if (r.end != remote::HttpResponse::kAnswered) {
    if (r.tlsRefused) {
      checks.Add("object store", "skip", origin + ": not reached over TLS");
      checks.Add("object store TLS", "FAIL",
                 origin + ": its certificate is not trusted by " +
                     CaText(s.caFile) + ": " + r.error);
    } else {
      checks.Add("object store", "FAIL",
                 origin + " does not answer: " + r.error);
      checks.Add("object store TLS", "skip", "no answer");
    }
    return;
  }
  const std::string code = remote::XmlElement(r.body, "Code");
  // 404 is the success here: the store got past the signature, which it would have refused with
  // 403, and merely found nothing under that name.
  if (r.status == 404) {
    checks.Add("object store", "ok",
               origin + " answers a request the catalog signed");
    // Comes only after a signed request was accepted, since a refusal of the altered form then
    // tells something about the policy and not about the keys.
    CheckBucketPolicy(checks, conn, store, http);
  } else if (r.status == 403) {
    checks.Add("object store", "FAIL",
               origin + " refuses the catalog's signature (HTTP 403 " + code +
                   "): the catalog's storage keys, region or bucket are "
                   "wrong");
  } else {
    checks.Add(
        "object store", "FAIL",
        origin + " answers HTTP " + std::to_string(r.status) + " " + code);
  }
  // Reached with whatever HTTP status came back, 403 included: over https, an answer means that
  // the handshake went through.
  if (https) {
    checks.Add("object store TLS", "ok", "verified with " + CaText(s.caFile));
  } else {
    checks.Add("object store TLS", "FAIL",
               origin + " is reached without TLS (the catalog's endpoint)");
  }
}

// A store whose content is kept in a directory: the shared backend is
// chosen, and its content directory is one it opens. An object-store store
// that the shared backend would open fails the same check.
bool CheckContentDir(Checks &checks, remote::Connection &conn,
                     const std::string &store) {
  // The function returns true when the content is in a directory and the object store lines are
  // already recorded as skip, and false when RunCheck is to go on to CheckObjectStore.
  const std::string kind = remote::StoreContentKind(conn, store);
  const BackendChoice choice = ChooseBackend();
  // `entry` can be null, so it is tested before its name is read.
  const bool shared =
      choice.entry != nullptr && std::string(choice.entry->name) == "shared";
  if (kind != "directory") {
    // The wrong backend is recorded, yet the result is still false, so the object store is checked
    // as well.
    if (shared) {
      checks.Add("content directory", "FAIL",
                 "store " + store +
                     " keeps its content in the object store: "
                     "CLOUDMGR_BACKEND=remote opens it");
    }
    return false;
  }
  checks.Add("object store", "skip",
             "store " + store + " keeps its content in a directory");
  checks.Add("object store TLS", "skip", "no object store");
  if (!shared) {
    checks.Add("content directory", "FAIL",
               "store " + store +
                   " keeps its content in a directory: CLOUDMGR_BACKEND=shared "
                   "with CLOUDMGR_CONTENT_DIR opens it (" +
                   choice.reason + ")");
    return true;
  }
  const std::string dir = ConfigValue("CLOUDMGR_CONTENT_DIR").value_or("");
  if (dir.empty()) {
    checks.Add("content directory", "FAIL", "CLOUDMGR_CONTENT_DIR is not set");
    return true;
  }
  // Opening the directory in group mode is the test itself; the text of a CloudError becomes the
  // detail.
  try {
    const StoreDir opened(dir, DirSharing::kGroup);
    checks.Add("content directory", "ok",
               opened.path() +
                   " is setgid and writable by its owner and "
                   "group only");
  } catch (const CloudError &e) {
    checks.Add("content directory", "FAIL", e.what());
  }
  return true;
}

// Goes from the outside in. A connection string that cannot be used ends the run before any
// contact and before the token is asked for, while a catalog that does not answer still leads
// through the token step to a full list.
int RunCheck(const Context &ctx) {
  const auto settings = ConfiguredRemoteSettings();
  if (!settings) throw UsageError("CLOUDMGR_CATALOG is not set");
  const RemoteSettings &s = *settings;
  Checks checks;
  const remote::ConnInfo info = remote::ParseConnInfo(s.catalog);
  // Validity is tested first because the other fields mean something only once the string has
  // parsed; the detail below names the first fault in the same order.
  if (!info.valid || info.hasPassword || info.user.empty()) {
    checks.Add("catalog", "FAIL",
               !info.valid ? "CLOUDMGR_CATALOG is no connection "
                             "string: " +
                                 info.error
               : info.hasPassword ? "CLOUDMGR_CATALOG holds a password"
                                  : "CLOUDMGR_CATALOG names no user (user=)");
    checks.Print(ctx);
    return kExitFailed;
  }
  const std::string where =
      (info.host.empty() ? std::string("the default host") : info.host) +
      (info.port.empty() ? "" : ":" + info.port);
  // libpq takes a host that starts with a slash as the directory of a Unix socket, on which it
  // uses no TLS, so that check is skipped.
  const bool socket = !info.host.empty() && info.host[0] == '/';
  remote::Credentials creds;
  creds.conninfo = s.catalog;
  creds.caFile = s.caFile;
  creds.timeoutSeconds = s.timeoutSeconds;
  // Cleared as soon as the probe returns; an empty text later means that a sign-in can be tried.
  std::string unusable = "no catalog";  // why no sign-in is tried
  try {
    // `creds` has no password yet, so this tests reaching the server and its TLS apart from the
    // token. If it throws, the results below are not recorded and the catch block writes its own
    // pair.
    remote::ProbeServer(creds);
    unusable.clear();
    checks.Add("catalog", "ok", where + " answers");
    // A string without sslmode counts as verify-full. The modes that do not verify, such as
    // require, fail the TLS line even though the catalog answered.
    const std::string mode =
        info.sslmode.empty() ? "verify-full" : info.sslmode;
    if (socket) {
      checks.Add("catalog TLS", "skip", "a local socket");
    } else if (mode == "verify-full" || mode == "verify-ca") {
      checks.Add(
          "catalog TLS", "ok",
          "verified with " + CaText(s.caFile) + " (sslmode=" + mode + ")");
    } else {
      checks.Add("catalog TLS", "FAIL",
                 "sslmode=" + mode +
                     " in CLOUDMGR_CATALOG: the catalog's certificate is not "
                     "verified");
    }
  } catch (const CloudError &e) {
    if (e.server() == remote::kServerTlsRefused) {
      unusable = "the catalog's TLS is refused";
      checks.Add("catalog", "skip", where + ": not reached over TLS");
      checks.Add(
          "catalog TLS", "FAIL",
          std::string("refused with ") + CaText(s.caFile) + ": " + e.what());
    } else {
      checks.Add("catalog", "FAIL", where + ": " + e.what());
      checks.Add("catalog TLS", "skip", "no answer");
    }
  }
  // Read even when the catalog is unusable, so standard input must hold a line in that case too;
  // ReadSecret throws when the input has ended. An empty line means no sign-in.
  const remote::SecretText token = ReadSecret("access token: ");
  if (!unusable.empty() || token.empty()) {
    checks.Add("sign-in", "skip", unusable.empty() ? "no token" : unusable);
    checks.Add("object store", "skip", "not signed in");
    checks.Add("object store TLS", "skip", "not signed in");
    checks.Print(ctx);
    // A missing token is no failure by itself: if the catalog and its TLS passed, the run ends
    // with kExitOk.
    return checks.failed() ? kExitFailed : kExitOk;
  }
  creds.password = token;
  try {
    // Opening the connection with the token as password is the sign-in test, and the later queries
    // use the same connection.
    remote::Connection conn(creds);
    const remote::Rows rows =
        conn.Exec("SELECT store_id FROM cloud.my_stores()");
    std::vector<std::string> stores;
    for (int i = 0; i < rows.size(); ++i) stores.push_back(rows.text(i, 0));
    std::string store = s.store;
    // Without a configured store, a sole store is taken; with none or several the name stays empty
    // and the sign-in line fails. A configured store must be in the list, so "7" fails when the
    // list holds 3 and 5.
    if (store.empty() && stores.size() == 1) store = stores.front();
    if (store.empty() ||
        std::find(stores.begin(), stores.end(), store) == stores.end()) {
      checks.Add(
          "sign-in", "FAIL",
          "the token signs in as " + info.user + ", but " +
              (s.store.empty() ? std::to_string(stores.size()) +
                                     " stores are its: CLOUDMGR_STORE names one"
                               : "store " + s.store + " is not its"));
      checks.Add("object store", "skip", "no store");
      checks.Add("object store TLS", "skip", "no store");
    } else {
      checks.Add(
          "sign-in", "ok",
          "the access token signs in as " + info.user + " to store " + store);
      // On true the object store lines are already written, and running the second check would
      // record them twice.
      if (!CheckContentDir(checks, conn, store)) {
        CheckObjectStore(checks, conn, store, s);
      }
    }
  } catch (const CloudError &e) {
    std::string cause = e.what();
    // A refused token and a catalog that demands TLS get a plain explanation in front; other
    // errors are given as they came.
    if (e.server() == kServerUnauthorized) {
      cause =
          "the catalog refused the access token of " + info.user + ": " + cause;
    } else if (e.server() == remote::kServerTlsRequired) {
      cause = "the catalog takes no connection without TLS (sslmode=" +
              info.sslmode + " in CLOUDMGR_CATALOG): " + cause;
    }
    checks.Add("sign-in", "FAIL", cause);
    checks.Add("object store", "skip", "not signed in");
    checks.Add("object store TLS", "skip", "not signed in");
  }
  checks.Print(ctx);
  return checks.failed() ? kExitFailed : kExitOk;
}

}  // namespace

void AddRemoteCheck(Commands &commands, CLI::App *group) {
  // Registered directly, without an administrator's connection: RunCheck takes just the context
  // and gets the rest from the settings and standard input.
  commands.Add(
      "check",
      "Check a desktop's settings as the library reads them "
      "(CLOUDMGR_CATALOG, CLOUDMGR_CA_FILE, CLOUDMGR_STORE, ...; no "
      "administrator's connection): whether the catalog answers, whether "
      "its TLS verifies, whether the access token (read from standard "
      "input, or asked for at a terminal; empty: no sign-in) signs in, and "
      "whether the object store answers a request the catalog signed, over "
      "verified TLS. One line per check; fails when a check failed",
      RunCheck, group);
}

}  // namespace cloudmgr::tool
