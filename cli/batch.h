#pragma once
// picupload-cli with several boards: the same image to every board at once, one worker each,
// and a table of outcomes at the end.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "image/code_table.h"
#include "link/programming_worker.h"

namespace picupload::cli {

// The log of one board among several: `log` with the device's own name added to its name
// (test.log and /dev/ttyUSB0 give test-ttyUSB0.log), in the same folder. A name already in
// `taken` gets a number too, so that two boards never write one log; the result is added.
std::filesystem::path BoardLogPath(const std::filesystem::path& log, const std::string& device,
                                   std::vector<std::filesystem::path>& taken);

// The status of several uploads: 130 if any was canceled, else 1 if any failed, else 0.
int WorstExitStatus(std::span<const int> statuses);

struct BoardOutcome {
  std::string device;
  std::string outcome;  // the outcome box's text
  int exitStatus = 0;
  double seconds = 0;
  std::filesystem::path log;
};

// "device  outcome  time  log", a header and one row per board; control characters escaped.
std::string SummaryTable(std::span<const BoardOutcome> boards);

enum class BoardDisplay { kTerminal, kPlain, kQuiet, kJson };

struct BoardsRun {
  std::vector<std::string> devices;
  std::filesystem::path logPath;  // each board's log is named after it
  std::filesystem::path hexPath;  // no log may be it
  link::UploadOptions upload;     // for every board; the port number is not used
  BoardDisplay display = BoardDisplay::kPlain;
};

// Starts one worker; the front end decides which signals its thread may take.
using WorkerStarter = std::function<void(link::ProgrammingWorker&)>;

// Uploads the table to every board at once and returns the worst exit status. Progress goes to
// `err` (one line per board, redrawn in place on a terminal), the table of outcomes to `out`;
// with BoardDisplay::kJson, `out` gets each board's events instead and `err` nothing. One
// failing board never stops the others; `cancelRequested` true cancels them all.
int UploadToBoards(const BoardsRun& run, const image::CodeTable& table, const WorkerStarter& start,
                   const std::function<bool()>& cancelRequested, std::FILE* out, std::FILE* err);

}  // namespace picupload::cli
