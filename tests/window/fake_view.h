#pragma once
// The form logic driven without a toolkit: a view that records what it is told, boxes that
// answer from a script, and a "UI thread" that is the test's thread, pumped by the test.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window/view.h"

namespace picupload::window::testing_support {

class FakeView final : public View {
 public:
  FakeView() {
    for (const ControlSpec& spec : kControls) {
      text[spec.id] = spec.text;
      enabled[spec.id] = spec.enabled;
      visible[spec.id] = spec.visible;
    }
    checked[Control::kProtectBootloader] = true;
  }
  void SetText(Control control, const std::string& value) override { text[control] = value; }
  void SetRed(Control control, bool value) override { red[control] = value; }
  void SetEnabled(Control control, bool value) override { enabled[control] = value; }
  void SetVisible(Control control, bool value) override { visible[control] = value; }
  bool Checked(Control control) override { return checked[control]; }
  void SetChecked(Control control, bool value) override { checked[control] = value; }
  void SetToolTip(Control control, const std::string& value) override { toolTip[control] = value; }
  int PortNumber() override { return port; }
  void SetPortNumber(int value) override {
    port = value < kPortMin ? kPortMin : value > kPortMax ? kPortMax : value;
  }
  void SetProgress(int percent) override { progress.push_back(percent); }
  void ShowGrid(const CodeGrid& grid) override {
    ++gridRefreshes;
    shownGrid = &grid;
  }
  LocaleNames Locale() override {
    return {{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
            {"January", "February", "March", "April", "May", "June", "July", "August", "September",
             "October", "November", "December"},
            ":"};
  }

  std::map<Control, std::string> text, toolTip;
  std::map<Control, bool> red, enabled, visible, checked;
  int port = 3;
  std::vector<int> progress;
  int gridRefreshes = 0;
  const CodeGrid* shownGrid = nullptr;
};

class FakeDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> OpenHexFile(const std::string& initialFolder) override {
    offeredFolders.push_back(initialFolder);
    if (files.empty()) return std::nullopt;
    auto next = files.front();
    files.pop_front();
    return next;
  }
  void ShowMessage(const std::string& text) override {
    messages.push_back(text);
    if (onMessage) onMessage();
  }
  bool Confirm(const std::string& text) override {
    confirms.push_back(text);
    return confirmAnswer;
  }
  void ShowError(const std::string& text) override { errors.push_back(text); }
  std::optional<std::size_t> ChoosePort(const std::string& caption,
                                        const std::vector<std::string>& rows,
                                        std::size_t selected) override {
    chooserCaptions.push_back(caption);
    chooserRows = rows;
    chooserSelected = selected;
    // OK without picking: the row that was selected.
    if (portChoiceIsSelected) return selected;
    return portChoice;
  }

  std::deque<std::optional<std::filesystem::path>> files;
  std::vector<std::string> offeredFolders, messages, confirms, errors;
  bool confirmAnswer = true;
  // The port chooser: what it was shown, and the row it answers (none: cancelled).
  std::vector<std::string> chooserCaptions, chooserRows;
  std::optional<std::size_t> portChoice;
  bool portChoiceIsSelected = false;
  std::size_t chooserSelected = 0;
  std::function<void()> onMessage;
};

// Tasks wait in a queue until the test's thread pumps them, as a window's message loop would.
// The test's thread is the UI thread.
class FakeUiThread final : public UiThread {
 public:
  bool IsCurrent() const override { return std::this_thread::get_id() == uiThread_; }
  bool Post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    changed_.notify_all();
    return true;
  }

  // Runs what is queued until `done` holds; false when `timeout` passed first.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, end, [&] { return !queue_.empty(); })) return done();
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
    return true;
  }
  // Runs every task queued now, and those they queue; the number run.
  std::size_t RunQueued() {
    std::size_t run = 0;
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return run;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
      ++run;
    }
  }

 private:
  std::thread::id uiThread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace picupload::window::testing_support
