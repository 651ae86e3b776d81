// The channel from the cloud library's threads to one Python callable.
#pragma once

#include <Python.h>

#include <atomic>

#include "platform/Win32Types.h"
#include "platform/Window.h"

class PyCallback {
 public:
  PyCallback() = default;
  virtual ~PyCallback();
  PyCallback(const PyCallback &) = delete;
  PyCallback &operator=(const PyCallback &) = delete;

  // Replaces the callable (GIL held). None or null clears it.
  void SetPyCallback(PyObject *callback);

  // Delivers one event tuple built from a Py_BuildValue format; returns after
  // the callable has returned. Any thread, with or without the GIL. With no
  // callable set it costs one atomic read.
  void InvokePyCallback(const char *format, ...);

  // From the moment the interpreter starts to shut down, no event is
  // delivered any more (taking the GIL then is unsafe).
  static void BeginShutdown();
  static bool ShutdownBegun();

 protected:
  std::atomic<PyObject *> m_pyCallback{nullptr};
};

class PyCallbackWnd : public PyCallback {
 public:
  explicit PyCallbackWnd(LPCWSTR pwszClassName = nullptr);
  ~PyCallbackWnd() override;

  virtual LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam);

  static LRESULT CallbackWndProc(HWND hWnd, UINT uMsg, WPARAM wParam,
                                 LPARAM lParam);

 protected:
  static constexpr DWORD kMagic = 0x12345678;
  DWORD m_dwMagic = 0;
  HWND m_hWnd = nullptr;
};
