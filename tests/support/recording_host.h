#pragma once
// A worker front end that records every notification; UI tasks run on the worker's thread, one
// at a time.
#include <functional>
#include <mutex>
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
  void PostEnd() override { events.push_back("end"); }
  void ShowMessage(const std::string& text) override {
    events.push_back("box " + text);
    box = text;
  }
  void SetCaption(const std::string& text) override {
    attempts.push_back(text);
    if (onAttempt) onAttempt(static_cast<int>(attempts.size()));
  }

  std::recursive_mutex mutex;
  std::vector<std::string> events, attempts;
  std::vector<int> progress;
  std::string box;
  std::function<void(int)> onAttempt;
  std::function<void()> onProgress;
};

}  // namespace picupload::support
