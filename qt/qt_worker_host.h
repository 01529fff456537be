#pragma once
// The worker's front end in the Qt window: notifications become posted events carrying their
// values, UI tasks run in the window's event loop while the worker waits.
#include <QEvent>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "window/view.h"

class QWidget;

namespace picupload::ui {

// Window messages 0x0401 to 0x0403 from the worker, each with its value.
inline constexpr QEvent::Type kStatusEvent = static_cast<QEvent::Type>(QEvent::User + 0x0401);
inline constexpr QEvent::Type kProgressEvent = static_cast<QEvent::Type>(QEvent::User + 0x0402);
inline constexpr QEvent::Type kEndEvent = static_cast<QEvent::Type>(QEvent::User + 0x0403);

class WorkerEvent final : public QEvent {
 public:
  WorkerEvent(QEvent::Type type, std::string text, int value)
      : QEvent(type), text_(std::move(text)), value_(value) {}
  const std::string& Text() const { return text_; }
  int Value() const { return value_; }

 private:
  std::string text_;
  int value_;
};

class QtWorkerHost final : public window::UiHost {
 public:
  // The events go to `window`, whose event() hands them to Deliver().
  explicit QtWorkerHost(QWidget* window);
  ~QtWorkerHost() override;

  void RunOnUiAndWait(const std::function<void()>& task) override;
  void PostStatus(const std::string& text) override;
  void PostProgress(int percent) override;
  void PostEnd() override;
  void ShowMessage(const std::string& text) override;
  void SetEvents(window::FormEvents* events) override { events_ = events; }
  void Abandon() override;

  // The window's share of event(): true when `event` was one of the worker's.
  bool Deliver(QEvent* event);

 private:
  struct Task;
  class Invoker;
  void Post(QEvent::Type type, std::string text, int value);

  QWidget* window_;
  window::FormEvents* events_ = nullptr;
  std::unique_ptr<Invoker> invoker_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool abandoned_ = false;
};

}  // namespace picupload::ui
