// The transfer engine: background uploads and downloads over a backend.
//
// Progress proxies and the registry of transfers are process-wide, so a
// proxy made by one instance can carry the transfers of another. A started
// transfer gets its id at once and runs on a thread of its own when one of
// the running places is free (others wait in order, holding no thread, file
// or buffer). That thread makes every sink call of the transfer; the data of
// each file moves on a worker that never calls the sink, and the transfer's
// thread offers the latest progress at least every 1 MiB or 100 ms, so a
// sink that lags gets fewer reports but never slows the data. Each transfer
// ends with exactly one completion call. Releasing its proxy or its instance
// stops it: from then on its completion (0x80040301, after its partial files
// are gone) is the only sink call it makes, and it makes that before the
// release returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/backend/Backend.h"

namespace cloudmgr {

constexpr int kMaxRetries = 3;
constexpr int kDefaultMaxTransfers = 8;

struct UploadFile {
  std::string cloudPath;  // normalised
  std::wstring localPath;
  std::optional<std::string> mediaType;
  MetaPairs meta;
};

struct DownloadFile {
  std::string source;  // normalised cloud path, or a content-service name
  std::wstring localPath;
  __int64 expectedSize = -1;  // -1: any size
};

struct TransferJob {
  enum Kind { kUpload, kDownload, kDownloadPublished };
  Kind kind = kUpload;
  std::shared_ptr<Backend> backend;
  std::vector<UploadFile> uploads;
  std::vector<DownloadFile> downloads;
};

// Limits of the engine, for the whole process.
struct TransferLimits {
  int maxRunning = kDefaultMaxTransfers;  // transfers running at once, >= 1
  std::int64_t bytesPerSecond = 0;        // per transfer; 0: no limit
};

class Transfers {
 public:
  static Transfers &Instance();

  // Takes effect for transfers that start running from now on.
  void SetLimits(const TransferLimits &limits);

  HCLOUDPROGRESSPROXY CreateProxy(UploadProgress *sink);
  // Cancels the proxy's transfers (of any instance), lets each make its
  // completion call and joins their threads; no sink call is made once this
  // has returned. A transfer released from inside one of its own sink calls
  // makes no further sink call at all. E_POINTER when unknown.
  HRESULT ReleaseProxy(HCLOUDPROGRESSPROXY proxy);

  // Queues a transfer and writes its id (never 0, unique among the transfers
  // still held here). E_POINTER for an unknown proxy, 0x80040317 when no
  // thread can be started.
  HRESULT Start(const void *owner, HCLOUDPROGRESSPROXY proxy, TransferJob job,
                UINT *threadId);

  // Asks an owner's transfers to stop; they complete with 0x80040301.
  void CancelOwner(const void *owner);
  // Cancels an owner's transfers, lets each complete and joins them, as
  // ReleaseProxy does.
  void ReleaseOwner(const void *owner);

 private:
  struct Impl;
  Transfers();
  Impl *impl_;  // never freed: threads may outlive static destruction
};

}  // namespace cloudmgr
