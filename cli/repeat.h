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
#include "link/kept_port.h"
#include "link/programming_worker.h"
#include "link/serial_port.h"

namespace picupload::cli {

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

// The boards' record of a board-after-board run, beside the upload log: one line per board
// counted, numbered on from the record's last line so that two runs' boards stay apart.
class BoardRecord {
 public:
  // Throws Error, before any board, when the record cannot be kept.
  BoardRecord(const std::filesystem::path& logPath, const std::filesystem::path& hexPath);
  // The number the next board counted gets.
  int NextBoard() const { return recorded_ + 1; }
  // Counts the board and adds its line; a record that cannot be written is a warning, returned.
  std::string Add(const link::Outcome& outcome);

 private:
  std::filesystem::path path_;
  std::filesystem::path hexPath_;
  bool keep_ = false;
  int recorded_ = 0;
};

}  // namespace picupload::cli
