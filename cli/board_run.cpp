/*
 * Turns upload results into exit statuses and runs one board's worker behind a relay that passes
 * every observer call on to the display and records when Finished has come. BoardSession gives
 * that relay to the worker as its observer; WaitForEnd waits on the relay's flag, then joins the
 * worker, so Ended reads the outcome only after the thread is done.
 */
#include "cli/board_run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "cli/exit_status.h"

namespace picupload::cli {

int ExitStatusOf(link::Result result) {
  switch (result) {
    case link::Result::kSucceeded:
      return kExitSuccess;
    case link::Result::kFailed:
      return kExitFailed;
    // Canceled breaks out to the return below, which also covers any value outside these three.
    case link::Result::kCanceled:
      break;
  }
  return kExitCanceled;
}

link::Result WorstResult(std::span<const link::Result> results) {
  // Canceled is checked first, so one canceled among failed boards gives canceled; an empty span
  // gives succeeded.
  if (std::ranges::count(results, link::Result::kCanceled) != 0) return link::Result::kCanceled;
  if (std::ranges::count(results, link::Result::kFailed) != 0) return link::Result::kFailed;
  return link::Result::kSucceeded;
}

// Passes every call on to what shows the board, and tells the session when the end has come.
class BoardSession::Relay final : public PassingObserver {
 public:
  explicit Relay(link::UploadObserver& shown) : PassingObserver(shown) {}
  void Finished(const link::Outcome& outcome) override {
    // Passed on before the flag is set, so the display has shown the end before any waiter wakes.
    PassingObserver::Finished(outcome);
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    endedChanged_.notify_all();
  }
  bool WaitForEnd(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return endedChanged_.wait_for(lock, wait, [this] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool ended_ = false;
};

// relay_ is declared before worker_, so it exists when the worker takes a reference to it and
// outlives the worker on destruction.
BoardSession::BoardSession(const BoardUpload& board, const image::CodeTable& table,
                           link::UploadObserver& shown, link::Clock& clock)
    : relay_(std::make_unique<Relay>(shown)),
      worker_(link::ProgrammingWorker::Create(
          board.upload, table, {*relay_, clock, board.openPort, board.logPath, board.hexPath})) {}

BoardSession::~BoardSession() = default;

void BoardSession::Start(const WorkerStarter& start) {
  start(*worker_);
}

void BoardSession::RequestCancel() {
  worker_->RequestCancel();
}

bool BoardSession::WaitForEnd(std::chrono::milliseconds wait) {
  // On timeout the thread is not joined and false is returned.
  if (!relay_->WaitForEnd(wait)) return false;
  worker_->WaitFor();
  return true;
}

const link::Outcome& BoardSession::Ended() const {
  return worker_->FinalOutcome();
}

}  // namespace picupload::cli
