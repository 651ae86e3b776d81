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

// The failure of an internal step: its HRESULT, its server code and a text
// for the debug trace. Texts never carry a token.
class CloudError : public std::runtime_error {
 public:
  CloudError(HRESULT hr, int server, const std::string &what)
      : std::runtime_error(what), hr_(hr), server_(server) {}
  HRESULT hr() const { return hr_; }
  int server() const { return server_; }

 private:
  HRESULT hr_;
  int server_;
};

[[noreturn]] inline void Throw(HRESULT hr, int server,
                               const std::string &what) {
  throw CloudError(hr, server, what);
}

// A caught failure as the interface reports it.
struct Failure {
  HRESULT hr;
  int server;
};

// Translates the exception being handled (call it inside a catch block):
// a CloudError gives its own values, std::bad_alloc 0x8007000E, any other
// std::exception 0x80040305 and anything else E_FAIL, the last three with
// server code 500. The failure is written to the debug trace under
// `context`.
Failure CurrentFailure(const char *context) noexcept;

// Writes one line to stderr when the setting CLOUDMGR_DEBUG is 1.
void DebugLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cloudmgr
