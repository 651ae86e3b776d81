#include "wrapper/PyCloudMgrWrapper.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "callback/GilReleaseScope.h"
#include "callback/Interpreter.h"
#include "diagnostics/DbgLog.h"
#include "platform/WideFormat.h"

const wchar_t kMediaTypeTemplate[] = L"Template";
const wchar_t kMediaTypeSetting[] = L"Setting";
const wchar_t kMediaTypeProject[] = L"Project";

namespace {

constexpr DWORD kMaxPath = 260;
constexpr wchar_t kModuleFileName[] = L"_PyCloudMgrWrapper.pyd";
constexpr wchar_t kLibraryRelativePath[] = L"../Kernel/Misc/CloudMgr.dll";

// Every constructed object until its destruction, so that the interpreter's
// exit handler can release the libraries while their threads may still run.
std::mutex g_liveLock;
std::set<PyCloudMgrWrapper *> g_liveObjects;

// The objects whose callbacks run on this thread, innermost last.
thread_local std::vector<const PyCloudMgrWrapper *> t_callbacks;

bool InCallback(const PyCloudMgrWrapper *object) {
  return std::find(t_callbacks.begin(), t_callbacks.end(), object) !=
         t_callbacks.end();
}

// Runs one library release call and swallows anything it throws: a failing
// release must not take the process down.
template <typename Fn>
void GuardedRelease(Fn &&fn) {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

int PyCloudMgrWrapper::MapHResultToCloudCode(HRESULT hr) const {
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x80004003u:
      return E_CLOUNDMGR_UNKNOWN;
    case 0x80040301u:
      return E_CLOUDMGR_USER_CANCELED;
    case 0x80040302u:
      return E_CLOUDMGR_INVALID_ACCESSTOKEN;
    case 0x80040303u:
      return E_CLOUDMGR_INVALID_URL;
    case 0x80040304u:
      return E_CLOUDMGR_SERVER_RESPONSE_EMPTY;
    case 0x80040305u:
      return E_CLOUDMGR_SERVER_RESPONSE_FAIL;
    case 0x80040306u:
      return E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND;
    case 0x80040307u:
      return E_CLOUDMGR_SERVER_RESPONSE_FORMATCHANGED;
    case 0x80040309u:
      return E_CLOUDMGR_THREAD_NOFOUND;
    case 0x80040310u:
      return E_CLOUDMGR_SERVICE_CLOSED;
    case 0x80040311u:
      return E_CLOUDMGR_ZERO_FILE;
    case 0x80040312u:
      return E_CLOUDMGR_METADATA_NO_TAGS;
    case 0x80040313u:
      return E_CLOUDMGR_BAD_READ_LOCAL_FILE;
    case 0x80040314u:
      return E_CLOUDMGR_BAD_WRITE_LOCAL_FILE;
    case 0x80040315u:
      return E_CLOUDMGR_BAD_READ_SERVER_FILE;
    case 0x80040316u:
      return E_CLOUDMGR_BAD_WRITE_SERVER_FILE;
    case 0x80040317u:
      return E_CLOUDMGR_CREATE_THREAD_FAIL;
    case 0x80040318u:
      return E_CLOUDMGR_MD5_MISMATCH;
    default:
      return hr;
  }
}

std::wstring PyCloudMgrWrapper::GetModuleDirectory(HMODULE hModule) {
  wchar_t path[kMaxPath] = {};
  wchar_t drive[3] = {};
  wchar_t dir[kMaxPath] = {};
  GetModuleFileNameW(hModule, path, kMaxPath);
  SplitPathDriveDir(path, drive, 3, dir, kMaxPath);
  return std::wstring(drive) + dir;
}

PyCloudMgrWrapper::PyCloudMgrWrapper() : PyCallbackWnd(nullptr) {
  InitializeCriticalSection(&m_csThreadMap);
  DbgLogInit();
  DbgLogA("PyCloudMgrWrapper::PyCloudMgrWrapper() enter\n");

  const std::wstring libraryPath =
      GetModuleDirectory(GetModuleHandleW(kModuleFileName)) +
      kLibraryRelativePath;
  m_hCloudMgrDll = LoadLibraryExW(libraryPath.c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m_hCloudMgrDll != nullptr) {
    auto create = reinterpret_cast<PFN_CreateOVCloudMgr>(
        GetProcAddress(m_hCloudMgrDll, "CreateOVCloudMgr"));
    if (create != nullptr) {
      m_OVCloudMgrInst = create();
      if (m_OVCloudMgrInst != nullptr) {
        DbgLogA(" CloudMgr Create OK !!");
        m_pProgressProxy = m_OVCloudMgrInst->CreateProgressProxy(this);
      } else {
        DbgLogA(" CloudMgr Create Fail !! err !!");
      }
      m_OVCloudMgrInstDownloadMedia = create();
      if (m_OVCloudMgrInstDownloadMedia != nullptr) {
        DbgLogA(" CloudMgrDownloadMedia Create OK !!");
        m_pProgressProxyDownloadMedia =
            m_OVCloudMgrInstDownloadMedia->CreateProgressProxy(this);
      } else {
        DbgLogA(" CloudMgrDownloadMedia Create Fail !! err !!");
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_liveLock);
    g_liveObjects.insert(this);
  }
  DbgLogA("PyCloudMgrWrapper::PyCloudMgrWrapper() end\n");
}

void PyCloudMgrWrapper::Uninitialize() {
  DbgLogA("PyCloudMgrWrapper::Uninitialize() enter\n");
  WaitForRelease();
  if (m_hCloudMgrDll != nullptr) {
    // Take everything out of the object first: a Python thread that calls
    // an operation meanwhile finds no library and returns its default.
    HMODULE hDll = std::exchange(m_hCloudMgrDll, nullptr);
    ICloudMgr *pInst = std::exchange(m_OVCloudMgrInst, nullptr);
    ICloudMgr *pInstMedia =
        std::exchange(m_OVCloudMgrInstDownloadMedia, nullptr);
    HCLOUDPROGRESSPROXY pProxy = std::exchange(m_pProgressProxy, nullptr);
    HCLOUDPROGRESSPROXY pProxyMedia =
        std::exchange(m_pProgressProxyDownloadMedia, nullptr);

    // The library joins its transfer threads while releasing; those threads
    // may be waiting for the interpreter lock to deliver an event, so the
    // lock is let go around the release calls.
    {
      std::lock_guard<std::mutex> lock(m_mtxRelease);
      m_bReleasing = true;
    }
    GilReleaseScope nogil;
    if (pInst != nullptr && pProxy != nullptr) {
      DbgLogA(" Releasing  m_pProgressProxy !!");
      GuardedRelease([&] { pInst->ReleaseProgressProxy(pProxy); });
      DbgLogA(" m_pProgressProxy Released OK !!");
    }
    if (pInstMedia != nullptr && pProxyMedia != nullptr) {
      DbgLogA(" Releasing  m_pProgressProxyDownloadMedia !!");
      GuardedRelease([&] { pInstMedia->ReleaseProgressProxy(pProxyMedia); });
      DbgLogA(" m_pProgressProxyDownloadMedia Released OK !!");
    }
    auto release = reinterpret_cast<PFN_ReleaseOVCloudMgr>(
        GetProcAddress(hDll, "ReleaseOVCloudMgr"));
    if (release != nullptr) {
      DbgLogA(" Releasing  m_OVCloudMgrInst !!");
      GuardedRelease([&] { release(pInst); });
      DbgLogA(" m_OVCloudMgrInst Released OK !!");
      DbgLogA(" Releasing  m_OVCloudMgrInstDownloadMedia !!");
      GuardedRelease([&] { release(pInstMedia); });
      DbgLogA(" m_OVCloudMgrInstDownloadMedia Released OK !!");
    }
    FreeLibrary(hDll);
    {
      // The last touch of the object: a waiting Uninitialize may go on and
      // the object be destroyed as soon as the lock is let go.
      std::lock_guard<std::mutex> lock(m_mtxRelease);
      m_bReleasing = false;
      m_cvRelease.notify_all();
    }
    DbgLogA(" CloudMgr.dll Freed OK !!");
  }
  DbgLogA("PyCloudMgrWrapper::Uninitialize() end\n");
}

void PyCloudMgrWrapper::WaitForRelease() {
  std::unique_lock<std::mutex> lock(m_mtxRelease);
  if (!m_bReleasing) return;
  lock.unlock();
  GilReleaseScope nogil;
  lock.lock();
  m_cvRelease.wait(lock, [this] { return !m_bReleasing; });
}

PyCloudMgrWrapper::~PyCloudMgrWrapper() {
  {
    std::lock_guard<std::mutex> lock(g_liveLock);
    g_liveObjects.erase(this);
  }
  DbgLogA("PyCloudMgrWrapper::~PyCloudMgrWrapper() enter\n");
  Uninitialize();
  DbgLogA("PyCloudMgrWrapper::~PyCloudMgrWrapper() end\n");
  DeleteCriticalSection(&m_csThreadMap);
}

PyCloudMgrWrapper::CallbackScope::CallbackScope(PyCloudMgrWrapper &owner)
    : m_owner(owner) {
  t_callbacks.push_back(&owner);
}

PyCloudMgrWrapper::CallbackScope::~CallbackScope() {
  t_callbacks.pop_back();
  // Only the thread whose callback asked for the deletion carries it out,
  // when its outermost callback of this object ends; callbacks of other
  // threads go on until the release has stopped their transfers.
  if (InCallback(&m_owner) || !m_owner.m_bDestroyPending.load() ||
      m_owner.m_destroyThread.load() != std::this_thread::get_id()) {
    return;
  }
  // The interpreter lock is needed to drop the callable; once the
  // interpreter shuts down the object is left alone.
  if (PyCallback::ShutdownBegun() || pcm::InterpreterFinalizing()) return;
  GilAcquireScope gil;
  delete &m_owner;
}

void PyCloudMgrWrapper::Destroy(PyCloudMgrWrapper *pObject) {
  if (pObject == nullptr) return;
  if (InCallback(pObject)) {
    pObject->m_destroyThread.store(std::this_thread::get_id());
    pObject->m_bDestroyPending.store(true);
    return;
  }
  delete pObject;
}

void PyCloudMgrWrapper::UninitializeAll() {
  std::vector<PyCloudMgrWrapper *> objects;
  {
    std::lock_guard<std::mutex> lock(g_liveLock);
    objects.assign(g_liveObjects.begin(), g_liveObjects.end());
  }
  // Runs on the exiting Python thread with the GIL held, before the
  // interpreter goes away. Uninitialize lets the GIL go around the release
  // calls, so a daemon thread may delete an object meanwhile: each object is
  // looked up again, with the GIL held, right before its turn. A destructor
  // leaves the set (with the GIL held) before it does anything else, and
  // Uninitialize no longer touches the object once it has let the GIL go.
  for (PyCloudMgrWrapper *object : objects) {
    {
      std::lock_guard<std::mutex> lock(g_liveLock);
      if (g_liveObjects.count(object) == 0) continue;
    }
    object->Uninitialize();
  }
}
