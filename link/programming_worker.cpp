#include "link/programming_worker.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/error.h"
#include "image/file_access.h"
#include "image/hex_text.h"
#include "link/bootloader_probe.h"
#include "link/tcp_connection.h"
#include "link/upload_frames.h"
#include "link/upload_log.h"

namespace picupload::link {

std::string OutcomeMessage(Result result, const std::string& failure) {
  switch (result) {
    case Result::kSucceeded:
      return kSuccessText;
    case Result::kCanceled:
      return kCanceledText;
    case Result::kFailed:
      break;
  }
  return failure;
}

std::string_view ReasonName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNone:
      return "";
    case FailureKind::kCanceled:
      return "canceled";
    case FailureKind::kRejectedFile:
      return "rejected-file";
    case FailureKind::kNothingToSend:
      return "nothing-to-send";
    case FailureKind::kLogRefused:
      return "log-refused";
    case FailureKind::kLogIo:
      return "log-io";
    case FailureKind::kPortNotOpened:
      return "port-not-opened";
    case FailureKind::kNoAnswer:
      return "no-answer";
    case FailureKind::kDeviceLost:
      return "device-lost";
    case FailureKind::kFrameRefused:
      return "frame-refused";
    case FailureKind::kFrameNotAnswered:
      return "frame-not-answered";
    case FailureKind::kAnswersOutOfStep:
      return "answers-out-of-step";
    case FailureKind::kUnexpected:
      break;
  }
  return "unexpected";
}

std::string UploadSummary(std::size_t words, std::size_t frames, std::chrono::milliseconds took) {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f",
                100.0 * static_cast<double>(words) / static_cast<double>(image::kBootloaderStart));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(took.count()) / 1000.0);
  return std::to_string(words) + (words == 1 ? " word (" : " words (") + share + " % of " +
         std::to_string(image::kBootloaderStart) + ") in " + std::to_string(frames) +
         (frames == 1 ? " frame, " : " frames, ") + seconds + " s";
}

std::string LostPortAdvice(PortKind kind, std::error_code why) {
  if (kind == PortKind::kLocalDevice) return "plug the adapter in again (or check its cable)";
  if (why == make_error_code(NetworkFailure::kServerClosed))
    return "check that the server still runs on its machine and that the board's adapter is "
           "plugged in there";
  return "check the network between this machine and the server, and that the server still "
         "runs";
}

std::string AttemptsText(int attempts, int limit) {
  if (limit == 0) return std::to_string(attempts);
  return std::to_string(attempts) + "/" + std::to_string(limit);
}

std::unique_ptr<ProgrammingWorker> ProgrammingWorker::Create(const UploadOptions& options,
                                                             CodeTable table,
                                                             WorkerEnvironment env) {
  return std::unique_ptr<ProgrammingWorker>(
      new ProgrammingWorker(options, std::move(table), std::move(env)));
}

ProgrammingWorker::ProgrammingWorker(const UploadOptions& options, CodeTable table,
                                     WorkerEnvironment env)
    : options_(options), table_(std::move(table)), env_(std::move(env)) {}

ProgrammingWorker::~ProgrammingWorker() {
  RequestCancel();
  WaitFor();
}

void ProgrammingWorker::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    Upload();
    env_.observer.Finished(outcome_);
  });
}

void ProgrammingWorker::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ProgrammingWorker::StopIfCancelRequested() const {
  if (CancelRequested()) throw UploadCanceled();
}

void ProgrammingWorker::PulseReset() {
  static_assert(kResetPulse == ResetStrategy::kPulse);
  const ResetStrategy strategy{options_.reset, options_.resetInverted};
  if (!strategy.Pulses() || resetUnavailable_) return;
  try {
    strategy.Pulse([&](ResetLine line, bool asserted) { port_->SetLine(line, asserted); },
                   [&](std::chrono::milliseconds pulse) { env_.clock.Sleep(pulse); });
  } catch (const PortError& e) {
    resetUnavailable_ = true;
    Note(std::string("No reset pulse: ") + e.what() +
         "; reset the board by hand while the attempts count");
    env_.observer.ResetUnavailable();
    return;
  }
  // What the chip's program or the reset itself put on the line is not an answer.
  port_->DiscardInput();
}

void ProgrammingWorker::Note(const std::string& text) {
  outcome_.notes.push_back(text);
  env_.observer.Note(text);
}

namespace {

// Where an upload failed, for the detail line under its outcome.
enum class Stage { kOpeningLog, kOpeningPort, kDetecting, kSending, kClosingLog };

std::string LogFailureDetail(Stage stage, bool partlyProgrammed,
                             const std::filesystem::path& logPath, const std::exception& failure) {
  const std::string log = "the upload log " + PathText(logPath);
  switch (stage) {
    case Stage::kOpeningLog: {
      const auto* refused = dynamic_cast<const LogRefused*>(&failure);
      return "while creating " + log + (refused ? ": " + refused->Why() : std::string()) +
             "; nothing was sent";
    }
    case Stage::kSending:
      // The first frame's line is written before the frame goes.
      return "while writing " + log +
             (partlyProgrammed ? ": the chip is partly programmed; upload again"
                               : "; nothing was written to the chip");
    case Stage::kClosingLog:
      return "while closing " + log +
             ": the chip acknowledged every frame, but the log is "
             "incomplete";
    default:
      return "";
  }
}

// A failure whose kind is known where it is thrown.
class UploadFailure : public Error {
 public:
  UploadFailure(FailureKind kind, const std::string& message, std::error_code code = {})
      : Error(message, code), kind_(kind) {}
  FailureKind Kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

// The device, not the chip, failed: no retry helps until it is back. A local device and a
// server on another machine come back in different ways, so each is told in its own words.
std::string DeviceLostDetail(const PortError& failure, bool partlyProgrammed, PortKind kind) {
  const char* lost = kind == PortKind::kNetwork ? "the connection to the port's server was lost"
                                                : "the device disappeared or failed";
  return std::string(lost) + " (" + failure.what() + "); " +
         (partlyProgrammed ? "the chip is partly programmed" : "nothing was written to the chip") +
         "; " + LostPortAdvice(kind, failure.Code()) + ", then upload again";
}

constexpr const char* kPartlyProgrammedDetail = "the chip is partly programmed; upload again";

// A refusal and a silence point to different causes, so the detail says which it was.
std::string RefusedFrameDetail(std::uint8_t answer) {
  const std::string shown = answer > 0x20 && answer < 0x7F
                                ? "\"" + std::string(1, static_cast<char>(answer)) + "\""
                                : "0x" + image::Hex2(answer);
  return "the chip answered " + shown +
         " instead of \"K\", refusing this frame (it arrived damaged, or asks for a write the "
         "bootloader will not make); " +
         kPartlyProgrammedDetail;
}

// A frame merged longer than any of the file's records that the chip refuses points to a
// bootloader built with a smaller receive buffer, not to a damaged frame: uploading again the
// same way fails the same way.
std::string RefusedMergedFrameDetail(std::uint8_t answer, std::size_t words) {
  const std::string shown = answer > 0x20 && answer < 0x7F
                                ? "\"" + std::string(1, static_cast<char>(answer)) + "\""
                                : "0x" + image::Hex2(answer);
  return "the chip answered " + shown + " instead of \"K\", refusing this frame of " +
         std::to_string(words) +
         " merged words, longer than any record of the file: the bootloader may take only "
         "smaller frames, or the frame asks for a write it will not make; the chip is partly "
         "programmed; upload again with a smaller frame size (--frame-words, FrameWords=) or "
         "none, which also tells the two apart";
}

std::size_t LongestRecordWords(const CodeTable& table) {
  std::size_t longest = 0;
  for (const image::ProgramWord& word : table)
    if (word.startsRecord) longest = std::max(longest, static_cast<std::size_t>(word.recordWords));
  return longest;
}

constexpr const char* kSilentFrameDetail =
    "the chip did not answer this frame; the chip is partly programmed; upload again";

std::string FrameErrorText(std::uint16_t address) {
  return "Code Frame error at 0x" + image::Hex4(address) + " !!";
}

// The chip answers each frame with exactly one byte. A byte more means a "K" may have been line
// noise or a repeated answer taken for the frame's own, and the chip's real answer, possibly an
// "N", is what came after: no acknowledgement since can be trusted.
std::string UnmatchedAnswerDetail(std::size_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
         " more than one answer came for this frame, so the chip's answers no longer match the "
         "frames; the chip is partly programmed; upload again";
}

}  // namespace

namespace {

// Answers matched to frames. The chip answers a frame once it has received and written it, so
// an answer that comes much sooner than the answers before it may be a stray "K" (line noise)
// taken for the frame's own, whose real answer is still on its way; taken, it would shift every
// later answer by one frame. Such an early answer, and the first frame's (no answer before it
// to compare with), is confirmed before the next frame goes: the line must stay silent for
// about twice as long as answers take. A bootloader answers each frame with one byte and then
// waits in silence for the next frame, so the check never refuses it; it costs a wait only for
// the first frame and for answers that came early.
class AnswerTiming {
 public:
  AnswerTiming(LinkTimeouts timeouts, std::chrono::milliseconds pollRoundTrip)
      : longest_(kQuietAfterAnswerReads * timeouts.readConstant),
        firstWait_(std::max(timeouts.readConstant, 2 * pollRoundTrip + kSlack)) {}

  // How long the line must stay silent after the answer that came `took` after its frame was
  // sent, before the next frame goes; zero: no wait.
  std::chrono::milliseconds QuietBeforeNext(std::chrono::milliseconds took) {
    std::chrono::milliseconds wait{0};
    if (recent_.empty()) {
      wait = firstWait_;
    } else {
      // The quickest of the last few answers, so that a jittery link's slow answer does not
      // make the next normal one look early.
      const std::chrono::milliseconds usual = *std::min_element(recent_.begin(), recent_.end());
      if (took + kSlack < usual * 3 / 4) wait = 2 * usual + kSlack;
      if (recent_.size() == kRemembered) recent_.erase(recent_.begin());
    }
    recent_.push_back(took);
    return std::min(wait, longest_);
  }

 private:
  // Above the clock's millisecond steps and a USB adapter's jitter.
  static constexpr std::chrono::milliseconds kSlack{5};
  static constexpr std::size_t kRemembered = 4;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds firstWait_;
  std::vector<std::chrono::milliseconds> recent_;
};

}  // namespace

bool ProgrammingWorker::CheckNothingAfterAnswer(std::uint16_t address,
                                                std::chrono::milliseconds quietFor, bool last) {
  std::size_t more = 0;
  try {
    // Each empty read waits a whole read timeout, so the reads are counted as well as the time.
    const std::chrono::milliseconds start = env_.clock.Now();
    const std::chrono::milliseconds readTimeout = TimeoutsFor(options_.bluetooth).readConstant;
    const long long reads = (quietFor + readTimeout - std::chrono::milliseconds(1)) / readTimeout;
    for (long long read = 0; more == 0 && read < reads && env_.clock.Now() - start < quietFor;
         ++read) {
      std::uint8_t sink[64];
      more += port_->Read(sink);
    }
    more += port_->DiscardInput();
  } catch (const PortError& e) {
    outcome_.deviceLost = true;
    // Every frame was acknowledged before the port failed: the chip holds the image, so the
    // success stands and the failure is told with it.
    if (last) {
      outcome_.detail = std::string("the port failed after the last frame was acknowledged (") +
                        e.what() + "); the chip acknowledged every frame";
      return false;
    }
    outcome_.detail = DeviceLostDetail(e, true, port_->Kind());
    throw UploadFailure(FailureKind::kDeviceLost, FrameErrorText(address), e.Code());
  }
  if (more == 0) return true;
  outcome_.detail = UnmatchedAnswerDetail(more);
  throw UploadFailure(FailureKind::kAnswersOutOfStep, FrameErrorText(address));
}

std::chrono::milliseconds ProgrammingWorker::SendFrame(const CodeFrame& frame,
                                                       std::span<const std::uint8_t> bytes) {
  const std::string frameError = FrameErrorText(frame.address);
  // Whatever part of it left, the chip may have written it.
  outcome_.partlyProgrammed = true;
  const auto deviceLost = [&](const PortError& e) {
    outcome_.deviceLost = true;
    outcome_.detail = DeviceLostDetail(e, true, port_->Kind());
    return UploadFailure(FailureKind::kDeviceLost, frameError, e.Code());
  };
  try {
    port_->Write(bytes);
  } catch (const PortError& e) {
    throw deviceLost(e);
  }
  const std::chrono::milliseconds sentAt = env_.clock.Now();
  // Only silence is waited out; any byte but "K" means the chip refused or misread the frame.
  // A cancel ends the wait after the read in progress: an answer within it is still taken, and
  // one that never comes is not worth the rest of the retry budget to someone who asked to stop.
  for (int failedReads = 0;;) {
    std::uint8_t ack = 0;
    std::size_t got = 0;
    try {
      got = port_->Read({&ack, 1});
    } catch (const PortError& e) {
      throw deviceLost(e);
    }
    if (got != 0) {
      if (IsAcknowledgement({&ack, got})) return env_.clock.Now() - sentAt;
      const std::size_t words = (bytes.size() - kCodeFrameOverhead) / 2;
      outcome_.detail = options_.mergedFrameWords > 0 && words > LongestRecordWords(table_)
                            ? RefusedMergedFrameDetail(ack, words)
                            : RefusedFrameDetail(ack);
      throw UploadFailure(FailureKind::kFrameRefused, frameError);
    }
    StopIfCancelRequested();
    if (++failedReads == kAcknowledgementReads) {
      outcome_.detail = kSilentFrameDetail;
      throw UploadFailure(FailureKind::kFrameNotAnswered, frameError);
    }
    env_.clock.Sleep(kAcknowledgementWait);
  }
}

void ProgrammingWorker::Upload() {
  const std::chrono::milliseconds started = env_.clock.Now();
  // However it ends, the outcome says how long it took.
  struct Timed {
    Outcome& outcome;
    Clock& clock;
    std::chrono::milliseconds started;
    ~Timed() { outcome.took = clock.Now() - started; }
  } timed{outcome_, env_.clock, started};
  UploadLog log;
  std::unique_ptr<WorkBuffer> buffer;
  // Reverse order of acquisition, on every path.
  auto releaseBufferAndPort = [&] {
    buffer.reset();
    if (port_) {
      const std::unique_ptr<SerialPort> port = std::move(port_);
      port->Close();
    }
  };
  // A port that stops working before the answer leaves the chip's memory untouched.
  auto beforeDetection = [&](auto&& step) {
    try {
      step();
    } catch (const PortError& e) {
      outcome_.deviceLost = true;
      outcome_.detail = DeviceLostDetail(e, false, port_->Kind());
      throw UploadFailure(FailureKind::kDeviceLost, "Boot loader not ready ?!", e.Code());
    }
  };
  // What went out during detection, for telling an echo from an answer: the first bytes, and
  // the polls alone, since a reset pulse drops what came back of the opening frame.
  std::vector<std::uint8_t> sent;
  std::size_t sentTotal = 0;
  const auto sending = [&](std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes)
      if (sent.size() < kKeptDetectionBytes) sent.push_back(byte);
    sentTotal += bytes.size();
  };
  const auto isEcho = [&] {
    const auto& received = outcome_.detection.firstBytesReceived;
    if (received.empty() || outcome_.detection.bytesReceived > sentTotal) return false;
    const std::vector<std::uint8_t> polls(received.size(), kDetectionPoll);
    return LooksLikeEcho(sent, received) || LooksLikeEcho(polls, received);
  };
  const LinkTimeouts timeouts = TimeoutsFor(options_.bluetooth);
  Stage stage = Stage::kOpeningLog;
  try {
    // An upload that would send no frame proves nothing about the chip: it is not a success.
    if (!HasCodeToSend(table_, options_.protectBootloader))
      throw UploadFailure(FailureKind::kNothingToSend, NothingToSendText(PathText(env_.hexPath)));
    log.Open(env_.logPath, env_.hexPath);
    stage = Stage::kOpeningPort;
    try {
      port_ = env_.openPort(options_.port, options_.bluetooth);
    } catch (const PortOpenError& e) {
      throw UploadFailure(FailureKind::kPortNotOpened, e.what(), e.Code());
    }
    // Only now that nothing can refuse this upload any more is the last one's log emptied.
    stage = Stage::kOpeningLog;
    log.Truncate();
    stage = Stage::kDetecting;
    buffer = std::make_unique<WorkBuffer>();  // value-initialised: zero-filled
    beforeDetection([&] {
      port_->Flush();
      port_->DiscardInput();
      const auto opening = BuildOpeningFrame(*buffer);
      port_->Write(opening);
      sending(opening);
    });

    DetectionFacts& facts = outcome_.detection;
    int attempts = 0;
    bool detected = false;
    BootloaderProbe probe(*port_, env_.clock, timeouts, [this] { return CancelRequested(); });
    beforeDetection([&] { PulseReset(); });
    facts.reset = resetUnavailable_ ? ResetLine::kNone : options_.reset;
    facts.resetInverted = options_.resetInverted;
    while (!detected) {
      StopIfCancelRequested();
      if (attempts > 0 && options_.resetEveryPolls > 0 && attempts % options_.resetEveryPolls == 0)
        beforeDetection([&] { PulseReset(); });
      env_.clock.Sleep(kPollWait);
      ProbeVerdict verdict = ProbeVerdict::kNotAnswered;
      beforeDetection([&] { verdict = probe.Poll(&facts); });
      const std::uint8_t poll = kDetectionPoll;
      sending({&poll, 1});
      if (verdict == ProbeVerdict::kCanceled) throw UploadCanceled();
      detected = verdict == ProbeVerdict::kAnswered;
      ++attempts;
      facts.polls = attempts;
      facts.echo = !detected && isEcho();
      env_.observer.Attempt(attempts, options_.detectionAttemptLimit);
      if (!detected && options_.detectionAttemptLimit > 0 &&
          attempts >= options_.detectionAttemptLimit)
        throw UploadFailure(FailureKind::kNoAnswer, "Boot loader not ready ?!");
    }
    // The answer itself is the bootloader's, not a stray byte; it came last.
    facts.bytesReceived -= std::min<std::uint64_t>(facts.bytesReceived, 2);
    facts.firstBytesReceived.resize(std::min<std::size_t>(
        {facts.firstBytesReceived.size(), static_cast<std::size_t>(facts.bytesReceived),
         kKeptDetectionBytes}));
    outcome_.detected = true;
    env_.observer.Detected();

    stage = Stage::kSending;
    std::size_t frames = 0;
    {
      auto counting = std::make_unique<WorkBuffer>();
      ForEachCodeFrame(table_, options_.protectBootloader, options_.mergedFrameWords, *counting,
                       [&](const CodeFrame&, std::span<const std::uint8_t>) { ++frames; });
    }
    std::size_t acknowledged = 0;
    AnswerTiming timing(timeouts, probe.AnswerRoundTrip());
    // A frame's "OK" is logged once nothing more than its answer came: before the next frame
    // goes, and after the last one once the line stayed quiet.
    std::optional<std::uint16_t> answered;
    std::chrono::milliseconds quietBeforeNext{0};
    ForEachCodeFrame(table_, options_.protectBootloader, options_.mergedFrameWords, *buffer,
                     [&](const CodeFrame& frame, std::span<const std::uint8_t> bytes) {
                       if (answered) {
                         CheckNothingAfterAnswer(*answered, quietBeforeNext, false);
                         log.WriteLine("OK");
                       }
                       StopIfCancelRequested();
                       log.WriteLine(LogLine(bytes));
                       log.Flush();  // with the previous "OK": out before the frame goes
                       quietBeforeNext = timing.QuietBeforeNext(SendFrame(frame, bytes));
                       answered = frame.address;
                       ++outcome_.framesAcknowledged;
                       outcome_.wordsAcknowledged += (bytes.size() - kCodeFrameOverhead) / 2;
                       env_.observer.FrameAcknowledged(
                           ++acknowledged, frames, frame.address,
                           ProgressPercent(frame.lastIndex, table_.size()));
                     });
    bool portFailedAfterwards = false;
    if (answered) {
      // The last frame's real "N" would come now, if its "K" was a stray byte.
      portFailedAfterwards = !CheckNothingAfterAnswer(
          *answered, std::max(quietBeforeNext, kQuietAfterAnswerReads * timeouts.readConstant),
          true);
      log.WriteLine("OK");
    }

    // Every frame was acknowledged: the chip holds the image whatever closing the port says,
    // so a failure there is told, not made the outcome.
    try {
      releaseBufferAndPort();
    } catch (const PortError& e) {
      if (!portFailedAfterwards)
        outcome_.detail = std::string(e.what()) + "; the chip acknowledged every frame";
    }
    stage = Stage::kClosingLog;
    log.Close();  // a failure here replaces the success
    outcome_.result = Result::kSucceeded;
    outcome_.failure = FailureKind::kNone;
  } catch (const UploadCanceled&) {
    outcome_.result = Result::kCanceled;
    outcome_.failure = FailureKind::kCanceled;
    if (outcome_.partlyProgrammed) outcome_.detail = kPartlyProgrammedDetail;
  } catch (const UploadFailure& e) {
    outcome_.failure = e.Kind();
    outcome_.message = e.what();
    outcome_.osError = e.Code();
  } catch (const IoError& e) {
    outcome_.failure =
        dynamic_cast<const LogRefused*>(&e) ? FailureKind::kLogRefused : FailureKind::kLogIo;
    outcome_.message = e.what();
    outcome_.osError = e.Code();
    outcome_.detail = LogFailureDetail(stage, outcome_.partlyProgrammed, env_.logPath, e);
  } catch (const Error& e) {
    outcome_.message = e.what();
    outcome_.osError = e.Code();
  } catch (const std::exception& e) {
    outcome_.message = e.what();
  } catch (...) {
    outcome_.message = "Unexpected failure";
  }
  outcome_.message = OutcomeMessage(outcome_.result, outcome_.message);
  // After a failure: the first one is the outcome, a second is not reported.
  try {
    releaseBufferAndPort();
  } catch (const PortError&) {
  }
  try {
    log.Close();
  } catch (const std::exception&) {
  }
}

}  // namespace picupload::link
