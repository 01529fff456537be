#pragma once
// The sinks of the run loop for one board on the terminal (once or board after board) and for
// JSON events (any plan). The board lines of several boards are in cli/batch.h.
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/console_host.h"
#include "cli/json_events.h"
#include "cli/repeat.h"
#include "cli/run_engine.h"

namespace picupload::cli {

// One board's attempts and progress on `err`, its outcome on `out` (a success) or `err`.
class TerminalSink final : public RunSink {
 public:
  TerminalSink(std::FILE* out, std::FILE* err, ConsoleHost::Style style, std::size_t totalFrames,
               const PolledPort& port, bool boardAfterBoard);
  link::UploadObserver& Board(std::size_t slot, int board, bool first) override;
  int Ended(std::size_t slot, const BoardEnd& end) override;
  void Stopped(const link::Outcome& outcome, const Hint& hint,
               const std::filesystem::path& log) override;
  void Leaving() override;
  void Next(const BoardTally& tally) override;
  void DeviceLost(const std::string& text) override;
  void RecordFailed(int board, const std::string& failure) override;
  void Pulsed(std::size_t slot, const RunPulse& pulse) override;
  void Finish(const BoardTally& tally) override;

 private:
  std::FILE* out_;
  ConsoleHost::Style style_;
  std::size_t totalFrames_;
  const PolledPort& port_;
  bool boardAfterBoard_;
  std::unique_ptr<ConsoleHost> console_;
  std::unique_ptr<StillWaitingNote> noted_;
};

// Every event as a JSON line on `out`; human text only on `err`. With several slots every event
// names its device; board after board names its board.
class JsonSink final : public RunSink {
 public:
  JsonSink(std::FILE* out, std::FILE* err, const RunPlan& plan);
  void Begin() override;
  link::UploadObserver& Board(std::size_t slot, int board, bool first) override;
  int Ended(std::size_t slot, const BoardEnd& end) override;
  void Stopped(const link::Outcome& outcome, const Hint& hint,
               const std::filesystem::path& log) override;
  void Next(const BoardTally& tally) override;
  void DeviceLost(const std::string& text) override;
  void RecordFailed(int board, const std::string& failure) override;
  void Pulsed(std::size_t slot, const RunPulse& pulse) override;
  void Finish(const BoardTally& tally) override;

 private:
  std::string DeviceNamed(std::size_t slot) const;

  JsonEventWriter events_;
  const RunPlan& plan_;
  std::vector<std::unique_ptr<JsonEventHost>> hosts_;
  std::unique_ptr<StillWaitingNote> noted_;
};

}  // namespace picupload::cli
