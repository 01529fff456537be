/*
 * Turns the run loop's calls into what the user sees. TerminalSink writes one board's attempts and
 * notes to standard error, and its success line or final tally to standard output; JsonSink writes
 * each step as a JSON line. Each Board call builds a fresh observer (a ConsoleHost, or a
 * JsonEventHost for that slot), wrapped in a StillWaitingNote when boards follow one another.
 * Ended, Pulsed and Stopped then write through what Board built, so Board must have been called
 * for the slot first.
 */
#include "cli/run_sinks.h"

#include "cli/console_text.h"

namespace picupload::cli {

TerminalSink::TerminalSink(std::FILE* out, std::FILE* err, ConsoleHost::Style style,
                           std::size_t totalFrames, const PolledPort& port, bool boardAfterBoard)
    : RunSink(err),
      out_(out),
      style_(style),
      totalFrames_(totalFrames),
      port_(port),
      boardAfterBoard_(boardAfterBoard) {}

link::UploadObserver& TerminalSink::Board(std::size_t, int, bool first) {
  // A new console for each board, so one board's attempts and progress do not carry into the next.
  console_ = std::make_unique<ConsoleHost>(err_, style_, totalFrames_);
  // Later boards follow "Connect the next board.", which says the same.
  if (first)
    console_->SetDetectionGuide("picupload-cli: " + port_.guide,
                                "picupload-cli: " + port_.guideByHand);
  // Once, the console observes directly; board after board, a StillWaitingNote wraps it and is
  // told whether this is a later board.
  if (!boardAfterBoard_) return *console_;
  noted_ = std::make_unique<StillWaitingNote>(*console_, !first);
  return *noted_;
}

int TerminalSink::Ended(std::size_t, const BoardEnd& end) {
  const link::Outcome& outcome = end.told;
  // A failure prints the failure text with the person's hint and returns the board's status;
  // afterSuccess is never run here.
  if (!outcome.Succeeded()) {
    std::fputs(FailureText(outcome.message, outcome.detail, end.hint.forPerson).c_str(), err_);
    return end.exitStatus;
  }
  // Only the success message goes to standard output, flushed before anything afterSuccess (the
  // monitor) prints there.
  std::fprintf(out_, "%s\n", outcome.message.c_str());
  std::fflush(out_);
  // What was written, for a person: the success text alone stays on standard output.
  if (style_ != ConsoleHost::Style::kQuiet) {
    std::fprintf(
        err_, "%s\n",
        link::UploadSummary(outcome.wordsAcknowledged, outcome.framesAcknowledged, outcome.took)
            .c_str());
    std::fflush(err_);
  }
  // A success can still carry a note, such as a port that failed to close afterwards.
  if (!boardAfterBoard_ && !outcome.detail.empty())
    std::fprintf(err_, "%s\n", EscapeControls(outcome.detail).c_str());
  // The terminal has no JSON events to give; the status afterSuccess returns replaces the board's
  // own.
  return end.afterSuccess ? end.afterSuccess(nullptr) : end.exitStatus;
}

void TerminalSink::Stopped(const link::Outcome& outcome, const Hint& hint,
                           const std::filesystem::path&) {
  // The hint, when there is one, comes before the stop sentence in the advice part of the failure
  // text.
  std::string said = "No board was counted; the run stops here.";
  if (!hint.empty()) said = hint.forPerson + "\n" + said;
  std::fputs(FailureText(outcome.message, outcome.detail, said).c_str(), err_);
}

void TerminalSink::Leaving() {
  std::fprintf(err_, "Remove the board.\n");
  std::fflush(err_);
}

void TerminalSink::Next(const BoardTally& tally) {
  // The tally and the prompt share a line; this prompt is why Board gives the detection guide on
  // the first board only.
  std::fprintf(err_, "%s. Connect the next board.\n", TallyText(tally).c_str());
  std::fflush(err_);
}

void TerminalSink::DeviceLost(const std::string& text) {
  Say(text);
}

void TerminalSink::RecordFailed(int board, const std::string& failure) {
  // The escaped failure on one line, the advice for board `board` indented on the next.
  std::fprintf(err_, "picupload-cli: %s\n  %s\n", EscapeControls(failure).c_str(),
               RecordFailureAdvice(board).c_str());
  std::fflush(err_);
}

void TerminalSink::Pulsed(std::size_t, const RunPulse& pulse) {
  // As every note of the upload: --quiet prints the outcome alone.
  if (style_ == ConsoleHost::Style::kQuiet) return;
  // A pulse that took is said; one that failed is a warning.
  if (pulse.Pulsed())
    Say(pulse.Text());
  else
    Warn(pulse.Text());
}

void TerminalSink::Finish(const BoardTally& tally) {
  // One board once prints no tally; board after board puts the final tally on standard output,
  // after every success line.
  if (!boardAfterBoard_) return;
  std::fprintf(out_, "%s\n", TallyText(tally).c_str());
  std::fflush(out_);
}

JsonSink::JsonSink(std::FILE* out, std::FILE* err, const RunPlan& plan)
    : RunSink(err), events_(out), plan_(plan), hosts_(plan.slots.size()) {}

std::string JsonSink::DeviceNamed(std::size_t slot) const {
  // With one slot the name is empty, so a single board's events name no device; with several, each
  // slot's device is named.
  return plan_.slots.size() > 1 ? plan_.slots[slot].port.device : "";
}

void JsonSink::Begin() {
  // Once for a whole run board after board, once per board with several.
  for (std::size_t slot = 0; slot < plan_.slots.size(); ++slot)
    JsonEventHost(events_, DeviceNamed(slot)).WritePort(plan_.slots[slot].port);
}

link::UploadObserver& JsonSink::Board(std::size_t slot, int board, bool first) {
  // Replaces the slot's host; its board number tags everything Ended and Pulsed write for this
  // board.
  hosts_[slot] = std::make_unique<JsonEventHost>(events_, DeviceNamed(slot), board);
  if (!plan_.boardAfterBoard) return *hosts_[slot];
  noted_ = std::make_unique<StillWaitingNote>(*hosts_[slot], !first);
  return *noted_;
}

int JsonSink::Ended(std::size_t slot, const BoardEnd& end) {
  // afterSuccess runs before WriteEnd, so the monitor's events come before the end event, and the
  // end carries the monitor's status.
  const int status = end.afterSuccess ? end.afterSuccess(hosts_[slot].get()) : end.exitStatus;
  hosts_[slot]->WriteEnd(end.told, end.hint.plain, status, end.log);
  return status;
}

void JsonSink::Stopped(const link::Outcome& outcome, const Hint& hint,
                       const std::filesystem::path& log) {
  // Written on slot 0's host with the failed result's exit status; board after board only runs
  // that slot.
  hosts_[0]->WriteEnd(outcome, hint.plain, ExitStatusOf(link::Result::kFailed), log);
}

void JsonSink::Next(const BoardTally& tally) {
  // Same counts as the final tally event, told between boards.
  events_.Write(JsonEvent("next").Number("passed", tally.passed).Number("failed", tally.failed));
}

void JsonSink::DeviceLost(const std::string& text) {
  events_.Write(JsonEvent("device-lost").Text("detail", text));
}

void JsonSink::RecordFailed(int board, const std::string& failure) {
  events_.Write(JsonEvent("record-failed")
                    .Number("board", board)
                    .Text("detail", failure)
                    .Text("hint", RecordFailureAdvice(board)));
}

void JsonSink::Pulsed(std::size_t slot, const RunPulse& pulse) {
  // The run event gives the line's name, its inversion, whether the pulse took, and the text a
  // person would read.
  hosts_[slot]->Write(hosts_[slot]
                          ->Event("run")
                          .Text("line", ResetLineName(pulse.strategy.line))
                          .Flag("inverted", pulse.strategy.inverted)
                          .Flag("pulsed", pulse.Pulsed())
                          .Text("text", pulse.Text()));
}

void JsonSink::Finish(const BoardTally& tally) {
  if (!plan_.boardAfterBoard) return;
  events_.Write(JsonEvent("tally").Number("passed", tally.passed).Number("failed", tally.failed));
}

}  // namespace picupload::cli
