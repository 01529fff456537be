#include "cli/run_engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "cli/telling.h"
#include "common/escape.h"
#include "link/bootloader_probe.h"

namespace picupload::cli {

void RunSink::Say(const std::string& text) {
  std::fprintf(err_, "picupload-cli: %s\n", EscapeControls(text).c_str());
  std::fflush(err_);
}

void RunSink::Warn(const std::string& text) {
  Say("warning: " + text);
}

namespace {

class Engine {
 public:
  Engine(const RunPlan& plan, const image::CodeTable& table, RunSink& sink, const RunSeams& seams)
      : plan_(plan), table_(table), sink_(sink), seams_(seams) {
    for (const BoardSlot& slot : plan.slots)
      ports_.push_back(std::make_unique<SlotPort>(seams.ports, slot.port.device, seams.clock));
    upload_ = plan.upload;
    // A bench waits for the next board as long as it takes.
    if (plan.boardAfterBoard) upload_.detectionAttemptLimit = 0;
  }

  // The one loop: every slot's board, then (board after board) the next, until the plan ends.
  int Run() {
    if (plan_.boardAfterBoard)
      record_ = std::make_unique<BoardRecord>(plan_.logPath, plan_.hexPath);
    sink_.Begin();
    for (int board = 1; plan_.boardAfterBoard || board == 1; ++board) {
      if (plan_.boardAfterBoard && !ReadyForBoard(board)) break;
      if (!UploadOnEverySlot(board == 1)) break;
      if (plan_.boardCount != 0 && board >= plan_.boardCount) break;
    }
    for (auto& port : ports_)
      if (const std::string failure = port->Close(); !failure.empty()) sink_.Warn(failure);
    if (recordFailure_.empty())
      sink_.Finish(tally_);
    else
      sink_.RecordFailed(record_->NextBoard() - 1, recordFailure_);
    return ExitStatus();
  }

 private:
  // Board after board: before each board a cancel ends the run, and after the first, the last
  // board must have left.
  bool ReadyForBoard(int board) {
    if (seams_.canceled()) {
      canceled_ = true;
      return false;
    }
    if (board == 1) return true;
    sink_.Leaving();
    try {
      if (link::WaitForBoardToLeave(*ports_[0]->Kept(), seams_.clock, seams_.canceled,
                                    link::TimeoutsFor(upload_.bluetooth)) ==
          link::Leaving::kCanceled) {
        canceled_ = true;
        return false;
      }
    } catch (const link::PortError& e) {
      DeviceLost({e.what(), e.Code()});
      return false;
    }
    sink_.Next(tally_);
    return true;
  }

  // One board on every slot at once, each told as it ends; false when the run is to stop.
  bool UploadOnEverySlot(bool first) {
    std::vector<std::unique_ptr<BoardSession>> sessions;
    const int board = record_ ? record_->NextBoard() : 0;
    for (std::size_t slot = 0; slot < plan_.slots.size(); ++slot) {
      link::UploadObserver& shown = sink_.Board(slot, board, first);
      ports_[slot]->NotesTo(&shown);
      sessions.push_back(std::make_unique<BoardSession>(
          BoardUpload{upload_, ports_[slot]->Opener(), plan_.slots[slot].log, plan_.hexPath},
          table_, shown, seams_.clock));
    }
    const auto begin = seams_.clock.Now();
    for (auto& session : sessions) session->Start(seams_.start);
    std::vector<bool> ended(sessions.size(), false);
    bool goOn = true;
    for (std::size_t running = sessions.size(); running > 0;) {
      if (seams_.canceled())
        for (auto& session : sessions) session->RequestCancel();
      for (std::size_t slot = 0; slot < sessions.size(); ++slot) {
        // The first slot still running is waited for a moment; a cancel is seen between waits.
        const auto wait = std::chrono::milliseconds(slot == FirstRunning(ended) ? 20 : 0);
        if (ended[slot] || !sessions[slot]->WaitForEnd(wait)) continue;
        ended[slot] = true;
        --running;
        const double seconds = std::chrono::duration<double>(seams_.clock.Now() - begin).count();
        goOn = Told(slot, sessions[slot]->Ended(), seconds) && goOn;
      }
    }
    return goOn;
  }

  static std::size_t FirstRunning(const std::vector<bool>& ended) {
    for (std::size_t slot = 0; slot < ended.size(); ++slot)
      if (!ended[slot]) return slot;
    return ended.size();
  }

  bool Told(std::size_t slot, const link::Outcome& outcome, double seconds) {
    if (plan_.boardAfterBoard) return ToldBoardAfterBoard(slot, outcome);
    BoardEnd end{.told = outcome,
                 .hint = HintFor(slot, outcome),
                 .exitStatus = ExitStatusOf(outcome.result),
                 .log = plan_.slots[slot].log,
                 .seconds = seconds};
    if (outcome.NeverAnswered()) {
      NeverAnsweredTelling telling =
          TellNeverAnswered(outcome, ports_[slot]->Device(), PresentPorts());
      end.told = std::move(telling.told);
      end.hint = std::move(telling.hint);
    }
    if (outcome.Succeeded()) end.afterSuccess = AfterSuccess(slot);
    statuses_.push_back(sink_.Ended(slot, end));
    return true;
  }

  // What follows slot `slot`'s success, once the sink has told it: the pulse that starts the new
  // program, on the monitor's port or else on the one the upload kept open, then the monitor.
  std::function<int(JsonEventHost*)> AfterSuccess(std::size_t slot) {
    const bool pulses = plan_.runAfterSuccess.Pulses();
    if (!pulses && !plan_.afterSuccess) return {};
    return [this, slot, pulses](JsonEventHost* events) {
      const PulseToStart pulse = [this, slot, pulses](link::SerialPort& port) {
        if (!pulses) return false;
        const RunPulse pulsed = PulseToRun(port, plan_.runAfterSuccess, seams_.clock);
        sink_.Pulsed(slot, pulsed);
        return pulsed.Pulsed();
      };
      if (plan_.afterSuccess) return plan_.afterSuccess(events, pulse, ports_[slot]->Kept());
      if (link::SerialPort* kept = ports_[slot]->Kept()) pulse(*kept);
      return ExitStatusOf(link::Result::kSucceeded);
    };
  }

  // Only a board that answered is counted; what ends the run is told once.
  bool ToldBoardAfterBoard(std::size_t slot, const link::Outcome& outcome) {
    SlotPort& port = *ports_[slot];
    if (port.Kept() == nullptr) {
      // The port never opened: no board was reached.
      neverOpened_ = true;
      sink_.Ended(slot, {.told = outcome,
                         .hint = HintFor(slot, outcome),
                         .exitStatus = ExitStatusOf(link::Result::kFailed),
                         .log = plan_.slots[slot].log});
      return false;
    }
    // A cancel while nothing answered ends the wait for a board that never came.
    if (outcome.Canceled() && !outcome.detected) {
      canceled_ = true;
      return false;
    }
    // Without an answer there was no board: the device went away while polling, or the upload
    // log could not be made before the first poll. Neither is counted or recorded, and neither
    // is tried again at once, which would only repeat the failure as fast as it comes.
    if (!outcome.detected) {
      if (port.Failed()) {
        DeviceLost(port.Failure());
      } else {
        stopped_ = true;
        sink_.Stopped(outcome, HintFor(slot, outcome), plan_.slots[slot].log);
      }
      return false;
    }
    if (outcome.result == link::Result::kSucceeded) ++tally_.passed;
    if (outcome.result == link::Result::kFailed) ++tally_.failed;
    sink_.Ended(slot, {.told = outcome,
                       .hint = HintFor(slot, outcome),
                       .exitStatus = ExitStatusOf(outcome.result),
                       .log = plan_.slots[slot].log});
    // Boards counted on past a record that misses them end in a tally it does not bear out.
    recordFailure_ = record_->Add(outcome);
    if (!recordFailure_.empty()) return false;
    if (outcome.Canceled()) {
      canceled_ = true;
      return false;
    }
    if (port.Failed()) {
      sink_.Say("the port failed; no further board can be reached");
      return false;
    }
    return true;
  }

  // The port doctor's hint for a port that did not open, else what to do about the log.
  Hint HintFor(std::size_t slot, const link::Outcome& outcome) {
    Hint hint = ports_[slot]->OpenFailureHint();
    return hint.empty() ? LogHint(outcome, plan_.slots[slot].log) : hint;
  }

  // The device is gone: said, and no board is recorded for it.
  void DeviceLost(const link::PortFailure& why) {
    const link::PortKind kind =
        ports_[0]->Kept() != nullptr ? ports_[0]->Kept()->Kind() : link::PortKind::kLocalDevice;
    std::string advice = link::LostPortAdvice(kind, why.code);
    advice[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(advice[0])));
    sink_.DeviceLost("The device disappeared or failed while waiting for a board (" + why.text +
                     "); no board was counted for it. " + advice + ", and start again.");
    ports_[0]->MarkFailed(why);
  }

  std::vector<link::PortInfo> PresentPorts() {
    try {
      return seams_.listPorts ? seams_.listPorts() : std::vector<link::PortInfo>{};
    } catch (const std::exception&) {
      // Without the list the other ports go unnamed; the rest of the diagnosis holds.
      return {};
    }
  }

  int ExitStatus() const {
    if (!plan_.boardAfterBoard) {
      // One board: its own status, which the monitor may have set. Several: the worst, as 130
      // (a cancel) is above 1 (a failure), above 0.
      int worst = ExitStatusOf(link::Result::kSucceeded);
      for (const int status : statuses_) worst = std::max(worst, status);
      return worst;
    }
    if (canceled_) return ExitStatusOf(link::Result::kCanceled);
    const bool failed = neverOpened_ || stopped_ || ports_[0]->Failed() || tally_.failed > 0 ||
                        !recordFailure_.empty();
    return ExitStatusOf(failed ? link::Result::kFailed : link::Result::kSucceeded);
  }

  const RunPlan& plan_;
  const image::CodeTable& table_;
  RunSink& sink_;
  const RunSeams& seams_;
  link::UploadOptions upload_;
  std::vector<std::unique_ptr<SlotPort>> ports_;
  std::unique_ptr<BoardRecord> record_;
  std::string recordFailure_;  // the record could not be written: the run stopped there
  std::vector<int> statuses_;
  BoardTally tally_;
  bool canceled_ = false;
  bool stopped_ = false;      // something before any board failed: no board could be reached
  bool neverOpened_ = false;  // board after board: the port did not open
};

}  // namespace

int RunPlanned(const RunPlan& plan, const image::CodeTable& table, RunSink& sink,
               const RunSeams& seams) {
  return Engine(plan, table, sink, seams).Run();
}

}  // namespace picupload::cli
