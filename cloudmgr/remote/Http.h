// The object store's side of the remote backend: one libcurl handle that
// sends the requests the catalog presigned, with a known length, within
// bounded time, and reports progress to a callback that may stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloudmgr/common/Digest.h"

namespace cloudmgr::remote {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
  std::string caFile;       // empty: the system's CAs
  int timeoutSeconds = 30;  // connecting, and the longest stall
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: a text, or `length` bytes of `fd` from `offset`.
  const std::string *body = nullptr;
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  // A download: the answer's bytes go to `outFd` from `outOffset` and into
  // `md5`; `rangeFrom` >= 0 asks for the bytes from there on.
  int outFd = -1;
  std::int64_t outOffset = 0;
  Md5 *md5 = nullptr;
  std::int64_t rangeFrom = -1;
};

struct HttpResponse {
  enum End {
    kAnswered,     // `status` holds the server's answer
    kStopped,      // the progress callback stopped it
    kReadFailed,   // the local file could not be read
    kWriteFailed,  // the local file could not be written
    kNetwork,      // no answer: connection, TLS or stall
  };
  End end = kNetwork;
  long status = 0;
  std::string body;           // the answer's text (not for downloads)
  std::int64_t received = 0;  // bytes written to outFd
  std::string contentRange;   // the answer's Content-Range header
  std::string error;          // for the debug trace; never a URL
  bool tlsRefused = false;    // kNetwork: the server's TLS was not trusted
};

class Http {
 public:
  explicit Http(HttpLimits limits);
  ~Http();
  Http(const Http &) = delete;
  Http &operator=(const Http &) = delete;

  // Sends one request. `progress` gets the bytes sent (uploads) or
  // received (downloads) so far and returns false to stop the request.
  HttpResponse Send(const HttpRequest &request,
                    const std::function<bool(std::int64_t)> &progress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of the first <Name>...</Name> in an XML answer, or "".
std::string XmlElement(const std::string &xml, const std::string &name);

}  // namespace cloudmgr::remote
