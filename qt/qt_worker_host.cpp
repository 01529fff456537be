#include "qt/qt_worker_host.h"

#include <QCoreApplication>
#include <QThread>
#include <QWidget>

namespace picupload::ui {

namespace {
constexpr QEvent::Type kTaskEvent = static_cast<QEvent::Type>(QEvent::User + 0x0400);
}

struct QtWorkerHost::Task {
  std::function<void()> run;
  bool done = false;
};

class QtWorkerHost::Invoker final : public QObject {
 public:
  explicit Invoker(QtWorkerHost& host) : host_(host) {}

  class TaskEvent final : public QEvent {
   public:
    explicit TaskEvent(std::shared_ptr<Task> task) : QEvent(kTaskEvent), task_(std::move(task)) {}
    std::shared_ptr<Task> task_;
  };

  bool event(QEvent* e) override {
    if (e->type() != kTaskEvent) return QObject::event(e);
    auto& task = static_cast<TaskEvent*>(e)->task_;
    {
      std::lock_guard lock(host_.mutex_);
      if (host_.abandoned_) return true;
    }
    task->run();
    {
      std::lock_guard lock(host_.mutex_);
      task->done = true;
    }
    host_.done_.notify_all();
    return true;
  }

 private:
  QtWorkerHost& host_;
};

QtWorkerHost::QtWorkerHost(QWidget* window)
    : window_(window), invoker_(std::make_unique<Invoker>(*this)) {}

QtWorkerHost::~QtWorkerHost() {
  Abandon();
}

void QtWorkerHost::RunOnUiAndWait(const std::function<void()>& task) {
  if (QThread::currentThread() == invoker_->thread()) {
    task();
    return;
  }
  auto shared = std::make_shared<Task>();
  shared->run = task;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
  }
  QCoreApplication::postEvent(invoker_.get(), new Invoker::TaskEvent(shared));
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return shared->done || abandoned_; });
}

void QtWorkerHost::Post(QEvent::Type type, std::string text, int value) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return;
  QCoreApplication::postEvent(window_, new WorkerEvent(type, std::move(text), value));
}

void QtWorkerHost::PostStatus(const std::string& text) {
  Post(kStatusEvent, text, 0);
}

void QtWorkerHost::PostProgress(int percent) {
  Post(kProgressEvent, {}, percent);
}

void QtWorkerHost::PostEnd() {
  Post(kEndEvent, {}, 0);
}

void QtWorkerHost::ShowMessage(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
  }
  if (events_ != nullptr) events_->OnOutcome(text);
}

bool QtWorkerHost::Deliver(QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != kStatusEvent && type != kProgressEvent && type != kEndEvent) return false;
  if (events_ == nullptr) return true;
  const auto* worker = static_cast<WorkerEvent*>(event);
  if (type == kStatusEvent)
    events_->OnStatus(worker->Text());
  else if (type == kProgressEvent)
    events_->OnProgress(worker->Value());
  else
    events_->OnEnd();
  return true;
}

void QtWorkerHost::Abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  done_.notify_all();
  QCoreApplication::removePostedEvents(window_, kStatusEvent);
  QCoreApplication::removePostedEvents(window_, kProgressEvent);
  QCoreApplication::removePostedEvents(window_, kEndEvent);
}

}  // namespace picupload::ui
