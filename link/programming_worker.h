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

#include "image/code_table.h"
#include "link/clock.h"
#include "link/serial_port.h"
#include "link/upload_frames.h"

namespace picupload::link {

using image::TTCodeStruc;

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
inline constexpr int kAcknowledgementReads = 11;
inline constexpr std::chrono::milliseconds kPollWait{100};
inline constexpr std::chrono::milliseconds kAcknowledgementWait{200};

inline constexpr char kSuccessText[] =
    "Programmation complete and successful, please do OFF/ON cycle !!";
inline constexpr char kCanceledText[] = "Programmation has been canceled !";
inline constexpr char kDetectedText[] = "Ok, Bootloader detected !";
// Asked before an upload that sends words of the bootloader region.
inline constexpr char kOverlapQuestion[] =
    "Warning !! Code is overlapping boot loader code space address >= 0x1FA0 to 0x1FFF, proceed !";
// ErrorMessage of an upload stopped on request.
inline constexpr char kCanceledMark[] = "-";

// The outcome box's text for the worker's ErrorMessage.
std::string OutcomeText(const std::string& errorMessage);

// "%d/%d" of the attempt counter and its limit.
std::string AttemptsText(int attempts, int limit);

class TComProgrammeThread {
 public:
  // Created suspended, as the window does: Start() runs it. The worker keeps its own copy of
  // the table.
  static std::unique_ptr<TComProgrammeThread> Create(bool NotEraseBootLoader, int PortCom,
                                                     bool BlueTooth, TTCodeStruc uCode,
                                                     TextLabel* LabelBoot, WorkerEnvironment env);
  TComProgrammeThread(const TComProgrammeThread&) = delete;
  TComProgrammeThread& operator=(const TComProgrammeThread&) = delete;
  // Requests termination and waits for the thread; the host must not block it then.
  ~TComProgrammeThread();

  void Start();
  // The termination request, checked before each poll, each frame and each further read.
  void Terminate() noexcept { terminated_.store(true); }
  bool Terminated() const noexcept { return terminated_.load(); }
  void WaitFor();

  // Valid after the end; for front ends that need the raw outcome.
  const std::string& Error() const noexcept { return ErrorMessage; }
  // Where the failure happened and what it means for the chip, for a second line under the
  // outcome ("while writing the upload log /x/test.log: the chip is partly programmed; upload
  // again"); empty when the outcome says it all.
  const std::string& ErrorDetail() const noexcept { return errorDetail_; }

 private:
  TComProgrammeThread(bool NotEraseBootLoader, int PortCom, bool BlueTooth, TTCodeStruc uCode,
                      TextLabel* LabelBoot, WorkerEnvironment env);

  void Execute();
  void ProgrammeDevice(int PortCom);
  void PostStatus(const std::string& text);
  void PostProgress(int value);
  void ShowBootMessage();
  void ThreadTerminated();
  void CheckTerminated() const;
  // Sends one code frame and waits for its acknowledgement; throws its frame error otherwise.
  void SendFrame(const CodeFrame& frame, std::span<const std::uint8_t> bytes);

  std::unique_ptr<SerialPort> F_HCom;
  int FPortCom;
  bool FBlueTooth;
  std::string ErrorMessage;
  TTCodeStruc FCode;
  bool FNotEraseBootLoader;
  TextLabel* FLabelBoot;
  std::string Sbootmessage;

  std::string errorDetail_;
  WorkerEnvironment env_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace picupload::link
