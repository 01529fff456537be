#pragma once
// The form logic driven without a toolkit: a view that records what it is told, boxes that
// answer from a script, and a host whose "UI thread" is the test's thread, pumped by the test.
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
                                        const std::vector<std::string>& rows) override {
    chooserCaptions.push_back(caption);
    chooserRows = rows;
    return portChoice;
  }

  std::deque<std::optional<std::filesystem::path>> files;
  std::vector<std::string> offeredFolders, messages, confirms, errors;
  bool confirmAnswer = true;
  // The port chooser: what it was shown, and the row it answers (none: cancelled).
  std::vector<std::string> chooserCaptions, chooserRows;
  std::optional<std::size_t> portChoice;
  std::function<void()> onMessage;
};

// Tasks and notifications wait in a queue until the test's thread pumps them, as a window's
// message loop would.
class FakeHost final : public UiHost {
 public:
  void RunOnUiAndWait(const std::function<void()>& task) override {
    auto done = std::make_shared<bool>(false);
    {
      std::unique_lock lock(mutex_);
      if (abandoned_) return;
      queue_.push_back([this, task, done] {
        task();
        std::lock_guard doneLock(mutex_);
        *done = true;
      });
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return *done || abandoned_; });
  }
  void PostStatus(const std::string& text) override {
    Post([this, text] {
      if (events_) events_->OnStatus(text);
    });
  }
  void PostProgress(int percent) override {
    Post([this, percent] {
      if (events_) events_->OnProgress(percent);
    });
  }
  void PostEnd() override {
    Post([this] {
      if (events_) events_->OnEnd();
    });
  }
  void ShowMessage(const std::string& text) override {
    if (events_) events_->OnOutcome(text);
  }
  void SetEvents(FormEvents* events) override { events_ = events; }
  void Abandon() override {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      queue_.clear();
    }
    changed_.notify_all();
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
      changed_.notify_all();
    }
    return true;
  }

 private:
  void Post(std::function<void()> notification) {
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return;
      queue_.push_back(std::move(notification));
    }
    changed_.notify_all();
  }

  FormEvents* events_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool abandoned_ = false;
};

}  // namespace picupload::window::testing_support
