// Background transfers. Progress proxies and the registry of running
// transfers are process-wide, so a proxy made by one instance can carry the
// transfers of another. Each transfer runs on a std::thread of its own,
// reports to its proxy's sink and ends with exactly one completion call.
// Releasing its proxy or its instance stops it: from then on its completion
// (0x80040301, after its partial files are gone) is the only sink call it
// makes, and it makes that before the release returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/store/Settings.h"
#include "cloudmgr/store/Store.h"

namespace cloudmgr {

constexpr std::size_t kChunkBytes = 1u << 20;  // 1 MiB
constexpr int kMaxRetries = 3;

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
  std::string root;
  int busyTimeoutMs = 10000;
  std::vector<UploadFile> uploads;
  std::vector<DownloadFile> downloads;
};

class Transfers {
 public:
  static Transfers &Instance();

  HCLOUDPROGRESSPROXY CreateProxy(UploadProgress *sink);
  // Cancels the proxy's transfers (of any instance), lets each make its
  // completion call and joins their threads; no sink call is made once this
  // has returned. A transfer released from inside one of its own sink calls
  // makes no further sink call at all. E_POINTER when unknown.
  HRESULT ReleaseProxy(HCLOUDPROGRESSPROXY proxy);

  // Starts a transfer on a new thread and writes its id (never 0, unique
  // among the transfers still held here). E_POINTER for an unknown proxy,
  // 0x80040317 when no thread can be started.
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
