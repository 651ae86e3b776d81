#include "wrapper/PyCloudMgrWrapper.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "callback/GilReleaseScope.h"
#include "callback/Interpreter.h"
#include "cloudlib/CloudResults.h"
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

// The library results that have a code of their own; any other value is its
// own code.
struct ResultCode {
  HRESULT hr;
  int code;
};
constexpr ResultCode kResultCodes[] = {
    {E_POINTER, E_CLOUNDMGR_UNKNOWN},
    {cloudresult::kCancelled, E_CLOUDMGR_USER_CANCELED},
    {cloudresult::kNotSignedIn, E_CLOUDMGR_INVALID_ACCESSTOKEN},
    {cloudresult::kInvalidPath, E_CLOUDMGR_INVALID_URL},
    {cloudresult::kEmptyResponse, E_CLOUDMGR_SERVER_RESPONSE_EMPTY},
    {cloudresult::kServerFailed, E_CLOUDMGR_SERVER_RESPONSE_FAIL},
    {cloudresult::kNotFound, E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND},
    {cloudresult::kFormatChanged, E_CLOUDMGR_SERVER_RESPONSE_FORMATCHANGED},
    {cloudresult::kThreadNotFound, E_CLOUDMGR_THREAD_NOFOUND},
    {cloudresult::kServiceClosed, E_CLOUDMGR_SERVICE_CLOSED},
    {cloudresult::kZeroFile, E_CLOUDMGR_ZERO_FILE},
    {cloudresult::kNoMetadataTags, E_CLOUDMGR_METADATA_NO_TAGS},
    {cloudresult::kReadLocal, E_CLOUDMGR_BAD_READ_LOCAL_FILE},
    {cloudresult::kWriteLocal, E_CLOUDMGR_BAD_WRITE_LOCAL_FILE},
    {cloudresult::kReadServer, E_CLOUDMGR_BAD_READ_SERVER_FILE},
    {cloudresult::kWriteServer, E_CLOUDMGR_BAD_WRITE_SERVER_FILE},
    {cloudresult::kCreateThread, E_CLOUDMGR_CREATE_THREAD_FAIL},
    {cloudresult::kMd5Mismatch, E_CLOUDMGR_MD5_MISMATCH},
};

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
  for (const ResultCode &entry : kResultCodes) {
    if (entry.hr == hr) return entry.code;
  }
  return hr;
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

template <typename Done>
void PyCloudMgrWrapper::WaitWithoutGil(std::unique_lock<std::mutex> &lock,
                                       Done done) {
  if (done()) return;
  lock.unlock();
  {
    GilReleaseScope nogil;
    lock.lock();
    m_cvLibrary.wait(lock, done);
    lock.unlock();
  }
  lock.lock();
}

void PyCloudMgrWrapper::Uninitialize() {
  DbgLogA("PyCloudMgrWrapper::Uninitialize() enter\n");
  Library library;
  bool bRelease = false;
  {
    std::unique_lock<std::mutex> lock(m_mtxLibrary);
    // Operations of this thread that hold the library (Python code that one
    // of them runs asked for the release) cannot be waited for: the last
    // use to end then carries the release out.
    const ThreadUse *self = FindThreadUse();
    const bool bOwnUses = self != nullptr && self->nHolding > 0;
    if (m_bReleasing) {
      // Another release is under way: the object must outlive it.
      if (!bOwnUses) WaitWithoutGil(lock, [this] { return !m_bReleasing; });
    } else if (m_hCloudMgrDll != nullptr) {
      // Take everything out of the object first: an operation that starts
      // meanwhile finds no library and returns its default.
      library.hDll = std::exchange(m_hCloudMgrDll, nullptr);
      library.pInst = std::exchange(m_OVCloudMgrInst, nullptr);
      library.pInstMedia =
          std::exchange(m_OVCloudMgrInstDownloadMedia, nullptr);
      library.pProxy = std::exchange(m_pProgressProxy, nullptr);
      library.pProxyMedia =
          std::exchange(m_pProgressProxyDownloadMedia, nullptr);
      m_bReleasing = true;
      if (bOwnUses) {
        m_bReleaseDeferred = true;
        m_deferredRelease = library;
      } else {
        // The operations in flight may need the interpreter lock to end.
        WaitWithoutGil(lock, [this] { return m_nUses == 0; });
        bRelease = true;
      }
    }
  }
  if (bRelease) ReleaseLibrary(library);
  DbgLogA("PyCloudMgrWrapper::Uninitialize() end\n");
}

void PyCloudMgrWrapper::ReleaseLibrary(const Library &library) {
  // The library joins its transfer threads while releasing; those threads
  // may be waiting for the interpreter lock to deliver an event, so the lock
  // is let go around the release calls.
  {
    GilReleaseScope nogil;
    if (library.pInst != nullptr && library.pProxy != nullptr) {
      DbgLogA(" Releasing  m_pProgressProxy !!");
      GuardedRelease(
          [&] { library.pInst->ReleaseProgressProxy(library.pProxy); });
      DbgLogA(" m_pProgressProxy Released OK !!");
    }
    if (library.pInstMedia != nullptr && library.pProxyMedia != nullptr) {
      DbgLogA(" Releasing  m_pProgressProxyDownloadMedia !!");
      GuardedRelease([&] {
        library.pInstMedia->ReleaseProgressProxy(library.pProxyMedia);
      });
      DbgLogA(" m_pProgressProxyDownloadMedia Released OK !!");
    }
    auto release = reinterpret_cast<PFN_ReleaseOVCloudMgr>(
        GetProcAddress(library.hDll, "ReleaseOVCloudMgr"));
    if (release != nullptr) {
      DbgLogA(" Releasing  m_OVCloudMgrInst !!");
      GuardedRelease([&] { release(library.pInst); });
      DbgLogA(" m_OVCloudMgrInst Released OK !!");
      DbgLogA(" Releasing  m_OVCloudMgrInstDownloadMedia !!");
      GuardedRelease([&] { release(library.pInstMedia); });
      DbgLogA(" m_OVCloudMgrInstDownloadMedia Released OK !!");
    }
    FreeLibrary(library.hDll);
    {
      // The last touch of the object: a waiting Uninitialize may go on and
      // the object be destroyed as soon as the lock is let go.
      std::lock_guard<std::mutex> lock(m_mtxLibrary);
      m_bReleasing = false;
      m_cvLibrary.notify_all();
    }
  }
  DbgLogA(" CloudMgr.dll Freed OK !!");
}

PyCloudMgrWrapper::ThreadUse &PyCloudMgrWrapper::ThisThreadUse() {
  const std::thread::id self = std::this_thread::get_id();
  for (ThreadUse &use : m_threadUses) {
    if (use.thread == self) return use;
  }
  m_threadUses.push_back(ThreadUse{self});
  return m_threadUses.back();
}

const PyCloudMgrWrapper::ThreadUse *PyCloudMgrWrapper::FindThreadUse() const {
  const std::thread::id self = std::this_thread::get_id();
  for (const ThreadUse &use : m_threadUses) {
    if (use.thread == self) return &use;
  }
  return nullptr;
}

bool PyCloudMgrWrapper::EndThreadUse(ThreadUse &use) {
  if (use.nOperations > 0) return false;
  const std::thread::id thread = use.thread;
  use = m_threadUses.back();
  m_threadUses.pop_back();
  return m_bDestroyPending && m_destroyThread == thread &&
         !CallbackScope::InCallbackOf(this);
}

PyCloudMgrWrapper::LibraryUse::LibraryUse(PyCloudMgrWrapper &owner)
    : m_owner(owner) {
  std::lock_guard<std::mutex> lock(owner.m_mtxLibrary);
  ThreadUse &self = owner.ThisThreadUse();
  ++self.nOperations;
  if (owner.m_bReleasing || owner.m_hCloudMgrDll == nullptr) return;
  m_library.hDll = owner.m_hCloudMgrDll;
  m_library.pInst = owner.m_OVCloudMgrInst;
  m_library.pInstMedia = owner.m_OVCloudMgrInstDownloadMedia;
  m_library.pProxy = owner.m_pProgressProxy;
  m_library.pProxyMedia = owner.m_pProgressProxyDownloadMedia;
  ++self.nHolding;
  ++owner.m_nUses;
}

PyCloudMgrWrapper::LibraryUse::~LibraryUse() {
  PyCloudMgrWrapper &owner = m_owner;
  bool bDestroy = false;
  bool bRelease = false;
  Library deferred;
  {
    std::lock_guard<std::mutex> lock(owner.m_mtxLibrary);
    ThreadUse &self = owner.ThisThreadUse();
    --self.nOperations;
    if (m_library.hDll != nullptr) {
      --self.nHolding;
      if (--owner.m_nUses == 0) {
        if (owner.m_bReleaseDeferred) {
          owner.m_bReleaseDeferred = false;
          deferred = std::exchange(owner.m_deferredRelease, Library{});
          bRelease = true;
        } else {
          owner.m_cvLibrary.notify_all();
        }
      }
    }
    bDestroy = owner.EndThreadUse(self);
  }
  // From here the object may be gone, unless this thread still has work on
  // it: the release that it carries out (every other release waits for
  // that), or the deletion that it asked for (no other thread deletes it).
  if (bRelease) owner.ReleaseLibrary(deferred);
  if (bDestroy && !PyCallback::ShutdownBegun() &&
      !pcm::InterpreterFinalizing()) {
    GilAcquireScope gil;
    delete &owner;
  }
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

namespace {

// The innermost CallbackScope of the calling thread (null for none).
struct CallbackSlot {
  pthread_key_t key{};
  bool valid = false;
};

const CallbackSlot &Callbacks() {
  static const CallbackSlot slot = [] {
    CallbackSlot made;
    made.valid = pthread_key_create(&made.key, nullptr) == 0;
    return made;
  }();
  return slot;
}

}  // namespace

PyCloudMgrWrapper::CallbackScope::CallbackScope(PyCloudMgrWrapper &owner)
    : m_owner(owner) {
  const CallbackSlot &slot = Callbacks();
  if (!slot.valid) return;
  m_pOuter = static_cast<const CallbackScope *>(pthread_getspecific(slot.key));
  pthread_setspecific(slot.key, this);
}

PyCloudMgrWrapper::CallbackScope::~CallbackScope() {
  const CallbackSlot &slot = Callbacks();
  if (slot.valid) pthread_setspecific(slot.key, m_pOuter);
  // Only the thread whose callback asked for the deletion carries it out,
  // when its outermost callback or operation on this object ends; callbacks
  // of other threads go on until the release has stopped their transfers.
  if (!m_owner.m_bDestroyPending.load(std::memory_order_relaxed)) return;
  bool bDestroy = false;
  {
    std::lock_guard<std::mutex> lock(m_owner.m_mtxLibrary);
    bDestroy = m_owner.m_destroyThread == std::this_thread::get_id() &&
               m_owner.FindThreadUse() == nullptr && !InCallbackOf(&m_owner);
  }
  // The interpreter lock is needed to drop the callable; once the
  // interpreter shuts down the object is left alone.
  if (!bDestroy || PyCallback::ShutdownBegun() ||
      pcm::InterpreterFinalizing()) {
    return;
  }
  GilAcquireScope gil;
  delete &m_owner;
}

bool PyCloudMgrWrapper::CallbackScope::InCallbackOf(
    const PyCloudMgrWrapper *object) {
  const CallbackSlot &slot = Callbacks();
  if (!slot.valid) return false;
  for (auto *scope =
           static_cast<const CallbackScope *>(pthread_getspecific(slot.key));
       scope != nullptr; scope = scope->m_pOuter) {
    if (&scope->m_owner == object) return true;
  }
  return false;
}

void PyCloudMgrWrapper::Destroy(PyCloudMgrWrapper *pObject) {
  if (pObject == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(pObject->m_mtxLibrary);
    if (pObject->FindThreadUse() != nullptr ||
        CallbackScope::InCallbackOf(pObject)) {
      pObject->m_destroyThread = std::this_thread::get_id();
      pObject->m_bDestroyPending = true;
      return;
    }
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
