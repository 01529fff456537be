#pragma once
// picupload-cli with several boards: the same image to every board at once, one worker each,
// and a table of outcomes at the end.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/board_run.h"
#include "cli/json_events.h"
#include "cli/run_engine.h"
#include "image/code_table.h"
#include "link/programming_worker.h"

namespace picupload::cli {

// The log of one board among several: `log` with the device's own name added to its name
// (test.log and /dev/ttyUSB0 give test-ttyUSB0.log), in the same folder. A name already in
// `taken` gets a number too, so that two boards never write one log; the result is added.
std::filesystem::path UploadLogPathForDevice(const std::filesystem::path& log,
                                             const std::string& device,
                                             std::vector<std::filesystem::path>& taken);

// One row of the table of outcomes.
struct BoardRow {
  std::string device;
  std::string message;  // the outcome box's text
  double seconds = 0;
  std::filesystem::path log;
};

// "device  outcome  time  log", a header and one row per board; control characters escaped.
std::string SummaryTable(std::span<const BoardRow> boards);

enum class BoardDisplay { kTerminal, kPlain, kQuiet };

class BoardLines;

// Several boards at once on `err`: one line per board (redrawn in place on a terminal), and once
// every board has ended the table of outcomes on `out`, the failures' details and hints on `err`.
class BoardLinesSink final : public RunSink {
 public:
  BoardLinesSink(std::FILE* out, std::FILE* err, BoardDisplay display, const RunPlan& plan,
                 std::size_t totalFrames);
  ~BoardLinesSink() override;
  void Begin() override;
  link::UploadObserver& Board(std::size_t slot, int board, bool first) override;
  int Ended(std::size_t slot, const BoardEnd& end) override;
  // Several boards are uploaded once: boards are not counted.
  void Stopped(const link::Outcome&, const Hint&, const std::filesystem::path&) override {}
  void DeviceLost(const std::string&) override {}
  void RecordFailed(int, const std::string&) override {}
  void Pulsed(std::size_t slot, const RunPulse& pulse) override;
  void Finish(const BoardTally& tally) override;

 private:
  struct Told {
    std::string detail;
    Hint hint;
  };
  std::FILE* out_;
  BoardDisplay display_;
  const RunPlan& plan_;
  std::size_t totalFrames_;
  std::unique_ptr<BoardLines> lines_;
  std::vector<std::unique_ptr<link::UploadObserver>> hosts_;
  std::vector<BoardRow> rows_;
  std::vector<Told> told_;
};

}  // namespace picupload::cli
