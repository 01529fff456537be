#include "win32/worker_host.h"

#include <memory>
#include <string>

namespace picupload::win32 {

WorkerHost::~WorkerHost() {
  Abandon();
}

bool WorkerHost::Post(UINT message, WPARAM wParam, LPARAM lParam) {
  // Under mutex_: Abandon cannot slip between the check and the post.
  if (abandoned_ || window_ == nullptr) return false;
  return PostMessageW(window_, message, wParam, lParam) != 0;
}

void WorkerHost::RunOnUiAndWait(const std::function<void()>& task) {
  if (GetCurrentThreadId() == uiThread_) {
    task();
    return;
  }
  Task shared{task};
  std::unique_lock lock(mutex_);
  if (!Post(kTaskMessage, 0, reinterpret_cast<LPARAM>(&shared))) return;
  done_.wait(lock, [&] { return shared.done || abandoned_; });
}

void WorkerHost::PostStatus(const std::string& text) {
  auto owned = std::make_unique<std::string>(text);
  std::lock_guard lock(mutex_);
  if (Post(kStatusMessage, 0, reinterpret_cast<LPARAM>(owned.get()))) owned.release();
}

void WorkerHost::PostProgress(int percent) {
  std::lock_guard lock(mutex_);
  Post(kProgressMessage, static_cast<WPARAM>(percent), 0);
}

void WorkerHost::PostEnd() {
  std::lock_guard lock(mutex_);
  Post(kEndMessage, 0, 0);
}

void WorkerHost::ShowMessage(const std::string& text) {
  if (events_ != nullptr) events_->OnOutcome(text);
}

bool WorkerHost::Deliver(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kStatusMessage: {
      const std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
      if (events_ != nullptr) events_->OnStatus(*text);
      return true;
    }
    case kProgressMessage:
      if (events_ != nullptr) events_->OnProgress(static_cast<int>(wParam));
      return true;
    case kEndMessage:
      if (events_ != nullptr) events_->OnEnd();
      return true;
    case kTaskMessage: {
      auto* task = reinterpret_cast<Task*>(lParam);
      // The worker is blocked until done is set, so the task is alive.
      task->run();
      {
        std::lock_guard lock(mutex_);
        task->done = true;
      }
      done_.notify_all();
      return true;
    }
    default:
      return false;
  }
}

void WorkerHost::DropQueued() {
  if (window_ == nullptr || GetCurrentThreadId() != uiThread_) return;
  MSG msg;
  while (PeekMessageW(&msg, window_, kStatusMessage, kStatusMessage, PM_REMOVE | PM_NOYIELD))
    delete reinterpret_cast<std::string*>(msg.lParam);
  while (PeekMessageW(&msg, window_, kProgressMessage, kEndMessage, PM_REMOVE | PM_NOYIELD)) {
  }
  // A task's owner is the worker waiting for it: it is released below, so its message goes.
  while (PeekMessageW(&msg, window_, kTaskMessage, kTaskMessage, PM_REMOVE | PM_NOYIELD)) {
  }
}

void WorkerHost::Abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    DropQueued();
  }
  done_.notify_all();
}

}  // namespace picupload::win32
