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

template <typename Operation>
auto KeptPort::Guarded(Operation&& operation) {
  try {
    return operation();
  } catch (const link::PortError& e) {
    failed_ = true;
    if (failure_ != nullptr) *failure_ = e.what();
    throw;
  }
}

void KeptPort::SetLine(link::ResetLine line, bool asserted) {
  // A port without modem lines refuses every time; that is not a line that has gone.
  port_.SetLine(line, asserted);
}
void KeptPort::Flush() {
  Guarded([&] { port_.Flush(); });
}
std::size_t KeptPort::DiscardInput() {
  return Guarded([&] { return port_.DiscardInput(); });
}
void KeptPort::Write(std::span<const std::uint8_t> bytes) {
  Guarded([&] { port_.Write(bytes); });
}
std::size_t KeptPort::Read(std::span<std::uint8_t> buffer) {
  return Guarded([&] { return port_.Read(buffer); });
}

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

link::Result UploadBoardAfterBoard(const RepeatRun& run, const image::CodeTable& table,
                                   const WorkerStarter& start,
                                   const std::function<bool()>& cancelRequested, std::FILE* out,
                                   std::FILE* err) {
  const std::filesystem::path boardLog = BoardsRecordPath(run.logPath);
  // A log that is a device or a folder is refused at the first board, before anything is sent;
  // no record is made beside it (not in /dev).
  std::error_code statusError;
  const auto logStatus = std::filesystem::status(run.logPath, statusError);
  const bool keepRecord = !std::filesystem::exists(logStatus) ||
                          std::filesystem::is_regular_file(logStatus) ||
                          link::IsNullDevice(run.logPath);
  if (keepRecord) {
    // A record that cannot be kept is known before the first board, not after it.
    AppendBoardLogLine(boardLog, "", run.hexPath);
    std::error_code sameError;
    if (!link::IsNullDevice(boardLog) &&
        std::filesystem::equivalent(boardLog, run.logPath, sameError))
      throw Error("Unable to write the boards' record " + PathText(boardLog) +
                  ": it is the upload log, which every board rewrites");
  }

  link::UploadOptions upload = run.upload;
  upload.detectionAttemptLimit = 0;
  const std::size_t totalFrames =
      FrameCount(table, upload.protectBootloader, upload.mergedFrameWords);
  JsonEventWriter events(out);
  link::SystemClock clock;
  std::unique_ptr<link::SerialPort> port;
  bool portFailed = false;
  std::string portFailure;
  bool canceled = false;
  bool stopped = false;  // something before any board failed: no board could be reached
  BoardTally tally;
  // Each run's boards continue the record's numbering, so that two runs' lines stay apart.
  int recorded = keepRecord && !link::IsNullDevice(boardLog) ? LastRecordedBoard(boardLog) : 0;
  const auto tallyEvent = [&](std::string_view name) {
    return JsonEvent(name).Number("passed", tally.passed).Number("failed", tally.failed);
  };
  const link::PortOpener opener = [&](int number, bool bluetooth) {
    if (!port) port = run.openPort(number, bluetooth);
    return std::unique_ptr<link::SerialPort>(
        std::make_unique<KeptPort>(*port, portFailed, &portFailure));
  };
  // The device is gone: said in words and as an event, and no board is recorded for it.
  const auto deviceLost = [&](const std::string& why) {
    const std::string text = "The device disappeared or failed while waiting for a board (" + why +
                             "); no board was counted for it. Plug the adapter in again and "
                             "start again.";
    if (run.json) {
      events.Write(JsonEvent("device-lost").Text("detail", text));
    } else {
      std::fprintf(err, "picupload-cli: %s\n", EscapeControls(text).c_str());
      std::fflush(err);
    }
    portFailed = true;
  };
  if (run.json) JsonEventHost(events, "").WritePort(run.port);
  for (int sequence = 1; run.boardCount == 0 || sequence <= run.boardCount; ++sequence) {
    if (cancelRequested()) {
      canceled = true;
      break;
    }
    if (sequence > 1) {
      if (!run.json) {
        std::fprintf(err, "Remove the board.\n");
        std::fflush(err);
      }
      try {
        if (link::WaitForBoardToLeave(*port, clock, cancelRequested,
                                      link::TimeoutsFor(upload.bluetooth)) ==
            link::Leaving::kCanceled) {
          canceled = true;
          break;
        }
      } catch (const link::PortError& e) {
        deviceLost(e.what());
        break;
      }
      if (run.json) {
        events.Write(tallyEvent("next"));
      } else {
        std::fprintf(err, "%s. Connect the next board.\n", TallyText(tally).c_str());
        std::fflush(err);
      }
    }
    JsonEventHost* json = nullptr;
    std::unique_ptr<link::UploadObserver> shown;
    if (run.json) {
      auto eventHost = std::make_unique<JsonEventHost>(events, "", recorded + 1);
      json = eventHost.get();
      shown = std::move(eventHost);
    } else {
      auto console = std::make_unique<ConsoleHost>(err, run.style, totalFrames);
      // Later boards follow "Connect the next board.", which says the same.
      if (sequence == 1)
        console->SetDetectionGuide("picupload-cli: " + run.port.guide,
                                   "picupload-cli: " + run.port.guideByHand);
      shown = std::move(console);
    }
    StillWaitingNote noted(*shown, sequence > 1);
    const link::Outcome outcome = RunBoard({upload, opener, run.logPath, run.hexPath}, table, noted,
                                           clock, start, cancelRequested);
    if (!port) {
      // The port never opened: no board was reached.
      const std::string hint = run.portHint ? run.portHint() : "";
      if (json != nullptr) {
        json->WriteEnd(outcome, hint, ExitStatusOf(link::Result::kFailed), run.logPath);
      } else {
        std::fputs(FailureText(outcome.message, outcome.detail, hint).c_str(), err);
      }
      break;
    }
    // A cancel while nothing answered ends the wait for a board that never came, which is no
    // board's outcome.
    if (outcome.Canceled() && !outcome.detected) {
      canceled = true;
      break;
    }
    // Without an answer there was no board: the device went away while polling, or the upload
    // log could not be made before the first poll. Neither is counted or recorded, and neither
    // is tried again at once, which would only repeat the failure as fast as it comes.
    if (!outcome.detected) {
      if (portFailed) {
        deviceLost(portFailure);
      } else {
        stopped = true;
        if (json != nullptr) {
          json->WriteEnd(outcome, "", ExitStatusOf(link::Result::kFailed), run.logPath);
        } else {
          std::fputs(FailureText(outcome.message, outcome.detail,
                                 "No board was counted; the run stops here.")
                         .c_str(),
                     err);
        }
      }
      break;
    }
    ++recorded;
    if (outcome.result == link::Result::kSucceeded) ++tally.passed;
    if (outcome.result == link::Result::kFailed) ++tally.failed;
    if (json != nullptr) {
      json->WriteEnd(outcome, "", ExitStatusOf(outcome.result), run.logPath);
    } else if (outcome.Succeeded()) {
      std::fprintf(out, "%s\n", outcome.message.c_str());
      std::fflush(out);
    } else {
      std::fputs(FailureText(outcome.message, outcome.detail, "").c_str(), err);
    }
    try {
      if (keepRecord)
        AppendBoardLogLine(boardLog,
                           BoardLogLine(recorded, LocalTimeNow(), outcome.result, outcome.message),
                           run.hexPath);
    } catch (const Error& e) {
      std::fprintf(err, "picupload-cli: warning: %s\n", EscapeControls(e.what()).c_str());
    }
    if (outcome.Canceled()) {
      canceled = true;
      break;
    }
    if (portFailed) {
      std::fprintf(err, "picupload-cli: the port failed; no further board can be reached\n");
      break;
    }
  }
  if (port) {
    try {
      port->Close();
    } catch (const link::PortError& e) {
      std::fprintf(err, "picupload-cli: warning: %s\n", EscapeControls(e.what()).c_str());
    }
  }
  if (run.json) {
    events.Write(tallyEvent("tally"));
  } else {
    std::fprintf(out, "%s\n", TallyText(tally).c_str());
    std::fflush(out);
  }
  if (canceled) return link::Result::kCanceled;
  return (!port || stopped || portFailed || tally.failed > 0) ? link::Result::kFailed
                                                              : link::Result::kSucceeded;
}

}  // namespace picupload::cli
