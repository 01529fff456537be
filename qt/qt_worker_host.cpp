/*
 * Runs tasks on the window's thread by posting each inside a custom event to the window; the
 * window's event() hands events to Deliver, which runs a task event's function and claims it.
 */
#include "qt/qt_worker_host.h"

#include <QCoreApplication>
#include <QThread>
#include <QWidget>

namespace picupload::ui {

namespace {

// Deliver and the destructor recognise task events by this type alone.
constexpr QEvent::Type kTaskEvent = static_cast<QEvent::Type>(QEvent::User + 0x0400);

// Owns its task: an event removed unread frees it without running it.
class TaskEvent final : public QEvent {
 public:
  explicit TaskEvent(std::function<void()> task) : QEvent(kTaskEvent), task_(std::move(task)) {}
  void Run() const { task_(); }

 private:
  std::function<void()> task_;
};

}  // namespace

QtUiThread::QtUiThread(QWidget* window) : window_(window) {}

QtUiThread::~QtUiThread() {
  // Queued task events are deleted unrun, freeing their functions.
  QCoreApplication::removePostedEvents(window_, kTaskEvent);
}

bool QtUiThread::IsCurrent() const {
  return QThread::currentThread() == window_->thread();
}

bool QtUiThread::Post(std::function<void()> task) {
  QCoreApplication::postEvent(window_, new TaskEvent(std::move(task)));
  return true;
}

bool QtUiThread::Deliver(QEvent* event) {
  if (event->type() != kTaskEvent) return false;
  static_cast<TaskEvent*>(event)->Run();
  return true;
}

}  // namespace picupload::ui
