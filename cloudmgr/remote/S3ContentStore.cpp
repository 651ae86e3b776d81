#include "cloudmgr/remote/S3ContentStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cloudmgr/backend/ContentCopy.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/SysCalls.h"
#include "cloudmgr/remote/Http.h"
#include "cloudmgr/remote/Retry.h"

namespace cloudmgr {
namespace {

using remote::HttpRequest;
using remote::HttpResponse;

// The most memory the parts being sent at once hold: fewer are sent at once
// when the parts are large.
constexpr std::int64_t kPartBufferBytes = std::int64_t{512} << 20;

// Reads `length` bytes of `fd` from `offset` into `out`; false when fewer
// can be read.
bool ReadFully(int fd, std::int64_t offset, std::size_t length, char *out) {
  while (length > 0) {
    const ssize_t n = Sys().pread(fd, out, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether `fd` holds more than `size` bytes now (a file that grew while it
// was read).
bool GrewPast(int fd, std::int64_t size) {
  char extra;
  ssize_t n;
  do {
    n = Sys().pread(fd, &extra, 1, size);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The MD5 of the first `size` bytes of `fd`, read in chunks; a cancel is
// heard between chunks.
std::string HashFile(int fd, std::int64_t size, ContentHook &hook) {
  Md5 md5;
  std::vector<char> buffer(kChunkBytes);
  for (std::int64_t offset = 0; offset < size;) {
    if (hook.Cancelled()) Fail(Fault::kCancelled, "upload cancelled");
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        size - offset, static_cast<std::int64_t>(buffer.size())));
    if (!ReadFully(fd, offset, want, buffer.data())) {
      Fail(Fault::kLocalRead, "the local file cannot be read");
    }
    md5.Update(buffer.data(), want);
    offset += static_cast<std::int64_t>(want);
  }
  if (GrewPast(fd, size)) {
    Fail(Fault::kLocalRead, "the local file changed while it was read");
  }
  return md5.FinalHex();
}

// The answer of an object-store request of an upload, as a failure.
[[noreturn]] void UploadFailed(const HttpResponse &r, ContentHook &hook) {
  switch (r.end) {
    case HttpResponse::kStopped:
      if (hook.Cancelled()) Fail(Fault::kCancelled, "upload cancelled");
      break;
    case HttpResponse::kReadFailed:
      Fail(Fault::kLocalRead, "the local file cannot be read");
    case HttpResponse::kNetwork:
      Fail(r.tlsRefused ? Fault::kStoreWriteTlsRefused : Fault::kStoreWriteLost,
           "the object store cannot be reached: " + r.error);
    default:
      break;
  }
  if (r.status == 400 && remote::XmlElement(r.body, "Code") == "BadDigest") {
    Fail(Fault::kLocalRead, "the local file changed while it was sent");
  }
  Fail(HttpStatusFault(r.status, /*writing=*/true),
       "the object store refused the upload (HTTP " + std::to_string(r.status) +
           " " + remote::XmlElement(r.body, "Code") + ")");
}

// A step that failed for a passing reason: no answer (the connection broke,
// the object store restarts), or its answer that it cannot serve now.
bool Transient(const HttpResponse &r) {
  if (r.end == HttpResponse::kNetwork) return !r.tlsRefused;
  return r.end == HttpResponse::kAnswered &&
         (r.status == 500 || r.status == 502 || r.status == 503 ||
          r.status == 504);
}

// How often a step that failed for a passing reason is tried in all.
constexpr int kStepAttempts = 4;

// The patience of one step with an engine: its tries share one deadline,
// `seconds` from the step's last progress (bytes moved, or an answer), so
// that a step that moves nothing for that long ends, however many tries it
// has left, while one that moved goes on.
class Patience {
 public:
  explicit Patience(int seconds)
      : limit_(std::chrono::seconds(std::max(1, seconds))),
        last_(std::chrono::steady_clock::now()) {}

  // A new try: its bytes count from 0.
  void NewTry() { most_ = 0; }
  // The current try has moved `bytes` so far.
  void Moved(std::int64_t bytes) {
    if (bytes > most_) {
      most_ = bytes;
      last_ = std::chrono::steady_clock::now();
    }
  }
  void Answered() { last_ = std::chrono::steady_clock::now(); }
  bool Exhausted() const {
    return std::chrono::steady_clock::now() - last_ >= limit_;
  }

  // Sends one try of `request` on `http`, stopped once nothing moved for
  // the patience; such a try ends as one that had no answer.
  HttpResponse Try(remote::Http &http, const HttpRequest &request,
                   const std::function<bool(std::int64_t)> &progress) {
    NewTry();
    bool ranOut = false;
    HttpResponse r = http.Send(request, [&](std::int64_t now) {
      Moved(now);
      if (Exhausted()) {
        ranOut = true;
        return false;
      }
      return !progress || progress(now);
    });
    if (r.end == HttpResponse::kAnswered) Answered();
    if (r.end == HttpResponse::kStopped && ranOut) {
      r.end = HttpResponse::kNetwork;
      r.error = "nothing moved within the timeout";
    }
    return r;
  }

 private:
  const std::chrono::steady_clock::duration limit_;
  std::chrono::steady_clock::time_point last_;
  std::int64_t most_ = 0;
};

// Sends an idempotent request (a PUT of the same bytes, an abort, a
// complete whose part list is fixed), again after a passing failure, at
// most `attempts` times while the step's patience of `seconds` lasts;
// `stop` ends the pauses between tries. A part (`part` > 0) sent again is
// logged as such.
HttpResponse SendRetried(remote::Http &http, const HttpRequest &request,
                         const std::function<bool(std::int64_t)> &progress,
                         const std::function<bool()> &stop, int seconds,
                         int part = 0, int attempts = kStepAttempts) {
  Patience patience(seconds);
  for (int attempt = 1;; ++attempt) {
    HttpResponse r = patience.Try(http, request, progress);
    if (!Transient(r) || attempt >= attempts || patience.Exhausted()) {
      return r;
    }
    if (part > 0) {
      DebugLog("part %d sent again (%s, HTTP %ld): try %d of %d", part,
               r.error.c_str(), r.status, attempt + 1, attempts);
    } else {
      DebugLog("object store request failed (%s, HTTP %ld): try %d of %d",
               r.error.c_str(), r.status, attempt + 1, attempts);
    }
    if (!remote::Backoff(attempt, [&] {
          return patience.Exhausted() || (stop && stop());
        })) {
      return r;
    }
  }
}

// One upload's bytes, through the requests its catalog signs. A file up to
// the multipart threshold is hashed, then sent in one PUT. A larger one
// goes up in parts, several at once: each part is read once into memory,
// hashed (its own MD5, and in turn the whole file's), signed with its MD5
// and sent; the whole file's MD5 is the catalog's to declare at the commit.
// A multipart upload that fails or stops on the way is aborted; one whose
// abort does not get through is left to the catalog's collector
// (PendingUpload::Abandon). Once the object store could not be reached, the
// abort waits for it no more than briefly.
class S3Upload {
 public:
  // `partSize` 0: one PUT.
  S3Upload(const S3Settings &settings, remote::HttpPool &pool,
           PendingUpload &upload, int fd, std::int64_t size,
           std::int64_t partSize, ContentHook &hook)
      : settings_(settings),
        pool_(pool),
        upload_(upload),
        size_(size),
        partSize_(partSize),
        fd_(fd),
        hook_(hook),
        http_(pool.Acquire()) {}

  ~S3Upload() {
    try {
      Abort();
    } catch (...) {
      CurrentFailure("aborting a multipart upload");
    }
  }

  S3Upload(const S3Upload &) = delete;
  S3Upload &operator=(const S3Upload &) = delete;

  // Sends the bytes; the whole file's MD5.
  std::string Run() {
    std::string md5;
    if (partSize_ == 0) md5 = HashFile(fd_, size_, hook_);
    for (int attempt = 0;; ++attempt) {
      const SignedRequest first = Begin(md5);
      const bool expired =
          partSize_ == 0 ? Send(first, 0, size_) : PutParts(first, md5);
      if (!expired) break;
      if (attempt > 0) {
        Fail(Fault::kStoreWriteRefused,
             "the object store refused the renewed upload URLs");
      }
    }
    return md5;
  }

 private:
  // Aborts the multipart upload, if one is left.
  void Abort() {
    if (abort_.url.empty()) return;
    HttpRequest request;
    request.method = abort_.method;
    request.url = abort_.url;
    request.headers = abort_.headers;
    const auto releasing = [this] { return hook_.Releasing(); };
    const HttpResponse r = storeLost_
                               ? SendRetried(*http_, request, {}, releasing,
                                             remote::kGiveUpSeconds, 0, 1)
                               : SendRetried(*http_, request, {}, releasing,
                                             settings_.timeoutSeconds);
    abort_ = {};
    if (Transient(r)) {
      DebugLog(
          "the multipart upload could not be aborted (%s, HTTP %ld): "
          "its pending upload stays for the collector",
          r.error.c_str(), r.status);
      upload_.Abandon();
    }
  }

  // An object-store step of the upload that failed, as its failure;
  // notes an object store that cannot be reached.
  [[noreturn]] void Failed(const HttpResponse &r) {
    if (r.end == HttpResponse::kNetwork) {
      storeLost_ = true;
      upload_.StoreUnreachable();
    }
    UploadFailed(r, hook_);
  }

  // The first step of a new attempt: its put, or the create of its
  // multipart upload.
  SignedRequest Begin(const std::string &md5) {
    std::vector<SignedRequest> steps = upload_.SignUpload(size_, md5, {});
    if (steps.empty()) {
      Fail(Fault::kStoreWrite, "the catalog gave no upload");
    }
    return std::move(steps.front());
  }

  // The request of a step: `length` bytes of the file from `offset`, or
  // `body`, for a PUT; else the step's body.
  HttpRequest RequestOf(const SignedRequest &step, std::int64_t offset,
                        std::int64_t length,
                        const std::string *body = nullptr) const {
    HttpRequest request;
    request.method = step.method;
    request.url = step.url;
    request.headers = step.headers;
    if (step.method == "PUT" && body != nullptr) {
      request.body = body;
    } else if (step.method == "PUT") {
      request.fd = fd_;
      request.offset = offset;
      request.length = length;
    } else {
      request.body = &step.body;
    }
    return request;
  }

  // Whether an answer is a success (200 without an error document: a
  // complete request can fail in a 200).
  static bool Succeeded(const HttpResponse &r) {
    return r.end == HttpResponse::kAnswered && r.status == 200 &&
           remote::XmlElement(r.body, "Code").empty();
  }
  static bool Expired(const HttpResponse &r) {
    return r.end == HttpResponse::kAnswered && r.status == 403;
  }

  // Sends one step on the upload's own connection; false when done, true
  // when its URL expired.
  bool Send(const SignedRequest &step, std::int64_t offset, std::int64_t length,
            HttpResponse *answer = nullptr) {
    // A CreateMultipartUpload sent again may leave a second upload: the
    // catalog holds the first one it hears of, the collector aborts the
    // other.
    const HttpResponse r = SendRetried(
        *http_, RequestOf(step, offset, length),
        [&](std::int64_t now) {
          Progress(SIZE_MAX, offset + now);
          return !hook_.Cancelled();
        },
        [this] { return hook_.Cancelled(); }, settings_.timeoutSeconds);
    if (Succeeded(r)) {
      if (answer != nullptr) *answer = r;
      return false;
    }
    if (Expired(r)) return true;
    Failed(r);
  }

  // Tells the hook the bytes moved: `part` (SIZE_MAX for the single PUT)
  // has sent `sent` bytes. The hook hears from one thread at a time, and
  // never fewer bytes than before.
  void Progress(std::size_t part, std::int64_t sent) {
    std::lock_guard<std::mutex> lock(progressMutex_);
    if (part == SIZE_MAX) {
      moved_ = std::max(moved_, sent);
    } else {
      std::int64_t &was = partSent_[part];
      if (sent > was) {
        partMoved_ += sent - was;
        was = sent;
      }
      moved_ = std::max(moved_, partMoved_);
    }
    hook_.Moved(moved_);
  }

  // The multipart upload: created, its parts sent, completed; true when
  // the create URL expired. `md5` gets the whole file's MD5.
  bool PutParts(const SignedRequest &create, std::string &md5) {
    HttpResponse created;
    if (Send(create, 0, 0, &created)) return true;
    uploadId_ = remote::XmlElement(created.body, "UploadId");
    if (uploadId_.empty()) {
      Fail(Fault::kStoreWrite, "the object store gave no multipart upload");
    }
    // The catalog records the multipart upload and signs its abort.
    for (const SignedRequest &s : upload_.SignParts(uploadId_, 1, {})) {
      if (s.step == "abort") abort_ = s;
    }
    const auto parts =
        static_cast<std::size_t>((size_ + partSize_ - 1) / partSize_);
    partSent_.assign(parts, 0);
    partMoved_ = 0;
    md5 = SendParts(parts);
    if (GrewPast(fd_, size_)) {
      Fail(Fault::kLocalRead, "the local file changed while it was read");
    }
    for (int attempt = 0;; ++attempt) {
      SignedRequest complete;
      for (const SignedRequest &s : upload_.CompleteParts(uploadId_)) {
        if (s.step == "complete") complete = s;
      }
      if (complete.url.empty()) {
        Fail(Fault::kStoreWrite, "the catalog gave no complete step");
      }
      if (!Send(complete, 0, 0)) break;
      if (attempt > 0) {
        Fail(Fault::kStoreWriteRefused,
             "the object store refused the renewed complete URL");
      }
    }
    abort_ = {};  // completed: nothing to abort
    return false;
  }

  // Sends the parts on up to the configured number of connections at
  // once; returns the whole file's MD5. The first failure stops the
  // others and is thrown.
  std::string SendParts(std::size_t parts) {
    Md5 whole;
    std::mutex mutex;  // guards what follows
    std::condition_variable turned;
    std::size_t turn = 0;  // the part whose bytes the whole MD5 takes next
    std::optional<HttpResponse> failure;
    std::exception_ptr error;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    const auto halt = [&] { return stop.load() || hook_.Cancelled(); };
    const auto fail = [&](std::exception_ptr e, const HttpResponse *r) {
      std::lock_guard<std::mutex> lock(mutex);
      if (e && !error && !failure) error = e;
      if (r != nullptr && !error && !failure) failure = *r;
      stop = true;
      turned.notify_all();
    };
    auto work = [&] {
      try {
        remote::HttpPool::Lease http = pool_.Acquire();
        std::string buffer;
        for (std::size_t i; !halt() && (i = next++) < parts;) {
          const std::int64_t offset = static_cast<std::int64_t>(i) * partSize_;
          const auto length =
              static_cast<std::size_t>(std::min(partSize_, size_ - offset));
          buffer.resize(length);
          if (!ReadFully(fd_, offset, length, buffer.data())) {
            Fail(Fault::kLocalRead, "the local file cannot be read");
          }
          Md5 md5;
          md5.Update(buffer.data(), length);
          const std::string hex = md5.FinalHex();
          {
            std::unique_lock<std::mutex> lock(mutex);
            while (turn != i && !halt()) {
              turned.wait_for(lock, std::chrono::milliseconds(50));
            }
            if (turn != i) return;
          }
          whole.Update(buffer.data(), length);  // this part's turn alone
          {
            std::lock_guard<std::mutex> lock(mutex);
            ++turn;
          }
          turned.notify_all();
          const HttpResponse r = SendPart(*http, i, hex, buffer, halt);
          if (Succeeded(r)) continue;
          if (r.end == HttpResponse::kStopped && stop) return;
          fail(nullptr, &r);
          return;
        }
      } catch (...) {
        fail(std::current_exception(), nullptr);
      }
    };
    const std::size_t most = static_cast<std::size_t>(
        std::max<std::int64_t>(1, kPartBufferBytes / partSize_));
    const std::size_t count = std::min({settings_.parallelParts, parts, most});
    {
      std::vector<std::thread> senders;
      struct Join {
        std::vector<std::thread> &threads;
        ~Join() {
          for (auto &t : threads) t.join();
        }
      } join{senders};
      for (std::size_t i = 1; i < count; ++i) {
        try {
          senders.emplace_back(work);
        } catch (const std::system_error &) {
          break;  // fewer connections
        }
      }
      work();  // this thread sends parts too
    }
    if (hook_.Cancelled()) Fail(Fault::kCancelled, "upload cancelled");
    if (error) std::rethrow_exception(error);
    if (failure) Failed(*failure);
    return whole.FinalHex();
  }

  // Sends part `index` (from 0), whose bytes are `bytes` and MD5 `md5`,
  // with a URL the catalog signs for it now (and again, once, if it
  // expired); the answer that ended it.
  HttpResponse SendPart(remote::Http &http, std::size_t index,
                        const std::string &md5, const std::string &bytes,
                        const std::function<bool()> &halt) {
    const int number = static_cast<int>(index) + 1;
    for (bool renewed = false;; renewed = true) {
      SignedRequest part;
      for (const SignedRequest &s :
           upload_.SignParts(uploadId_, number, {md5})) {
        if (s.step == "part" && s.part == number) part = s;
      }
      if (part.url.empty()) {
        Fail(Fault::kStoreWrite,
             "the catalog gave no URL for part " + std::to_string(number));
      }
      HttpResponse r = SendRetried(
          http, RequestOf(part, 0, 0, &bytes),
          [&](std::int64_t now) {
            Progress(index, now);
            return !halt();
          },
          halt, settings_.timeoutSeconds, number);
      if (!Expired(r) || renewed) return r;
      DebugLog("the URL of part %d expired: signing it again", number);
    }
  }

  const S3Settings &settings_;
  remote::HttpPool &pool_;
  PendingUpload &upload_;
  const std::int64_t size_;
  const std::int64_t partSize_;
  const int fd_;
  ContentHook &hook_;
  remote::HttpPool::Lease http_;  // the upload's own steps
  std::string uploadId_;          // its multipart upload
  SignedRequest abort_;           // the multipart upload's abort request
  std::mutex progressMutex_;      // guards what follows
  std::int64_t moved_ = 0;
  std::vector<std::int64_t> partSent_;
  std::int64_t partMoved_ = 0;
  std::atomic<bool> storeLost_{false};  // a step found no object store
};

// Bytes in the bucket under a pending upload's key: the catalog's
// collector removes them when the upload is never committed.
class S3Staged final : public StagedContent {
 public:
  using StagedContent::StagedContent;
  void Keep() noexcept override {}
};

class S3ContentStore final : public ContentStore {
 public:
  explicit S3ContentStore(S3Settings settings)
      : settings_(std::move(settings)), pool_(HttpLimitsOf(settings_)) {}

  ContentReach Reach() const override { return ContentReach::kSignedUrls; }

  std::unique_ptr<StagedContent> Put(PendingUpload &upload, int localFd,
                                     ContentHook &hook,
                                     bool /*deferFlush*/) override {
    struct stat st;
    if (Sys().fstat(localFd, &st) != 0) {
      Fail(Fault::kLocalRead, "the local file cannot be read");
    }
    S3Upload run(settings_, pool_, upload, localFd, st.st_size,
                 upload.PartSize(st.st_size), hook);
    std::string md5 = run.Run();
    return std::make_unique<S3Staged>(ContentStat(st.st_size, std::move(md5)));
  }

  // What the object store answered is stored: nothing waits for a flush.
  void Flush(const std::vector<StagedContent *> & /*staged*/) override {}

  ContentStat Get(const ContentSource &source, int localFd, std::int64_t from,
                  ContentHook &hook) override {
    if (source.url.empty()) {
      Fail(Fault::kStoreRead, "the catalog signed no URL for the content");
    }
    remote::HttpPool::Lease http = pool_.Acquire();
    // The bytes are hashed as they are read back from the file, on a thread
    // of its own, while more arrive.
    ReadBackHasher hasher(localFd);
    std::int64_t received = from;
    std::int64_t reported = 0;
    bool renewed = false;
    int resumes = 0;
    std::string url = source.url;
    // Resumes share the transfer's patience: one after bytes moved, none
    // once nothing moved for the timeout.
    Patience patience(settings_.timeoutSeconds);
    for (;;) {
      HttpRequest request;
      request.url = url;
      request.outFd = localFd;
      request.outOffset = received;
      request.readBack = &hasher;
      request.rangeFrom = received > 0 ? received : -1;
      const std::int64_t base = received;
      const HttpResponse r =
          patience.Try(*http, request, [&](std::int64_t now) {
            reported = std::max(reported, base + now);
            hook.Moved(reported);
            return !hook.Cancelled();
          });
      received += r.received;
      if (r.end == HttpResponse::kStopped) {
        Fail(Fault::kCancelled, "download cancelled");
      }
      if (r.end == HttpResponse::kWriteFailed) {
        Fail(Fault::kLocalWrite, "the local file cannot be written");
      }
      if (r.end == HttpResponse::kAnswered &&
          (r.status == 200 || r.status == 206)) {
        break;
      }
      if (r.end == HttpResponse::kAnswered && r.status == 403 && !renewed &&
          source.renew) {
        renewed = true;  // the URL expired: a new one, once
        url = source.renew(hook);
        patience.Answered();  // the catalog's answer
        continue;
      }
      if (r.end == HttpResponse::kNetwork && r.received > 0 && resumes < 2 &&
          !patience.Exhausted()) {
        ++resumes;  // the connection broke after moving bytes: go on
        continue;
      }
      if (r.end == HttpResponse::kNetwork) {
        Fail(r.tlsRefused ? Fault::kStoreReadTlsRefused : Fault::kStoreReadLost,
             "the object store cannot be reached: " + r.error);
      }
      Fail(HttpStatusFault(r.status, /*writing=*/false),
           "the object store refused the download (HTTP " +
               std::to_string(r.status) + " " +
               remote::XmlElement(r.body, "Code") + ")");
    }
    hook.Moved(std::max(reported, received));
    if (Sys().fdatasync(localFd) != 0) {
      Fail(Fault::kLocalWrite, "the local file cannot be flushed");
    }
    std::string md5;
    if (!hasher.Finish(received, md5)) {
      Fail(Fault::kLocalWrite, "the local file cannot be read back");
    }
    return {received, md5};
  }

  void Delete(const std::string & /*key*/) override {
    Fail(Fault::kAccessDenied,
         "a desktop deletes nothing from the object store: the catalog's "
         "collector does (cloudmgr-store remote gc)");
  }

  void List(
      const std::function<void(const std::string &)> & /*each*/) override {
    Fail(Fault::kAccessDenied,
         "a desktop lists no bucket: the catalog's collector does "
         "(cloudmgr-store remote gc)");
  }

 private:
  static remote::HttpLimits HttpLimitsOf(const S3Settings &s) {
    remote::HttpLimits limits;
    limits.caFile = s.caFile;
    limits.timeoutSeconds = s.timeoutSeconds;
    return limits;
  }

  const S3Settings settings_;
  remote::HttpPool pool_;
};

}  // namespace

std::shared_ptr<ContentStore> OpenS3ContentStore(const S3Settings &settings) {
  return std::make_shared<S3ContentStore>(settings);
}

}  // namespace cloudmgr
