#pragma once
// A worker front end that records every notification; UI tasks run on the worker's thread, one
// at a time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/programming_worker.h"

namespace picupload::support {

class RecordingHost final : public link::WorkerHost, public link::TextLabel {
 public:
  void RunOnUiAndWait(const std::function<void()>& task) override {
    std::lock_guard lock(mutex);
    task();
  }
  void PostStatus(const std::string& text) override { events.push_back("status " + text); }
  void PostProgress(int percent) override {
    progress.push_back(percent);
    if (onProgress) onProgress();
  }
  void PostEnd() override {
    events.push_back("end");
    std::lock_guard lock(endMutex_);
    ended_ = true;
    endSeen_.notify_all();
  }
  void ShowMessage(const std::string& text) override {
    events.push_back("box " + text);
    box = text;
  }
  void PostNote(const std::string& text) override { notes.push_back(text); }
  void SetCaption(const std::string& text) override {
    attempts.push_back(text);
    if (onAttempt) onAttempt(static_cast<int>(attempts.size()));
  }

  std::recursive_mutex mutex;
  std::vector<std::string> events, attempts, notes;
  std::vector<int> progress;
  std::string box;
  std::function<void(int)> onAttempt;
  std::function<void()> onProgress;

  // Starts the worker and waits for its end notification, then for its thread. Throws when the
  // end has not come within `timeout` (the worker is asked to cancel first).
  void RunToEnd(link::ProgrammingWorker& worker, std::chrono::milliseconds timeout) {
    worker.Start();
    bool ended;
    {
      std::unique_lock lock(endMutex_);
      ended = endSeen_.wait_for(lock, timeout, [this] { return ended_; });
    }
    if (!ended) worker.RequestCancel();
    worker.WaitFor();
    if (!ended)
      throw std::runtime_error("the upload had not ended after " + std::to_string(timeout.count()) +
                               " ms");
  }

 private:
  std::mutex endMutex_;
  std::condition_variable endSeen_;
  bool ended_ = false;
};

}  // namespace picupload::support
