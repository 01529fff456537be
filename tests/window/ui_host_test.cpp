// The window's host: the worker's calls reach the form on the UI thread in their order, the
// worker waits where the window must have shown something, and a closing window releases it.
#include "window/ui_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/window/fake_view.h"

namespace picupload::window {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeUiThread;

// What reached the form, on which thread.
class RecordingEvents final : public FormEvents {
 public:
  void OnAttempts(const std::string& text) override { Record("attempts " + text); }
  void OnStatus(const std::string& text) override { Record("status " + text); }
  void OnProgress(int percent) override { Record("progress " + std::to_string(percent)); }
  void OnResetUnavailable() override { Record("reset unavailable"); }
  void OnOutcome(const link::Outcome& outcome) override { Record("outcome " + outcome.message); }
  void OnEnd() override { Record("end"); }

  std::vector<std::string> seen;
  bool offTheUiThread = false;

 private:
  void Record(const std::string& what) {
    if (std::this_thread::get_id() != ui_) offTheUiThread = true;
    seen.push_back(what);
  }
  std::thread::id ui_ = std::this_thread::get_id();
};

// A toolkit whose window is gone: nothing can be queued.
class GoneUiThread final : public UiThread {
 public:
  bool IsCurrent() const override { return false; }
  bool Post(std::function<void()>) override { return false; }
};

TEST(UiHost, CallsReachTheFormOnTheUiThreadInOrderAndTheEndAfterTheOutcome) {
  FakeUiThread ui;
  RecordingEvents events;
  UiHost host(ui);
  host.SetEvents(&events);
  link::Outcome outcome;
  outcome.message = "Code Frame error at 0x0008 !!";
  auto worker = std::async(std::launch::async, [&] {
    host.ResetUnavailable();
    host.Attempt(1, 100);  // returns once shown
    host.Detected();
    host.FrameAcknowledged(1, 2, 0x0000, 50);
    host.Finished(outcome);
  });
  ASSERT_TRUE(ui.PumpUntil([&] { return events.seen.size() == 6; }, 5s));
  ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(events.seen,
            (std::vector<std::string>{"reset unavailable", "attempts 1/100",
                                      "status Ok, Bootloader detected !", "progress 50",
                                      "outcome Code Frame error at 0x0008 !!", "end"}));
  EXPECT_FALSE(events.offTheUiThread);
}

TEST(UiHost, AbandoningReleasesAWaitingWorkerAndDropsWhatIsQueued) {
  FakeUiThread ui;
  RecordingEvents events;
  UiHost host(ui);
  host.SetEvents(&events);
  host.Detected();  // queued, not yet run
  auto worker = std::async(std::launch::async, [&] { host.Attempt(1, 100); });
  // The worker waits for the UI thread, which never pumps before the window closes.
  EXPECT_EQ(worker.wait_for(50ms), std::future_status::timeout);
  host.Abandon();
  ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
  host.FrameAcknowledged(1, 1, 0, 100);  // after the close: not even queued
  EXPECT_EQ(ui.RunQueued(), 2u);
  EXPECT_TRUE(events.seen.empty());
}

TEST(UiHost, ATaskThatCannotBeQueuedIsNotWaitedFor) {
  GoneUiThread ui;
  RecordingEvents events;
  UiHost host(ui);
  host.SetEvents(&events);
  auto worker = std::async(std::launch::async, [&] {
    host.Attempt(1, 100);
    host.Finished({});
  });
  EXPECT_EQ(worker.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(events.seen.empty());
}

}  // namespace
}  // namespace picupload::window
