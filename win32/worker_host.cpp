#include "win32/worker_host.h"

#include <memory>

namespace picupload::win32 {

using Task = std::function<void()>;

void Win32UiThread::DropQueued() {
  if (window_ == nullptr || !IsCurrent()) return;
  MSG msg;
  while (PeekMessageW(&msg, window_, kTaskMessage, kTaskMessage, PM_REMOVE | PM_NOYIELD))
    delete reinterpret_cast<Task*>(msg.lParam);
}

bool Win32UiThread::Post(std::function<void()> task) {
  auto owned = std::make_unique<Task>(std::move(task));
  // A window that is gone, or not there yet, takes nothing: the task is dropped.
  if (window_ == nullptr ||
      !PostMessageW(window_, kTaskMessage, 0, reinterpret_cast<LPARAM>(owned.get())))
    return false;
  owned.release();
  return true;
}

bool Win32UiThread::Deliver(UINT message, WPARAM, LPARAM lParam) {
  if (message != kTaskMessage) return false;
  const std::unique_ptr<Task> task(reinterpret_cast<Task*>(lParam));
  (*task)();
  return true;
}

}  // namespace picupload::win32
