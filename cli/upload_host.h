#pragma once
// What the thread that runs one programming worker needs of its front end, besides what the
// worker calls: to wait for the end and to read the outcome the worker showed.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "link/programming_worker.h"

namespace picupload::cli {

class UploadHost : public link::WorkerHost, public link::TextLabel {
 public:
  // True once the end was posted; waits up to `timeout`.
  virtual bool WaitForEnd(std::chrono::milliseconds timeout) = 0;
  // The text of the outcome box; empty until it was shown.
  virtual std::string Outcome() = 0;
};

// The outcome box's text and the end notification, handed from the worker's thread to the one
// that waits for them.
class OutcomeLatch {
 public:
  void SetOutcome(const std::string& text) {
    std::lock_guard lock(mutex_);
    outcome_ = text;
  }
  void SetEnded() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    endedChanged_.notify_all();
  }
  bool WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return endedChanged_.wait_for(lock, timeout, [this] { return ended_; });
  }
  std::string Outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  std::string outcome_;
  bool ended_ = false;
};

}  // namespace picupload::cli
