#pragma once
// One board's upload from the command line, as every mode runs it: one board, several boards at
// once (N of these) and board after board (a loop of them).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "image/code_table.h"
#include "link/clock.h"
#include "link/programming_worker.h"

namespace picupload::cli {

// The exit status of an upload that ended with `result`: 0, 1, or 130 when canceled.
int ExitStatusOf(link::Result result);
// The result of several uploads: canceled if any was, else failed if any failed, else succeeded.
link::Result WorstResult(std::span<const link::Result> results);

// Starts one worker; the front end decides which signals its thread may take.
using WorkerStarter = std::function<void(link::ProgrammingWorker&)>;

// What one board's upload needs besides the table and the front end that shows it.
struct BoardUpload {
  link::UploadOptions upload;
  link::PortOpener openPort;
  std::filesystem::path logPath;
  std::filesystem::path hexPath;  // the log may never be it
};

// Passes every call of the worker on to `shown`. A relay that adds to a call overrides it and
// passes it on as well.
class PassingObserver : public link::UploadObserver {
 public:
  explicit PassingObserver(link::UploadObserver& shown) : shown_(shown) {}
  void Attempt(int attempt, int limit) override { shown_.Attempt(attempt, limit); }
  void Detected() override { shown_.Detected(); }
  void FrameAcknowledged(std::size_t frame, std::size_t frames, std::uint16_t address,
                         int percent) override {
    shown_.FrameAcknowledged(frame, frames, address, percent);
  }
  void Note(const std::string& text) override { shown_.Note(text); }
  void ResetUnavailable() override { shown_.ResetUnavailable(); }
  void Finished(const link::Outcome& outcome) override { shown_.Finished(outcome); }

 protected:
  link::UploadObserver& shown_;
};

// One board's worker, shown through `shown`, until its outcome.
class BoardSession {
 public:
  BoardSession(const BoardUpload& board, const image::CodeTable& table, link::UploadObserver& shown,
               link::Clock& clock);
  ~BoardSession();
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

  void Start(const WorkerStarter& start);
  void RequestCancel();
  // True once the upload has ended (its thread joined); waits up to `wait` for it.
  bool WaitForEnd(std::chrono::milliseconds wait);
  // How it ended; once WaitForEnd said so.
  const link::Outcome& Ended() const;

 private:
  class Relay;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<link::ProgrammingWorker> worker_;
};

}  // namespace picupload::cli
