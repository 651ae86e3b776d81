/*
 * Sends one HTTP request at a time through a reused libcurl handle, and keeps a few idle handles
 * for later requests. Send sets up the handle for the request and runs it; libcurl then calls back
 * to read the body, store the answer, pick out one header and report progress. Those callbacks
 * share an Exchange on Send's stack, and Send turns the flags they leave there into the response's
 * `end`. The handle outlives the request, so its connection can serve the next one, which is what
 * the pool's leases are for.
 */
#include "cloudmgr/remote/Http.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/common/SysCalls.h"

namespace cloudmgr::remote {
namespace {

// Of an answer that is not content, the text kept (S3 error documents are
// small).
constexpr std::size_t kMaxAnswerText = 64 * 1024;

// Runs before the first easy handle is made. call_once lets several threads construct their first
// Http at the same time while the global setup happens once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
  curl_slist *list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string &line) {
    // curl_slist_append copies the text, so callers may pass temporaries. On failure it answers
    // null and leaves the old list as it was, which `list` still holds for the destructor to free.
    curl_slist *grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

// What one request's callbacks share.
struct Exchange {
  const HttpRequest *request = nullptr;
  const std::function<bool(std::int64_t)> *progress = nullptr;
  CURL *easy = nullptr;
  // Bytes of the body handed to libcurl so far, counted from request->offset; SeekBody moves it
  // back for a resend.
  std::int64_t sent = 0;
  bool readFailed = false;
  bool writeFailed = false;
  bool stopped = false;
  HttpResponse *response = nullptr;
};

size_t ReadBody(char *buffer, size_t size, size_t count, void *data) {
  auto &x = *static_cast<Exchange *>(data);
  const HttpRequest &r = *x.request;
  const std::int64_t left = r.length - x.sent;
  // Answering 0 tells libcurl the body is complete.
  if (left <= 0) return 0;
  const size_t want =
      static_cast<size_t>(std::min<std::int64_t>(left, size * count));
  ssize_t got;
  do {
    // Reads at an explicit position, so the descriptor's own file position is neither used nor
    // moved, and a rewind only has to change `sent`.
    got = Sys().pread(r.fd, buffer, want, r.offset + x.sent);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {  // unreadable, or shorter than it was when hashed
    x.readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  x.sent += got;
  return static_cast<size_t>(got);
}

// Content goes to the file, any other answer to `body`, so an error document never lands in the
// download. A 200 answer to a range request counts as no content either: it starts at byte 0 and
// would be written at the wrong place.
size_t WriteAnswer(char *data, size_t size, size_t count, void *user) {
  auto &x = *static_cast<Exchange *>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
  const HttpRequest &r = *x.request;
  // Content is what a 200 carries, or a 206 for a range.
  const bool content = r.rangeFrom >= 0 ? status == 206 : status == 200;
  if (r.outFd >= 0 && content) {
    std::size_t done = 0;
    while (done < bytes) {
      // pwrite may take fewer bytes than asked, hence the loop. With outOffset 1000, 300 bytes
      // received earlier and 50 of this block done, the next write goes to 1350.
      const ssize_t put = Sys().pwrite(
          r.outFd, data + done, bytes - done,
          r.outOffset + x.response->received + static_cast<std::int64_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        x.writeFailed = true;
        return 0;
      }
      done += static_cast<std::size_t>(put);
    }
    x.response->received += static_cast<std::int64_t>(bytes);
    if (r.readBack != nullptr) {
      // Told only after the whole block is written, with the end position in the file rather than
      // a count of bytes.
      r.readBack->Written(r.outOffset + x.response->received);
    }
    return bytes;
  }
  std::string &text = x.response->body;
  if (text.size() < kMaxAnswerText) {
    text.append(data, std::min(bytes, kMaxAnswerText - text.size()));
  }
  // Claims the whole block even when text was cut off at the limit; a smaller number would make
  // libcurl fail the transfer.
  return bytes;
}

size_t KeepHeader(char *data, size_t size, size_t count, void *user) {
  auto &x = *static_cast<Exchange *>(user);
  // libcurl's header data has no terminating zero, so the length must be given. "Content-Range:
  // bytes 100-199/500" with its line end is kept as "bytes 100-199/500".
  const std::string line(data, size * count);
  static const char kRange[] = "content-range:";
  if (line.size() > sizeof kRange &&
      strncasecmp(line.c_str(), kRange, sizeof kRange - 1) == 0) {
    std::string value = line.substr(sizeof kRange - 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
      value.pop_back();
    }
    value.erase(0, value.find_first_not_of(" \t"));
    x.response->contentRange = value;
  }
  return size * count;
}

// Rewinds the body, so that libcurl can send it again (a kept connection
// the server had closed, a redirect of the request).
int SeekBody(void *data, curl_off_t offset, int origin) {
  auto &x = *static_cast<Exchange *>(data);
  if (origin != SEEK_SET || offset < 0 || offset > x.request->length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  x.sent = static_cast<std::int64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int Progress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t,
             curl_off_t ulnow) {
  auto &x = *static_cast<Exchange *>(user);
  if (x.progress == nullptr || !*x.progress) return 0;
  // A request with a body reports what was sent, any other what was received.
  const std::int64_t now =
      x.request->fd >= 0 || x.request->body != nullptr ? ulnow : dlnow;
  if (!(*x.progress)(now)) {
    x.stopped = true;
    // Anything but 0 makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

}  // namespace

struct Http::Impl {
  HttpLimits limits;
  CURL *easy = nullptr;
  ~Impl() { curl_easy_cleanup(easy); }
};

Http::Http(HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->limits = std::move(limits);
  impl_->easy = curl_easy_init();
  // The destructor of Impl still runs when this throws; cleaning up a null handle does nothing.
  if (impl_->easy == nullptr) throw std::bad_alloc();
}

Http::~Http() = default;

HttpResponse Http::Send(const HttpRequest &request,
                        const std::function<bool(std::int64_t)> &progress) {
  CURL *h = impl_->easy;
  // Also clears every option of the request before, including pointers to that call's locals.
  curl_easy_reset(h);  // keeps the open connections
  HttpResponse response;
  Exchange x;
  x.request = &request;
  x.progress = &progress;
  x.easy = h;
  x.response = &response;
  char errors[CURL_ERROR_SIZE] = {0};
  // At least 1, since libcurl takes 0 as its default connect timeout and as no stall limit. A
  // limit of 30 gives 10 seconds to connect and 30 of stall; a limit of 5 gives 5 for both.
  const long timeout = std::max(1, impl_->limits.timeoutSeconds);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is returned to the caller as an answer with its 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::min(timeout, 10L));
  // A transfer that moves nothing for the timeout is given up.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->limits.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, impl_->limits.caFile.c_str());
  }
  // Without this libcurl never calls Progress, and a request could not be stopped.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, KeepHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);

  // libcurl doesn't copy the list, so it must live until the transfer is over.
  HeaderList headers;
  headers.Add("Expect:");  // the body follows at once
  for (const auto &[name, value] : request.headers) {
    // The length goes with the body below.
    if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty
    // (a signed empty value the server must see).
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  std::string range;
  if (request.fd >= 0) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.length));
    // UPLOAD already means PUT; another method replaces only the word in the request line.
    if (request.method != "PUT") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "POST" ||
             (request.method == "PUT" && request.body != nullptr)) {
    static const std::string kEmpty;
    const std::string &body = request.body ? *request.body : kEmpty;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl keeps this pointer without copying, so the caller's text must stay unchanged until
    // Send returns. The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.rangeFrom >= 0) {
      range = std::to_string(request.rangeFrom) + "-";
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The flags come before `rc`, because an aborted read and a stopped transfer end with the same
  // libcurl code. `status` may be set even when the transfer failed, so `end` has to be checked
  // first.
  if (x.readFailed) {
    response.end = HttpResponse::kReadFailed;
  } else if (x.writeFailed) {
    response.end = HttpResponse::kWriteFailed;
  } else if (x.stopped) {
    response.end = HttpResponse::kStopped;
  } else if (rc == CURLE_OK) {
    response.end = HttpResponse::kAnswered;
  } else {
    response.end = HttpResponse::kNetwork;
    response.tlsRefused =
        rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR ||
        rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CERTPROBLEM;
    response.error = std::string(curl_easy_strerror(rc)) +
                     (errors[0] ? std::string(": ") + errors : "");
  }
  return response;
}

// Idle handles a pool keeps: one per connection an upload sends parts on,
// and a few more.
constexpr std::size_t kIdleHandles = 8;

// Takes the handle given back last. A new one is made outside the lock, and the number lent out
// has no limit.
HttpPool::Lease HttpPool::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Http> http = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(http));
    }
  }
  return Lease(*this, std::make_unique<Http>(limits_));
}

void HttpPool::Give(std::unique_ptr<Http> http) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With eight already idle, the handle isn't stored and closes with its connections.
  if (idle_.size() < kIdleHandles) idle_.push_back(std::move(http));
}

HttpPool::Lease::~Lease() {
  // A lease that was moved from holds no handle and gives nothing back.
  if (!http_) return;
  try {
    pool_->Give(std::move(http_));
  } catch (...) {
    // Not kept: the handle closes.
  }
}

// Plain text search: a tag with attributes isn't found, and entities stay encoded.
// "<Code>NoSuchKey</Code>" with "Code" takes positions 6 to 15, "NoSuchKey". A missing, unclosed
// or empty element all give "".
std::string XmlElement(const std::string &xml, const std::string &name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const auto start = xml.find(open);
  if (start == std::string::npos) return {};
  const auto from = start + open.size();
  const auto end = xml.find(close, from);
  if (end == std::string::npos) return {};
  return xml.substr(from, end - from);
}

}  // namespace cloudmgr::remote
