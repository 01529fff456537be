#pragma once
// picupload-cli --repeat: board after board on one port that stays open, for a bench where a
// technician swaps boards and wants a running tally and a record of every board.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cli/board_run.h"
#include "cli/boards_record.h"
#include "cli/console_host.h"
#include "cli/console_text.h"
#include "cli/json_events.h"
#include "image/code_table.h"
#include "link/programming_worker.h"
#include "link/serial_port.h"

namespace picupload::cli {

// Passes every operation to a port that outlives it; closing it leaves that port open for the
// next board. An operation that fails sets `failed`, and `failure` to what the port said: the
// line is then gone for every board.
class KeptPort final : public link::SerialPort {
 public:
  KeptPort(link::SerialPort& port, bool& failed, std::string* failure = nullptr)
      : port_(port), failed_(failed), failure_(failure) {}
  void SetLine(link::ResetLine line, bool asserted) override;
  void Flush() override;
  std::size_t DiscardInput() override;
  void Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  void Close() override {}

 private:
  template <typename Operation>
  auto Guarded(Operation&& operation);
  link::SerialPort& port_;
  bool& failed_;
  std::string* failure_;
};

struct BoardTally {
  int passed = 0;
  int failed = 0;
};

// "Boards: 2 passed, 1 failed"
std::string TallyText(const BoardTally& tally);

// Board after board polls without a limit, so a board that never answers would be waited for in
// silence. After this many polls without an answer a note says what usually causes it.
inline constexpr int kStillWaitingPolls = 100;

// The note: `afterAnotherBoard` when a board was done before this one.
std::string StillWaitingText(bool afterAnotherBoard);

// Passes the worker's calls to `shown`, and adds StillWaitingText as a note once
// kStillWaitingPolls polls went unanswered.
class StillWaitingNote final : public PassingObserver {
 public:
  StillWaitingNote(link::UploadObserver& shown, bool afterAnotherBoard)
      : PassingObserver(shown), afterAnotherBoard_(afterAnotherBoard) {}
  void Attempt(int attempt, int limit) override;

 private:
  bool afterAnotherBoard_;
};

struct RepeatRun {
  link::UploadOptions upload;  // every board's; the attempt limit is lifted
  // Opens the port; called once, before the first board, and kept open until the run ends.
  link::PortOpener openPort;
  PolledPort port;  // told once, before the first board
  // The hint for a port that did not open; empty when there is none.
  std::function<Hint()> portHint;
  std::filesystem::path logPath;  // each board's upload log, rewritten per board
  std::filesystem::path hexPath;
  ConsoleHost::Style style = ConsoleHost::Style::kPlain;
  // Every board's events, the tally between boards ("next") and the final one ("tally") as JSON
  // lines on `out`, each naming its board; human text only on `err`.
  bool json = false;
  int boardCount = 0;  // boards before the run ends; 0: until a cancel
};

// Uploads the table to board after board: after each one "Remove the board.", then once it has
// left the tally and "Connect the next board." go to `err`, the outcome of each to `out` (a
// success) or `err` (a failure), and a line to the boards' record. Ends after `boardCount` boards,
// on a cancel, or when the port fails; the final tally goes to `out`. Returns canceled when
// canceled, else failed when a board failed or the port did, else succeeded.
link::Result UploadBoardAfterBoard(const RepeatRun& run, const image::CodeTable& table,
                                   const WorkerStarter& start,
                                   const std::function<bool()>& cancelRequested, std::FILE* out,
                                   std::FILE* err);

}  // namespace picupload::cli
