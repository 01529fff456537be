#include "cli/repeat.h"

#include <chrono>

#include "cli/console_text.h"
#include "cli/json_events.h"
#include "cli/listing.h"
#include "common/error.h"
#include "image/file_access.h"
#include "link/upload_log.h"

namespace picupload::cli {

template <typename Operation>
auto KeptPort::Guarded(Operation&& operation) {
  try {
    return operation();
  } catch (const link::PortError&) {
    failed_ = true;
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

std::string BoardLogLine(int sequence, const std::tm& localTime, link::Result result,
                         const std::string& outcome) {
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &localTime);
  const char* resultText = result == link::Result::kSucceeded ? "passed"
                           : result == link::Result::kFailed  ? "failed"
                                                              : "canceled";
  return std::to_string(sequence) + "\t" + when + "\t" + resultText + "\t" + outcome + "\n";
}

std::filesystem::path BoardsRecordPath(const std::filesystem::path& uploadLog) {
  // No log asked for no record, and no file made in the device folder.
  if (link::IsNullDevice(uploadLog)) return uploadLog;
  return uploadLog.parent_path() / "picupload-boards.log";
}

void AppendBoardLogLine(const std::filesystem::path& boardLog, const std::string& line,
                        const std::filesystem::path& hexFile) {
  try {
    link::AppendToRecord(boardLog, line, hexFile);
  } catch (const IoError& e) {
    const auto* refused = dynamic_cast<const link::LogRefused*>(&e);
    throw Error("Unable to write the boards' record " + PathText(boardLog) + ": " +
                    (refused ? refused->Why() : std::string(e.what())),
                e.Code());
  }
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
  bool canceled = false;
  BoardTally tally;
  const auto tallyEvent = [&](std::string_view name) {
    return JsonEvent(name).Number("passed", tally.passed).Number("failed", tally.failed);
  };
  const link::PortOpener opener = [&](int number, bool bluetooth) {
    if (!port) port = run.openPort(number, bluetooth);
    return std::unique_ptr<link::SerialPort>(std::make_unique<KeptPort>(*port, portFailed));
  };
  for (int sequence = 1; run.boardCount == 0 || sequence <= run.boardCount; ++sequence) {
    JsonEventHost* json = nullptr;
    std::unique_ptr<link::UploadObserver> shown;
    if (run.json) {
      auto eventHost = std::make_unique<JsonEventHost>(events, "", sequence);
      json = eventHost.get();
      shown = std::move(eventHost);
    } else {
      shown = std::make_unique<ConsoleHost>(err, run.style, totalFrames);
    }
    const link::Outcome outcome = RunBoard({upload, opener, run.logPath, run.hexPath}, table,
                                           *shown, clock, start, cancelRequested);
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
                           BoardLogLine(sequence, LocalTimeNow(), outcome.result, outcome.message),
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
    if (run.boardCount != 0 && sequence == run.boardCount) break;
    if (run.json) {
      events.Write(tallyEvent("next"));
    } else {
      std::fprintf(err, "%s. Connect the next board.\n", TallyText(tally).c_str());
      std::fflush(err);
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
  return (!port || portFailed || tally.failed > 0) ? link::Result::kFailed
                                                   : link::Result::kSucceeded;
}

}  // namespace picupload::cli
