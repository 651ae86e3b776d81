/*
 * Keeps registered classes and live windows in one mutex-guarded table and delivers messages by
 * calling the procedure directly on the caller's thread. A handle is the address of its
 * WindowData, yet it is looked up as a key before any data is touched, so a null or removed handle
 * is simply not found. Creation copies the procedure from the class, enters the window and sends
 * the creation messages; destruction sends the closing ones, then erases it. Procedures are called
 * after unlocking because they may call back into functions that take the same non-recursive
 * mutex.
 */
#include "Window.h"

#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Immortal.h"

struct WindowData {
  WNDPROC proc = nullptr;
  std::wstring className;
  std::wstring title;
  DWORD style = 0;
  DWORD exStyle = 0;
  LONG_PTR userData = 0;
  // Set under the lock by DestroyWindow, so a second or nested call for the same window returns 0
  // instead of sending the closing messages again.
  bool destroying = false;
};

namespace {

struct WindowClass {
  std::wstring name;
  ATOM atom;
  WNDPROC proc;
};

// Classes by folded name and the live windows. The lock is never held while
// a window procedure runs.
struct WindowTable {
  std::mutex mutex;
  std::map<std::wstring, WindowClass> classes;
  std::map<HWND, std::unique_ptr<WindowData>> windows;
  // Being 16 bits wide, it wraps to 0 after 0xFFFF; RegisterClassExW takes 0 as "used up" and
  // refuses further classes.
  ATOM nextAtom = 0xC000;
};

WindowTable &Table() {
  static platform::Immortal<WindowTable> table;
  return table.get();
}

// Stands for the stock brush that paints nothing.
char g_nullBrush;

// Lower-cases unit by unit, so "Main" and "MAIN" share the key "main". towlower follows the C
// locale, so registration and lookup of non-ASCII names need the same one.
std::wstring Fold(const wchar_t *name) {
  std::wstring folded(name);
  for (wchar_t &c : folded) {
    c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  return folded;
}

// A class name below 0x10000 is an atom (MAKEINTATOM).
bool IsAtom(LPCWSTR name) {
  return reinterpret_cast<std::uintptr_t>(name) < 0x10000;
}

// The procedure of a live window, or null.
WNDPROC ProcOf(HWND hWnd) {
  WindowTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.windows.find(hWnd);
  return it != t.windows.end() ? it->second->proc : nullptr;
}

bool IsAlive(HWND hWnd) {
  WindowTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.windows.count(hWnd) != 0;
}

void Remove(HWND hWnd) {
  // Declared before the lock, so it is destroyed after it: the window's data is freed with the
  // mutex already released.
  std::unique_ptr<WindowData> gone;
  WindowTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.windows.find(hWnd);
  if (it == t.windows.end()) return;
  gone = std::move(it->second);
  t.windows.erase(it);
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW *lpwcx) {
  if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) ||
      lpwcx->lpfnWndProc == nullptr || lpwcx->lpszClassName == nullptr ||
      IsAtom(lpwcx->lpszClassName) || lpwcx->lpszClassName[0] == L'\0') {
    return 0;
  }
  WindowTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const std::wstring key = Fold(lpwcx->lpszClassName);
  if (t.classes.count(key) != 0 || t.nextAtom == 0) return 0;
  const ATOM atom = t.nextAtom++;
  t.classes.emplace(
      key, WindowClass{lpwcx->lpszClassName, atom, lpwcx->lpfnWndProc});
  return atom;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                     DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                     HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                     void *lpParam) {
  if (lpClassName == nullptr) return nullptr;
  HWND hWnd = nullptr;
  WNDPROC proc = nullptr;
  {
    WindowTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const WindowClass *cls = nullptr;
    if (IsAtom(lpClassName)) {
      const ATOM atom =
          static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(lpClassName));
      // The map is keyed by name, so an atom needs a full scan; atoms are unique, hence at most
      // one match.
      for (const auto &entry : t.classes) {
        if (entry.second.atom == atom) cls = &entry.second;
      }
    } else {
      const auto it = t.classes.find(Fold(lpClassName));
      if (it != t.classes.end()) cls = &it->second;
    }
    if (cls == nullptr) return nullptr;
    auto window = std::make_unique<WindowData>();
    window->proc = proc = cls->proc;
    window->className = cls->name;
    window->title = lpWindowName != nullptr ? lpWindowName : L"";
    window->style = dwStyle;
    window->exStyle = dwExStyle;
    hWnd = window.get();
    // Entered before the first message, so that the procedure can already store user data during
    // WM_NCCREATE.
    t.windows.emplace(hWnd, std::move(window));
  }

  // Lives on this stack frame and borrows the caller's strings, so a procedure must copy what it
  // wants to keep. lpszClass may be an atom rather than readable text.
  CREATESTRUCTW cs{lpParam,
                   hInstance,
                   hMenu,
                   hWndParent,
                   nHeight,
                   nWidth,
                   Y,
                   X,
                   static_cast<LONG>(dwStyle),
                   lpWindowName,
                   lpClassName,
                   dwExStyle};
  const LPARAM createParam = reinterpret_cast<LPARAM>(&cs);
  // Zero refuses the window: it gets WM_NCDESTROY without WM_DESTROY, unless the procedure has
  // already destroyed it.
  if (proc(hWnd, WM_NCCREATE, 0, createParam) == 0) {
    if (IsAlive(hWnd)) {
      proc(hWnd, WM_NCDESTROY, 0, 0);
      Remove(hWnd);
    }
    return nullptr;
  }
  if (!IsAlive(hWnd)) return nullptr;
  if (proc(hWnd, WM_CREATE, 0, createParam) == -1) {
    DestroyWindow(hWnd);
    return nullptr;
  }
  return IsAlive(hWnd) ? hWnd : nullptr;
}

BOOL DestroyWindow(HWND hWnd) {
  WNDPROC proc = nullptr;
  {
    WindowTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.windows.find(hWnd);
    if (it == t.windows.end() || it->second->destroying) return 0;
    it->second->destroying = true;
    proc = it->second->proc;
  }
  // The window stays in the table through both messages, so its user data can still be read and
  // cleared while they are handled.
  proc(hWnd, WM_DESTROY, 0, 0);
  proc(hWnd, WM_NCDESTROY, 0, 0);
  Remove(hWnd);
  return 1;
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  WindowTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.windows.find(hWnd);
  if (it == t.windows.end()) return 0;
  switch (nIndex) {
    case GWL_STYLE:
      return static_cast<LONG_PTR>(it->second->style);
    case GWLP_USERDATA:
      return it->second->userData;
    default:
      return 0;
  }
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  WindowTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.windows.find(hWnd);
  if (it == t.windows.end()) return 0;
  WindowData &w = *it->second;
  LONG_PTR previous = 0;
  switch (nIndex) {
    case GWL_STYLE:
      previous = static_cast<LONG_PTR>(w.style);
      // Keeps the low 32 bits: 0x100000001 is stored as 1.
      w.style = static_cast<DWORD>(dwNewLong);
      break;
    case GWLP_USERDATA:
      previous = w.userData;
      w.userData = dwNewLong;
      break;
    default:
      break;
  }
  return previous;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  const WNDPROC proc = ProcOf(hWnd);
  return proc != nullptr ? proc(hWnd, Msg, wParam, lParam) : 0;
}

LRESULT DefWindowProcW(HWND, UINT Msg, WPARAM, LPARAM) {
  return Msg == WM_NCCREATE ? 1 : 0;
}

HGDIOBJ GetStockObject(int i) {
  return i == NULL_BRUSH ? static_cast<HGDIOBJ>(&g_nullBrush) : nullptr;
}
