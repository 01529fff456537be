#include "window/ui_host.h"

#include <condition_variable>
#include <mutex>

namespace picupload::window {

struct UiHost::Shared {
  std::mutex mutex;
  std::condition_variable done;
  FormEvents* events = nullptr;  // read on the UI thread only
  bool abandoned = false;
};

UiHost::UiHost(UiThread& ui) : ui_(ui), shared_(std::make_shared<Shared>()) {}

UiHost::~UiHost() {
  Abandon();
}

void UiHost::SetEvents(FormEvents* events) {
  shared_->events = events;
}

void UiHost::Abandon() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
  }
  shared_->done.notify_all();
}

void UiHost::Post(std::function<void(FormEvents&)> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->abandoned) return;
  }
  ui_.Post([shared = shared_, task = std::move(task)] {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->abandoned) return;
    }
    if (shared->events != nullptr) task(*shared->events);
  });
}

void UiHost::RunAndWait(const std::function<void(FormEvents&)>& task) {
  if (ui_.IsCurrent()) {
    if (shared_->events != nullptr) task(*shared_->events);
    return;
  }
  auto finished = std::make_shared<bool>(false);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->abandoned) return;
  }
  // The task is copied into the queue: once abandoned, the waiter leaves while it may still be
  // queued, and a task run then does nothing, so it never reaches the waiter's frame. A task
  // that could not be queued will never run: nothing is waited for.
  const bool queued = ui_.Post([shared = shared_, task, finished] {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->abandoned) return;
    }
    if (shared->events != nullptr) task(*shared->events);
    {
      std::lock_guard lock(shared->mutex);
      *finished = true;
    }
    shared->done.notify_all();
  });
  if (!queued) return;
  std::unique_lock lock(shared_->mutex);
  shared_->done.wait(lock, [&] { return *finished || shared_->abandoned; });
}

void UiHost::Attempt(int attempt, int limit) {
  const std::string text = link::AttemptsText(attempt, limit);
  RunAndWait([&text](FormEvents& events) { events.OnAttempts(text); });
}

void UiHost::Detected() {
  Post([](FormEvents& events) { events.OnStatus(link::kDetectedText); });
}

void UiHost::FrameAcknowledged(std::size_t, std::size_t, std::uint16_t, int percent) {
  Post([percent](FormEvents& events) { events.OnProgress(percent); });
}

void UiHost::ResetUnavailable() {
  Post([](FormEvents& events) { events.OnResetUnavailable(); });
}

void UiHost::Finished(const link::Outcome& outcome) {
  RunAndWait([this, &outcome](FormEvents& events) {
    events.OnOutcome(outcome);
    Post([](FormEvents& later) { later.OnEnd(); });
  });
}

}  // namespace picupload::window
