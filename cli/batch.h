#pragma once
// picupload-cli with several boards: the same image to every board at once, one worker each,
// and a table of outcomes at the end.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cli/board_run.h"
#include "cli/json_events.h"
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

enum class BoardDisplay { kTerminal, kPlain, kQuiet, kJson };

struct BoardsRun {
  std::vector<PolledPort> ports;  // one per board, each told before its first poll
  std::filesystem::path logPath;  // each board's log is named after it
  std::filesystem::path hexPath;  // no log may be it
  link::UploadOptions upload;     // for every board; the port number is not used
  BoardDisplay display = BoardDisplay::kPlain;
};

// Uploads the table to every board at once and returns the worst result. Progress goes to
// `err` (one line per board, redrawn in place on a terminal), the table of outcomes to `out`;
// with BoardDisplay::kJson, `out` gets each board's events instead and `err` nothing. One
// failing board never stops the others; `cancelRequested` true cancels them all.
link::Result UploadToBoards(const BoardsRun& run, const image::CodeTable& table,
                            const WorkerStarter& start,
                            const std::function<bool()>& cancelRequested, std::FILE* out,
                            std::FILE* err);

}  // namespace picupload::cli
