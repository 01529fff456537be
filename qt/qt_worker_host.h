#pragma once
// The Qt window's UI thread for the worker's host: a task is posted to the window as an event
// that carries it, and runs when the window's event loop delivers it.
#include <QEvent>
#include <functional>

#include "window/ui_host.h"

class QWidget;

namespace picupload::ui {

class QtUiThread final : public window::UiThread {
 public:
  // The tasks go to `window`, whose event() hands them to Deliver().
  explicit QtUiThread(QWidget* window);
  // Tasks still queued are dropped.
  ~QtUiThread() override;
  QtUiThread(const QtUiThread&) = delete;
  QtUiThread& operator=(const QtUiThread&) = delete;

  bool IsCurrent() const override;
  bool Post(std::function<void()> task) override;

  // The window's share of event(): true when `event` was a task, which has then run.
  static bool Deliver(QEvent* event);

 private:
  QWidget* window_;
};

}  // namespace picupload::ui
