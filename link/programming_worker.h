#pragma once
// One upload of a code table to the chip, on a thread of its own. The worker touches no window:
// it reaches its front end only through WorkerHost.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/kept_texts.h"
#include "image/code_table.h"
#include "link/clock.h"
#include "link/serial_port.h"
#include "link/upload_frames.h"

namespace picupload::link {

using image::CodeTable;

// What the worker needs of the front end that runs it.
class WorkerHost {
 public:
  virtual ~WorkerHost() = default;
  // Runs `task` on the UI thread and returns once it has run.
  virtual void RunOnUiAndWait(const std::function<void()>& task) = 0;
  // Queued notifications; each carries its value, so nothing is shared with the UI thread.
  virtual void PostStatus(const std::string& text) = 0;
  virtual void PostProgress(int percent) = 0;
  virtual void PostEnd() = 0;
  // The outcome box: application title, OK; called on the UI thread, returns once closed.
  virtual void ShowMessage(const std::string& text) = 0;
  // Something the user should know that does not stop the upload ("the port has no DTR line");
  // called on the worker's thread. Front ends that have nowhere to show it ignore it.
  virtual void PostNote(const std::string& text) { (void)text; }
};

// The label that shows detection attempts; set on the UI thread only.
class TextLabel {
 public:
  virtual ~TextLabel() = default;
  virtual void SetCaption(const std::string& text) = 0;
};

using PortOpener = std::function<std::unique_ptr<SerialPort>(int port, bool bluetooth)>;

// Where the worker's edges lead: the front end, the clock, the port and the log's path.
struct WorkerEnvironment {
  WorkerHost& host;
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
// The failure text of an upload stopped on request.
inline constexpr char kCanceledMark[] = "-";

// The outcome box's text for the worker's failure text (empty: success).
std::string OutcomeText(const std::string& failure);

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
  // the table; `attemptsLabel` (may be null) shows the detection attempts.
  static std::unique_ptr<ProgrammingWorker> Create(const UploadOptions& options, CodeTable table,
                                                   TextLabel* attemptsLabel, WorkerEnvironment env);
  ProgrammingWorker(const ProgrammingWorker&) = delete;
  ProgrammingWorker& operator=(const ProgrammingWorker&) = delete;
  // Requests a cancel and waits for the thread; the host must not block it then.
  ~ProgrammingWorker();

  void Start();
  // Seen before each poll and before each frame; a frame already sent still has its answer
  // read, so the log says what the chip holds.
  void RequestCancel() noexcept { cancelRequested_.store(true); }
  bool CancelRequested() const noexcept { return cancelRequested_.load(); }
  void WaitFor();

  // The failure text once the upload has ended: empty on success, kCanceledMark when canceled.
  const std::string& Failure() const noexcept { return failure_; }
  // Where the failure happened and what it means for the chip, for a second line under the
  // outcome ("while writing the upload log /x/test.log: the chip is partly programmed; upload
  // again"), or a note on a success (a port that failed to close); empty when the outcome says
  // it all.
  const std::string& ErrorDetail() const noexcept { return errorDetail_; }

 private:
  ProgrammingWorker(const UploadOptions& options, CodeTable table, TextLabel* attemptsLabel,
                    WorkerEnvironment env);

  // The whole upload; every failure ends as failure_, never as an exception.
  void Upload();
  // On the UI thread: the outcome box, then the end notification.
  void ReportOutcome();
  void ShowAttempts();
  void StopIfCancelRequested() const;
  // Pulses the reset line, if the board has one; a port without modem lines is noted once.
  void PulseReset();
  // Sends one code frame and waits for its acknowledgement; throws its frame error otherwise.
  void SendFrame(const CodeFrame& frame, std::span<const std::uint8_t> bytes);
  // Throws the frame error of the frame at `address`, answered last, when any byte came after
  // its answer: within `quietReads` reads of the link's timeout, or waiting unread now.
  void CheckNothingAfterAnswer(std::uint16_t address, int quietReads);

  UploadOptions options_;
  CodeTable table_;
  TextLabel* attemptsLabel_;
  WorkerEnvironment env_;
  std::unique_ptr<SerialPort> port_;
  std::string failure_;
  std::string errorDetail_;
  std::string attemptsText_;  // handed to the UI thread
  std::atomic<bool> cancelRequested_{false};
  bool resetUnavailable_ = false;
  std::thread thread_;
};

}  // namespace picupload::link
