#pragma once
// The worker's front end in a window, once for every toolkit: the worker's calls come on its own
// thread and are carried to the UI thread here. A toolkit provides only a UiThread.
#include <functional>
#include <memory>
#include <string>

#include "link/programming_worker.h"

namespace picupload::window {

// What a toolkit gives the window's host: a way to run a task on its UI thread.
class UiThread {
 public:
  virtual ~UiThread() = default;
  // True on the UI thread itself.
  virtual bool IsCurrent() const = 0;
  // Queues `task` to run on the UI thread, after what is already queued; never runs it at once.
  // False when it could not be queued (the window is gone): it is dropped then. A task still
  // queued when the toolkit is destroyed is dropped too, never run.
  virtual bool Post(std::function<void()> task) = 0;
};

// Where the window's host delivers the worker's calls, on the UI thread.
class FormEvents {
 public:
  virtual ~FormEvents() = default;
  // The attempts label's text ("3/100"); the worker waits until it is shown.
  virtual void OnAttempts(const std::string& text) = 0;
  virtual void OnStatus(const std::string& text) = 0;
  virtual void OnProgress(int percent) = 0;
  // The run's reset line cannot be pulsed: the board is to be reset by hand.
  virtual void OnResetUnavailable() = 0;
  // The worker's outcome box is due; returns once it was closed. The worker waits meanwhile.
  virtual void OnOutcome(const link::Outcome& outcome) = 0;
  // After the outcome box: the worker is leaving its thread.
  virtual void OnEnd() = 0;
};

// Attempts and the outcome run on the UI thread while the worker waits; detection and progress
// are posted, each carrying its value, so nothing is shared with the UI thread; the end is
// posted from the UI thread once the outcome box has closed.
class UiHost final : public link::UploadObserver {
 public:
  explicit UiHost(UiThread& ui);
  ~UiHost() override;
  UiHost(const UiHost&) = delete;
  UiHost& operator=(const UiHost&) = delete;

  void SetEvents(FormEvents* events);
  // The window is closing: tasks still queued or to come are dropped, and a worker waiting for
  // one is released, so the window can wait for the worker without a deadlock.
  void Abandon();

  void Attempt(int attempt, int limit) override;
  void Detected() override;
  void FrameAcknowledged(std::size_t frame, std::size_t frames, std::uint16_t address,
                         int percent) override;
  void ResetUnavailable() override;
  void Finished(const link::Outcome& outcome) override;

 private:
  struct Shared;
  // Runs `task` with the events on the UI thread unless abandoned; returns once it ran or was
  // dropped.
  void RunAndWait(const std::function<void(FormEvents&)>& task);
  void Post(std::function<void(FormEvents&)> task);

  UiThread& ui_;
  // Shared with the tasks in the toolkit's queue, which may outlive a call that waited for them.
  std::shared_ptr<Shared> shared_;
};

}  // namespace picupload::window
