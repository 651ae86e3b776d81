/*
 * Checks window classes, creation, messages and destruction. Two window procedures append each
 * message they get to g_messages, which the tests share, so a test clears it before the steps
 * whose messages it compares. Class names stay registered after a test and a taken name is
 * refused, so each test registers names of its own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/Window.h"

namespace {

std::vector<UINT> g_messages;
LONG_PTR g_userDataSeenInCreate = 0;

LRESULT RecordingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  g_messages.push_back(msg);
  if (msg == WM_CREATE) {
    // The window is usable from inside its own creation.
    SetWindowLongPtrW(hWnd, GWLP_USERDATA, 77);
    g_userDataSeenInCreate = GetWindowLongPtrW(hWnd, GWLP_USERDATA);
  }
  // The sum shows that both parameters arrive and that the result gets back to the sender.
  if (msg == 0x8001) return static_cast<LRESULT>(wParam + lParam);
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

LRESULT RefusingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  g_messages.push_back(msg);
  // Returning 0 here refuses the window; other messages get default handling.
  if (msg == WM_NCCREATE) return 0;
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

WNDCLASSEXW ClassOf(const wchar_t *name, WNDPROC proc) {
  // The braces zero the fields that are not set below.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
  wc.lpszClassName = name;
  return wc;
}

HWND Create(const wchar_t *cls) {
  return CreateWindowExW(0, cls, cls, WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0,
                         10, 10, nullptr, nullptr, nullptr, nullptr);
}

TEST(Window, ClassNamesAreRegisteredOnce) {
  const WNDCLASSEXW wc = ClassOf(L"Platform Once", &RecordingProc);
  EXPECT_NE(RegisterClassExW(&wc), 0);
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  // Differs in case and in procedure, yet counts as the same name.
  const WNDCLASSEXW other = ClassOf(L"PLATFORM ONCE", &RefusingProc);
  EXPECT_EQ(RegisterClassExW(&other), 0);

  WNDCLASSEXW bad = ClassOf(L"Platform Bad", nullptr);
  EXPECT_EQ(RegisterClassExW(&bad), 0);
  EXPECT_EQ(RegisterClassExW(nullptr), 0);
}

TEST(Window, LifecycleMessagesAndWindowData) {
  const WNDCLASSEXW wc = ClassOf(L"Platform Life", &RecordingProc);
  ASSERT_NE(RegisterClassExW(&wc), 0);
  g_messages.clear();

  HWND hWnd = Create(L"Platform Life");
  ASSERT_NE(hWnd, nullptr);
  EXPECT_EQ(g_messages, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(g_userDataSeenInCreate, 77);

  // WS_CLIPSIBLINGS is 0x04000000 and WS_CLIPCHILDREN 0x02000000, exactly the styles that Create
  // passes.
  EXPECT_EQ(GetWindowLongPtrW(hWnd, GWL_STYLE), 0x06000000);
  const LONG_PTR style = GetWindowLongPtrW(hWnd, GWL_STYLE);
  // Each set returns the value it replaces. The second therefore returns the style with
  // WS_CAPTION, 0x00C00000, still in it.
  EXPECT_EQ(SetWindowLongPtrW(hWnd, GWL_STYLE, style | WS_CAPTION), style);
  EXPECT_EQ(SetWindowLongPtrW(hWnd, GWL_STYLE, style & ~WS_CAPTION),
            0x06C00000);
  EXPECT_EQ(GetWindowLongPtrW(hWnd, GWL_STYLE), 0x06000000);

  int object = 0;
  const auto data = reinterpret_cast<LONG_PTR>(&object);
  // 77 was stored by RecordingProc during WM_CREATE and has outlasted the creation.
  EXPECT_EQ(SetWindowLongPtrW(hWnd, GWLP_USERDATA, data), 77);
  EXPECT_EQ(GetWindowLongPtrW(hWnd, GWLP_USERDATA), data);
  // An index that stands for nothing reads as 0.
  EXPECT_EQ(GetWindowLongPtrW(hWnd, 12345), 0);

  EXPECT_EQ(SendMessageW(hWnd, 0x8001, 40, 2), 42);

  g_messages.clear();
  EXPECT_TRUE(DestroyWindow(hWnd));
  EXPECT_EQ(g_messages, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));

  // The window is gone: reads give 0, writes and messages are ignored.
  g_messages.clear();
  EXPECT_FALSE(DestroyWindow(hWnd));
  EXPECT_EQ(GetWindowLongPtrW(hWnd, GWLP_USERDATA), 0);
  EXPECT_EQ(SetWindowLongPtrW(hWnd, GWLP_USERDATA, 1), 0);
  EXPECT_EQ(SendMessageW(hWnd, 0x8001, 40, 2), 0);
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(GetWindowLongPtrW(nullptr, GWL_STYLE), 0);
}

TEST(Window, CreationFailures) {
  g_messages.clear();
  EXPECT_EQ(Create(L"Platform Never Registered"), nullptr);
  // Without a registered class there is no procedure to call.
  EXPECT_TRUE(g_messages.empty());

  const WNDCLASSEXW wc = ClassOf(L"Platform Refuse", &RefusingProc);
  ASSERT_NE(RegisterClassExW(&wc), 0);
  EXPECT_EQ(Create(L"Platform Refuse"), nullptr);
  // A refused window gets neither WM_CREATE nor WM_DESTROY, but WM_NCDESTROY still follows, so
  // cleanup tied to that message runs.
  EXPECT_EQ(g_messages, (std::vector<UINT>{WM_NCCREATE, WM_NCDESTROY}));
}

TEST(Window, DefaultProcessing) {
  // The default answer of 1 lets creation go on when a procedure passes WM_NCCREATE along, as
  // RecordingProc does.
  EXPECT_EQ(DefWindowProcW(nullptr, WM_NCCREATE, 0, 0), 1);
  EXPECT_EQ(DefWindowProcW(nullptr, WM_CREATE, 0, 0), 0);
  EXPECT_EQ(DefWindowProcW(nullptr, WM_DESTROY, 0, 0), 0);
  EXPECT_EQ(DefWindowProcW(nullptr, 0x8001, 1, 2), 0);
  EXPECT_NE(GetStockObject(NULL_BRUSH), nullptr);
}

}  // namespace
