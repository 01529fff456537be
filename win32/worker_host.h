#pragma once
// The worker's front end in the Win32 window: status, progress and end are posted as
// WM_USER + 1, + 2, + 3, each carrying its value (the status text in a heap string the
// message owns, the percentage in wParam), so no mailbox is shared; a UI task is posted as
// kTaskMessage and the worker waits until the window procedure has run it.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "window/view.h"

namespace picupload::win32 {

inline constexpr UINT kStatusMessage = WM_USER + 1;
inline constexpr UINT kProgressMessage = WM_USER + 2;
inline constexpr UINT kEndMessage = WM_USER + 3;
inline constexpr UINT kTaskMessage = WM_APP + 1;

class WorkerHost final : public window::UiHost {
 public:
  ~WorkerHost() override;
  // The window the messages go to; set once it exists.
  void SetWindow(HWND window) { window_ = window; }

  void RunOnUiAndWait(const std::function<void()>& task) override;
  void PostStatus(const std::string& text) override;
  void PostProgress(int percent) override;
  void PostEnd() override;
  void ShowMessage(const std::string& text) override;
  void SetEvents(window::FormEvents* events) override { events_ = events; }
  void Abandon() override;

  // The window procedure's share: true when `message` was one of the worker's.
  bool Deliver(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  struct Task {
    std::function<void()> run;
    bool done = false;
  };
  bool Post(UINT message, WPARAM wParam, LPARAM lParam);
  // Drops the worker's messages still queued, freeing what they carry. Under mutex_.
  void DropQueued();

  HWND window_ = nullptr;
  DWORD uiThread_ = GetCurrentThreadId();
  window::FormEvents* events_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_;
  bool abandoned_ = false;
};

}  // namespace picupload::win32
