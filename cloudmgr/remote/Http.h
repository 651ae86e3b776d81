// The object store's side of the remote backend: one libcurl handle that
// sends the requests the catalog presigned, with a known length, within
// bounded time, and reports progress to a callback that may stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloudmgr/backend/ContentCopy.h"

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
  // The body: a text (POST, PUT), or `length` bytes of `fd` from `offset`
  // (which libcurl may rewind to send again).
  const std::string *body = nullptr;
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  // A download: the answer's bytes go to `outFd` from `outOffset`, and
  // `readBack` is told how far they are written; `rangeFrom` >= 0 asks for
  // the bytes from there on.
  int outFd = -1;
  std::int64_t outOffset = 0;
  ReadBackHasher *readBack = nullptr;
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

// Handles kept for the requests of one backend, so that the next request
// finds its connection (and TLS session) open. A lease gives its handle back
// when it goes; a few idle ones are kept.
class HttpPool {
 public:
  explicit HttpPool(HttpLimits limits) : limits_(std::move(limits)) {}

  class Lease {
   public:
    Lease(HttpPool &pool, std::unique_ptr<Http> http)
        : pool_(&pool), http_(std::move(http)) {}
    Lease(Lease &&) noexcept = default;
    Lease &operator=(Lease &&) = delete;
    ~Lease();
    Http &operator*() const { return *http_; }
    Http *operator->() const { return http_.get(); }

   private:
    HttpPool *pool_;
    std::unique_ptr<Http> http_;
  };
  Lease Acquire();

 private:
  void Give(std::unique_ptr<Http> http);
  const HttpLimits limits_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<Http>> idle_;
};

// The text of the first <Name>...</Name> in an XML answer, or "".
std::string XmlElement(const std::string &xml, const std::string &name);

}  // namespace cloudmgr::remote
