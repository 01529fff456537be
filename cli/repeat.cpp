#include "cli/repeat.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "cli/console_text.h"
#include "cli/json_events.h"
#include "cli/listing.h"
#include "common/error.h"
#include "image/file_access.h"
#include "link/bootloader_probe.h"
#include "link/upload_log.h"

namespace picupload::cli {

std::string TallyText(const BoardTally& tally) {
  return "Boards: " + std::to_string(tally.passed) + " passed, " + std::to_string(tally.failed) +
         " failed";
}

namespace {

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

}  // namespace

std::string StillWaitingText(bool afterAnotherBoard) {
  std::string text = "no bootloader has answered " + std::to_string(kStillWaitingPolls) +
                     " polls; reset the board or switch it off and on, and check its cable and "
                     "power";
  // The leave wait takes a board that answers within it for the one being removed; that board's
  // bootloader then takes the polls for frame data and answers no more until it is reset.
  if (afterAnotherBoard)
    text +=
        ". A board connected within a second of removing the last one is taken for it, and "
        "answers only once it is reset";
  return text;
}

void StillWaitingNote::Attempt(int attempt, int limit) {
  shown_.Attempt(attempt, limit);
  // Told after the next poll's read: the kStillWaitingPolls-th poll itself may have been the
  // one answered.
  if (attempt == kStillWaitingPolls + 1) shown_.Note(StillWaitingText(afterAnotherBoard_));
}

BoardRecord::BoardRecord(const std::filesystem::path& logPath, const std::filesystem::path& hexPath)
    : path_(BoardsRecordPath(logPath)), hexPath_(hexPath) {
  // A log that is a device or a folder is refused at the first board, before anything is sent;
  // no record is made beside it (not in /dev).
  std::error_code statusError;
  const auto logStatus = std::filesystem::status(logPath, statusError);
  keep_ = !std::filesystem::exists(logStatus) || std::filesystem::is_regular_file(logStatus) ||
          link::IsNullDevice(logPath);
  if (!keep_) return;
  // A record that cannot be kept is known before the first board, not after it.
  AppendBoardLogLine(path_, "", hexPath_);
  std::error_code sameError;
  if (!link::IsNullDevice(path_) && std::filesystem::equivalent(path_, logPath, sameError))
    throw Error("Unable to write the boards' record " + PathText(path_) +
                ": it is the upload log, which every board rewrites");
  if (!link::IsNullDevice(path_)) recorded_ = LastRecordedBoard(path_);
}

std::string BoardRecord::Add(const link::Outcome& outcome) {
  ++recorded_;
  if (!keep_) return "";
  try {
    AppendBoardLogLine(
        path_, BoardLogLine(recorded_, LocalTimeNow(), outcome.result, outcome.message), hexPath_);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace picupload::cli
