#include "Module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "EventTrace.h"
#include "utf8/Utf8.h"

#ifndef PCM_PY_SOABI
#error "PCM_PY_SOABI must name the interpreter's extension-module tag"
#endif

namespace {

// One object in the process's link map. The handle is the dynamic linker's
// own handle of the object (what dlopen returns for it).
struct LoadedObject {
  void *handle;
  std::string path;  // empty for the executable
};

struct PhdrProbe {
  std::string name;
  const void *address;  // an address inside the object
};

int CollectObject(dl_phdr_info *info, std::size_t, void *data) {
  auto *probes = static_cast<std::vector<PhdrProbe> *>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_memsz > 0) {
      probes->push_back(
          {info->dlpi_name != nullptr ? info->dlpi_name : "",
           reinterpret_cast<const void *>(info->dlpi_addr + ph.p_vaddr)});
      break;
    }
  }
  return 0;
}

// Lists the loaded objects. The addresses are gathered under the loader's
// lock; the handles are resolved afterwards, since the dynamic linker must not
// be re-entered from inside the iteration.
std::vector<LoadedObject> LoadedObjects() {
  std::vector<PhdrProbe> probes;
  dl_iterate_phdr(&CollectObject, &probes);
  std::vector<LoadedObject> objects;
  objects.reserve(probes.size());
  for (const PhdrProbe &p : probes) {
    Dl_info info;
    link_map *map = nullptr;
    if (dladdr1(p.address, &info, reinterpret_cast<void **>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
      continue;
    }
    objects.push_back({map, map->l_name != nullptr ? map->l_name : ""});
  }
  return objects;
}

bool IsLoaded(void *handle) {
  for (const LoadedObject &o : LoadedObjects()) {
    if (o.handle == handle) return true;
  }
  return false;
}

void *ExecutableHandle() {
  void *self = dlopen(nullptr, RTLD_LAZY);
  if (self != nullptr) dlclose(self);  // the executable stays loaded
  return self;
}

std::string BaseName(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithNoCase(const std::string &text, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a =
        static_cast<unsigned char>(text[text.size() - n + i]);
    const unsigned char b = static_cast<unsigned char>(suffix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

bool EqualsNoCase(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// The file names a module name may stand for, best match first.
std::vector<std::string> CandidateNames(const std::string &name) {
  if (!EndsWithNoCase(name, ".pyd")) return {name};
  const std::string stem = name.substr(0, name.size() - 4);
  return {stem + "." PCM_PY_SOABI ".so", stem + ".abi3.so", stem + ".so"};
}

std::string ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buf.size()) {
      return std::string(buf.data(), static_cast<std::size_t>(n));
    }
    buf.resize(buf.size() * 2);
  }
}

bool IsOrdinal(const char *name) {
  return reinterpret_cast<std::uintptr_t>(name) < 0x10000;
}

}  // namespace

// File names are bytes and need not be UTF-8: the wide names here are their
// surrogateescape decoding, so a name that GetModuleFileNameW gives names the
// same file again. A wide name that encodes to no bytes (another surrogate)
// names no file.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return ExecutableHandle();
  const std::optional<std::string> encoded =
      utf8::EncodeSurrogateEscape(lpModuleName);
  if (!encoded || encoded->empty()) return nullptr;
  const std::string &name = *encoded;
  const bool byPath = name.find('/') != std::string::npos;
  const std::vector<LoadedObject> objects = LoadedObjects();
  for (const std::string &candidate : CandidateNames(name)) {
    for (const LoadedObject &o : objects) {
      if (o.path.empty()) continue;
      const bool match =
          byPath ? o.path == candidate : BaseName(o.path) == candidate;
      if (!match) continue;
      // Confirm the object is still there without keeping a reference.
      void *h = dlopen(o.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      if (h == nullptr) continue;
      dlclose(h);
      return h;
    }
  }
  return nullptr;
}

DWORD GetModuleFileNameW(HMODULE hModule, wchar_t *lpFilename, DWORD nSize) {
  if (lpFilename == nullptr || nSize == 0) return 0;
  lpFilename[0] = L'\0';
  std::string path;
  if (hModule == nullptr) {
    path = ExecutablePath();
  } else {
    bool found = false;
    for (const LoadedObject &o : LoadedObjects()) {
      if (o.handle != hModule) continue;
      found = true;
      path = o.path.empty() ? ExecutablePath() : o.path;
      break;
    }
    if (!found) return 0;
  }
  if (path.empty()) return 0;
  const std::wstring wide = utf8::DecodeSurrogateEscape(path);
  std::size_t n = wide.size();
  if (n > nSize - 1) n = nSize - 1;
  wide.copy(lpFilename, n);
  lpFilename[n] = L'\0';
  return static_cast<DWORD>(n);
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, void *hFile, DWORD) {
  if (lpLibFileName == nullptr || hFile != nullptr) return nullptr;
  const std::optional<std::string> path =
      utf8::EncodeSurrogateEscape(lpLibFileName);
  if (!path || path->empty()) return nullptr;
  // The object's own run path finds its dependencies, which is what the
  // altered search order asks for.
  return dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
}

HMODULE LoadLibraryA(const char *lpLibFileName) {
  if (lpLibFileName == nullptr || *lpLibFileName == '\0') return nullptr;
  if (EqualsNoCase(lpLibFileName, "advapi32.dll")) {
    return platform::EventTraceModuleLoad();
  }
  return dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
}

FARPROC GetProcAddress(HMODULE hModule, const char *lpProcName) {
  if (lpProcName == nullptr || IsOrdinal(lpProcName)) return nullptr;
  if (hModule == platform::EventTraceModule()) {
    return platform::EventTraceProc(lpProcName);
  }
  void *handle = hModule != nullptr ? hModule : ExecutableHandle();
  if (handle == nullptr || !IsLoaded(handle)) return nullptr;
  return dlsym(handle, lpProcName);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == nullptr) return 0;
  if (hLibModule == platform::EventTraceModule()) {
    return platform::EventTraceModuleFree() ? 1 : 0;
  }
  if (!IsLoaded(hLibModule)) return 0;
  return dlclose(hLibModule) == 0 ? 1 : 0;
}
