// Just enough of the Win32 window manager for a hidden message window: class
// registration by name, windows with a style and user data, and default
// message processing. Windows live in a process-wide table; no message loop
// exists and nothing is ever drawn.
#pragma once

#include "Win32Types.h"

struct WindowData;
using HWND = WindowData *;
using HINSTANCE = void *;
using HICON = void *;
using HCURSOR = void *;
using HBRUSH = void *;
using HMENU = void *;
using HGDIOBJ = void *;
using ATOM = WORD;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

// What WM_NCCREATE and WM_CREATE carry in their LPARAM.
struct CREATESTRUCTW {
  void *lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;

constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_CAPTION = 0x00C00000;

constexpr int GWL_STYLE = -16;
constexpr int GWLP_USERDATA = -21;

constexpr int NULL_BRUSH = 5;

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;

// Registers a class; 0 when a class of that name is registered already.
ATOM RegisterClassExW(const WNDCLASSEXW *lpwcx);

// Creates a window of a registered class. The class's procedure receives
// WM_NCCREATE and WM_CREATE before the call returns. nullptr when the class is
// unknown.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                     DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                     HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                     void *lpParam);

// The window procedure receives WM_DESTROY and WM_NCDESTROY, then the window
// is gone. Returns non-zero on success.
BOOL DestroyWindow(HWND hWnd);

// Window data: GWL_STYLE and GWLP_USERDATA. A null or unknown window reads as
// 0 and ignores writes. Set returns the previous value.
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);

// Sends a message to the window's procedure (0 for an unknown window).
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Default processing: every message is accepted and answered with 0, except
// WM_NCCREATE, which is answered with 1 (creation goes on).
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

HGDIOBJ GetStockObject(int i);
