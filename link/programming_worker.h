#pragma once
// One upload of a code table to the chip, on a thread of its own. The worker touches no window:
// it reaches its front end only through UploadObserver.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/kept_texts.h"
#include "image/code_table.h"
#include "link/clock.h"
#include "link/detection_doctor.h"
#include "link/serial_port.h"
#include "link/upload_frames.h"

namespace picupload::link {

using image::CodeTable;

// How an upload ended.
enum class Result { kSucceeded, kFailed, kCanceled };

// Why a run did not succeed, for a front end or a script to decide on; one value per cause, each
// with its stable name (ReasonName) in the command line's JSON.
enum class FailureKind {
  kNone,              // it succeeded
  kCanceled,          // a cancel was asked for
  kRejectedFile,      // the HEX file was refused (not read, not an image for this chip)
  kNothingToSend,     // the file holds no word that would be sent
  kLogRefused,        // the upload log's path may not be written (the HEX file, a device, ...)
  kLogIo,             // the upload log could not be created, written or closed
  kPortNotOpened,     // the port did not open or is not a serial port
  kNoAnswer,          // the bootloader never answered the polls
  kDeviceLost,        // the device failed or vanished once open
  kFrameRefused,      // the chip answered a frame with another byte than "K"
  kFrameNotAnswered,  // the chip did not answer a frame
  kAnswersOutOfStep,  // more bytes came than one answer per frame
  kUnexpected,        // anything else
};

// The stable name of a failure kind ("no-answer", "frame-refused", ...); "" for kNone.
std::string_view ReasonName(FailureKind kind);

// Everything a front end needs to tell and to decide about one upload once it has ended; no
// text in it is ever compared to decide anything.
struct Outcome {
  Result result = Result::kFailed;
  // Why it did not succeed; kNone once it did.
  FailureKind failure = FailureKind::kUnexpected;
  // The outcome box's text, exactly.
  std::string message;
  // Where the failure happened and what it means for the chip, for a second line under the
  // message ("while writing the upload log /x/test.log: the chip is partly programmed; upload
  // again"), or a note on a success (a port that failed to close); empty when the message says
  // it all.
  std::string detail;
  // What the user should know that did not stop the upload ("No reset pulse: ..."), in order.
  std::vector<std::string> notes;
  // The system's reason behind the failure, where the system gave one.
  std::error_code osError;
  // Whether the bootloader answered, and what the line did while it was polled: the polls
  // sent, the bytes that came back that were not its answer (the first of them kept), whether
  // they were only an echo of what was sent, and the reset line used. The device is the
  // caller's to fill in, as only the opener knows the name it opened.
  bool detected = false;
  DetectionFacts detection;
  // The device itself failed (an I/O error, a hang-up, a device node removed, a server's
  // connection lost) rather than the chip: no retry can help until it is back.
  bool deviceLost = false;
  // Frames went out before the end, so the chip's memory no longer holds what it held.
  bool partlyProgrammed = false;
  // What the chip acknowledged, and how long the upload took from its start to its end.
  std::size_t framesAcknowledged = 0;
  std::size_t wordsAcknowledged = 0;
  std::chrono::milliseconds took{0};

  bool Succeeded() const noexcept { return result == Result::kSucceeded; }
  // The polls ran out without an answer and the port itself did not fail: the case the
  // detection's diagnosis explains.
  bool NeverAnswered() const noexcept {
    return result == Result::kFailed && !detected && detection.polls > 0 && !osError;
  }
  bool Canceled() const noexcept { return result == Result::kCanceled; }
};

// What the worker tells its front end, on the worker's thread, one call at a time and in this
// order: attempts, detection, one call per acknowledged frame, and Finished last. Notes may come
// at any point before Finished. A front end with a UI thread passes the calls on to it; each
// call may block, and the worker waits meanwhile.
class UploadObserver {
 public:
  virtual ~UploadObserver() = default;
  // Poll `attempt` of `limit` went unanswered or was answered; `limit` 0: polls have no limit.
  virtual void Attempt(int attempt, int limit) = 0;
  // The bootloader answered; frames follow.
  virtual void Detected() = 0;
  // Frame `frame` (1-based) of `frames`, starting at word `address`, was acknowledged; `percent`
  // is the share of the table sent, as the window's gauge shows it.
  virtual void FrameAcknowledged(std::size_t frame, std::size_t frames, std::uint16_t address,
                                 int percent) = 0;
  // Something the user should know that does not stop the upload ("the port has no DTR line").
  // It is kept in the outcome's notes too.
  virtual void Note(const std::string& text) { (void)text; }
  // The reset line cannot be pulsed on this port (a note says why): the board must be reset by
  // hand, and a front end that said the line is being pulsed says so no longer.
  virtual void ResetUnavailable() {}
  // The upload has ended; the worker's thread leaves once this returns.
  virtual void Finished(const Outcome& outcome) = 0;
};

// Thrown by a port opener that gave up because a cancel was requested while it waited: the
// upload then ends as canceled, not failed.
class UploadCanceled : public Error {
 public:
  UploadCanceled() : Error("upload canceled") {}
};

using PortOpener = std::function<std::unique_ptr<SerialPort>(int port, bool bluetooth)>;

// Where the worker's edges lead: the front end, the clock, the port and the log's path.
struct WorkerEnvironment {
  UploadObserver& observer;
  Clock& clock;
  PortOpener openPort;
  std::filesystem::path logPath;
  // The HEX file the table came from: the log may never be (or overwrite) it.
  std::filesystem::path hexPath = {};
};

inline constexpr int kMaxDetectionAttempts = 100;
// How long a reset pulse holds the line.
inline constexpr std::chrono::milliseconds kResetPulse{50};
inline constexpr int kAcknowledgementReads = 11;
inline constexpr std::chrono::milliseconds kPollWait{100};
inline constexpr std::chrono::milliseconds kAcknowledgementWait{200};

using kept::kCanceledText;
using kept::kDetectedText;
using kept::kSuccessText;
// Asked before an upload that sends words of the bootloader region.
using kept::kOverlapQuestion;
// The outcome box's text for an upload that ended with `result`; `failure` is a failure's own
// text.
std::string OutcomeMessage(Result result, const std::string& failure);

// What a successful upload wrote, said after the success text: "20 words (0.2 % of 8096) in 5
// frames, 0.7 s", the share of the program memory below the bootloader.
std::string UploadSummary(std::size_t words, std::size_t frames, std::chrono::milliseconds took);

// What to do about a port that failed once open, in plain words for a person, without the
// upload's own "then upload again": a local device is plugged in again; a server on another
// machine that closed the connection (`why`) is checked there, and a connection lost any other
// way is a network to check as well.
std::string LostPortAdvice(PortKind kind, std::error_code why);

// "%d/%d" of the attempt counter and its limit; the counter alone when there is no limit (0).
std::string AttemptsText(int attempts, int limit);

// What one upload sends where.
struct UploadOptions {
  // Leave the bootloader region (0x1FA0 and above) out of every frame.
  bool protectBootloader = true;
  int port = 1;  // COM port number, 1 to 255
  bool bluetooth = false;
  // 0: one frame per HEX record. 8 to 127: words that follow each other are sent in frames of
  // up to that many words, for a bootloader built to take them.
  std::size_t mergedFrameWords = 0;
  // A board that resets the chip from the adapter's DTR or RTS line is pulsed before the first
  // poll, and again every `resetEveryPolls` polls while nothing answers.
  ResetLine reset = ResetLine::kNone;
  bool resetInverted = false;  // the line resets the chip when released, not when asserted
  int resetEveryPolls = 25;
  // Polls before "Boot loader not ready ?!"; 0: poll until the chip answers or a cancel, for a
  // front end that waits for the next board on a port it keeps open.
  int detectionAttemptLimit = kMaxDetectionAttempts;
};

class ProgrammingWorker {
 public:
  // Created suspended, as the window does: Start() runs it. The worker keeps its own copy of
  // the table.
  static std::unique_ptr<ProgrammingWorker> Create(const UploadOptions& options, CodeTable table,
                                                   WorkerEnvironment env);
  ProgrammingWorker(const ProgrammingWorker&) = delete;
  ProgrammingWorker& operator=(const ProgrammingWorker&) = delete;
  // Requests a cancel and waits for the thread; the host must not block it then.
  ~ProgrammingWorker();

  void Start();
  // Seen at every read while the bootloader is polled and its answer settles, before each frame
  // and after each read of a frame's answer that came back empty: an answer that arrives within
  // the read in progress is still taken, so the log says what the chip holds.
  void RequestCancel() noexcept { cancelRequested_.store(true); }
  bool CancelRequested() const noexcept { return cancelRequested_.load(); }
  void WaitFor();

  // How the upload ended; valid once the observer's Finished was called or WaitFor returned.
  const Outcome& FinalOutcome() const noexcept { return outcome_; }

 private:
  ProgrammingWorker(const UploadOptions& options, CodeTable table, WorkerEnvironment env);

  // The whole upload; every failure ends in outcome_, never as an exception.
  void Upload();
  void Note(const std::string& text);
  void StopIfCancelRequested() const;
  // Pulses the reset line, if the board has one; a port without modem lines is noted once.
  void PulseReset();
  // Sends one code frame and waits for its acknowledgement; throws its frame error otherwise.
  // Returns how long the answer took after the frame was sent.
  std::chrono::milliseconds SendFrame(const CodeFrame& frame, std::span<const std::uint8_t> bytes);
  // Throws the frame error of the frame at `address`, answered last, when any byte came after
  // its answer: within `quietFor`, or waiting unread now. After the `last` frame a port that
  // fails is told in the detail and the success stands: returns false then.
  bool CheckNothingAfterAnswer(std::uint16_t address, std::chrono::milliseconds quietFor,
                               bool last);

  UploadOptions options_;
  CodeTable table_;
  WorkerEnvironment env_;
  std::unique_ptr<SerialPort> port_;
  Outcome outcome_;
  std::atomic<bool> cancelRequested_{false};
  bool resetUnavailable_ = false;
  std::thread thread_;
};

}  // namespace picupload::link
