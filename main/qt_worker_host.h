#pragma once
// The worker's front end in the window: notifications become posted events carrying their
// values, UI tasks run in the window's event loop while the worker waits.
#include <QEvent>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "link/programming_worker.h"

class QLabel;
class QWidget;

namespace picupload::ui {

class Dialogs;

// Window messages 0x0401 to 0x0403 from the worker, each with its value.
inline constexpr QEvent::Type kStatusEvent = static_cast<QEvent::Type>(QEvent::User + 0x0401);
inline constexpr QEvent::Type kProgressEvent = static_cast<QEvent::Type>(QEvent::User + 0x0402);
inline constexpr QEvent::Type kEndEvent = static_cast<QEvent::Type>(QEvent::User + 0x0403);

class WorkerEvent final : public QEvent {
 public:
  WorkerEvent(QEvent::Type type, QString text, int value)
      : QEvent(type), text_(std::move(text)), value_(value) {}
  const QString& Text() const { return text_; }
  int Value() const { return value_; }

 private:
  QString text_;
  int value_;
};

// Sets a QLabel's caption and repaints it at once; called on the UI thread.
class QtTextLabel final : public link::TextLabel {
 public:
  explicit QtTextLabel(QLabel* label) : label_(label) {}
  void SetCaption(const std::string& text) override;

 private:
  QLabel* label_;
};

class QtWorkerHost final : public link::WorkerHost {
 public:
  QtWorkerHost(QWidget* window, Dialogs& dialogs);
  ~QtWorkerHost() override;

  void RunOnUiAndWait(const std::function<void()>& task) override;
  void PostStatus(const std::string& text) override;
  void PostProgress(int percent) override;
  void PostEnd() override;
  void ShowMessage(const std::string& text) override;

  // The window is closing: UI tasks and notifications still to come are dropped, and a worker
  // waiting for one is released, so the window can wait for the worker without a deadlock.
  void Abandon();

 private:
  struct Task;
  class Invoker;
  void Post(QEvent::Type type, QString text, int value);

  QWidget* window_;
  Dialogs& dialogs_;
  std::unique_ptr<Invoker> invoker_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool abandoned_ = false;
};

}  // namespace picupload::ui
