#pragma once
// A worker front end that records every call, on the worker's thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/programming_worker.h"

namespace picupload::support {

class RecordingHost final : public link::UploadObserver {
 public:
  void Attempt(int attempt, int limit) override {
    attempts.push_back(link::AttemptsText(attempt, limit));
    if (onAttempt) onAttempt(static_cast<int>(attempts.size()));
  }
  // Recorded as the window shows them: the status text, the box, then the end.
  void Detected() override { events.push_back(std::string("status ") + link::kDetectedText); }
  void FrameAcknowledged(std::size_t, std::size_t, std::uint16_t, int percent) override {
    progress.push_back(percent);
    if (onProgress) onProgress();
  }
  void Note(const std::string& text) override { notes.push_back(text); }
  void Finished(const link::Outcome& ended) override {
    events.push_back("box " + ended.message);
    box = ended.message;
    outcome = ended;
    events.push_back("end");
    std::lock_guard lock(endMutex_);
    ended_ = true;
    endSeen_.notify_all();
  }

  std::vector<std::string> events, attempts, notes;
  std::vector<int> progress;
  std::string box;
  link::Outcome outcome;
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
