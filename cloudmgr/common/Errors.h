// The library's internal failure: an exception that carries a result value
// and a server code to the interface boundary, the one translation of any
// caught exception into those two, and the optional debug trace.
#pragma once

#include <stdexcept>
#include <string>

#include "cloudlib/CloudResults.h"

namespace cloudmgr {

// The contract's result values and server codes are the library's own words.
using namespace cloudresult;  // NOLINT(google-build-using-namespace)

// What went wrong inside a catalog or a content store, in the backends' own
// words; FailureOf gives the result value and server code the interface
// reports for each.
enum class Fault {
  kNotFound,              // no such item: 0x80040306/404
  kConflict,              // an item stands in the way: 0x80040305/409
  kQuota,                 // past the quota: 0x80040316/507
  kUnavailable,           // the store went away or cannot be reached: /503
  kLocalRead,             // the caller's file cannot be read: 0x80040313
  kLocalWrite,            // the caller's file cannot be written: 0x80040314
  kStoreRead,             // stored content cannot be read: 0x80040315/500
  kStoreReadLost,         // the store went away while it was read: /503
  kStoreReadTlsRefused,   // the store's TLS was not trusted: 0x80040315/495
  kContentMissing,        // no content under the key: 0x80040315/404
  kContentChanged,        // the content is not what was looked up: /409
  kStoreWrite,            // the store cannot keep the content: 0x80040316/500
  kStoreWriteLost,        // the store went away while it kept it: /503
  kStoreWriteRefused,     // the store refused the renewed requests: /401
  kStoreWriteTlsRefused,  // the store's TLS was not trusted: 0x80040316/495
  kCancelled,             // the transfer was stopped: 0x80040301
  kRefused,               // a token or role was not accepted: 0x80040302/401
  kBadArgument,           // 0x80070057/400
  kBadPath,               // 0x80040303/400
  kNameTaken,             // a sibling spelled otherwise: 0x80070057/409
  kTooLarge,              // past a limit: 0x80070057/413
  kCatalogFailed,         // the catalog failed: 0x80040305/500
  kUnknownFormat,         // a store or catalog of a format this library
                          // cannot read, or damaged: 0x80040307/500
  kBadSettings,           // settings this library cannot use: 0x80040307/400
  kOutOfDescriptors,      // the process has no descriptor left: 0x80070004/500
  kAccessDenied,          // 0x80070005/503
  kFailed,                // anything else: E_FAIL/500
};

// The server code of a TLS peer that was not trusted (its certificate is
// not one the CA file or the system's CAs vouch for, or it offers no TLS).
constexpr int kServerTlsRefused = 495;

// A caught failure as the interface reports it.
struct Failure {
  HRESULT hr;
  int server;
};

// The result value and server code of a fault: the one table of them.
Failure FailureOf(Fault fault) noexcept;

// How an object store's HTTP answer `status` (not a success) fails a
// request that writes content or one that reads it.
Fault HttpStatusFault(long status, bool writing) noexcept;

// The failure of an internal step: its HRESULT, its server code and a text
// for the debug trace, and the fault it stands for when it was thrown as
// one. Texts never carry a token.
class CloudError : public std::runtime_error {
 public:
  CloudError(HRESULT hr, int server, const std::string &what)
      : std::runtime_error(what), hr_(hr), server_(server) {}
  CloudError(Fault fault, const std::string &what)
      : std::runtime_error(what), fault_(fault), has_fault_(true) {
    const Failure f = FailureOf(fault);
    hr_ = f.hr;
    server_ = f.server;
  }
  HRESULT hr() const { return hr_; }
  int server() const { return server_; }
  // True when this was thrown as `fault`.
  bool Is(Fault fault) const { return has_fault_ && fault_ == fault; }

 private:
  HRESULT hr_;
  int server_;
  Fault fault_ = Fault::kFailed;
  bool has_fault_ = false;
};

[[noreturn]] inline void Throw(HRESULT hr, int server,
                               const std::string &what) {
  throw CloudError(hr, server, what);
}

// Backends fail with a fault kind.
[[noreturn]] inline void Fail(Fault fault, const std::string &what) {
  throw CloudError(fault, what);
}

// Translates the exception being handled (call it inside a catch block):
// a CloudError gives its own values, std::bad_alloc 0x8007000E, any other
// std::exception 0x80040305 and anything else E_FAIL, the last three with
// server code 500. The failure is written to the debug trace under
// `context`.
Failure CurrentFailure(const char *context) noexcept;

// Writes one line to stderr when the setting CLOUDMGR_DEBUG is 1.
void DebugLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cloudmgr
