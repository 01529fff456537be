#pragma once
// The Win32 window's UI thread for the worker's host: a task is posted as kTaskMessage, its
// heap copy in lParam owned by the message, and runs when the window procedure receives it.
#include <windows.h>

#include <functional>

#include "window/ui_host.h"

namespace picupload::win32 {

inline constexpr UINT kTaskMessage = WM_APP + 1;

class Win32UiThread final : public window::UiThread {
 public:
  Win32UiThread() = default;
  ~Win32UiThread() override { DropQueued(); }
  Win32UiThread(const Win32UiThread&) = delete;
  Win32UiThread& operator=(const Win32UiThread&) = delete;
  // The window the tasks go to; set once it exists, before any task is posted.
  void SetWindow(HWND window) { window_ = window; }

  bool IsCurrent() const override { return GetCurrentThreadId() == uiThread_; }
  bool Post(std::function<void()> task) override;

  // Frees the tasks still queued without running them; on the UI thread, before the window is
  // destroyed (the system discards a dead window's messages, and their tasks with them).
  void DropQueued();

  // The window procedure's share: true when `message` was a task, which has then run.
  bool Deliver(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  HWND window_ = nullptr;
  DWORD uiThread_ = GetCurrentThreadId();
};

}  // namespace picupload::win32
