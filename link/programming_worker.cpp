#include "link/programming_worker.h"

#include "image/error.h"
#include "image/file_access.h"
#include "image/hex_text.h"
#include "link/upload_frames.h"
#include "link/upload_log.h"

namespace picupload::link {

namespace {
// Thrown where a termination request is seen; its message is the canceled mark.
class Canceled : public image::Error {
 public:
  Canceled() : image::Error(kCanceledMark) {}
};
}  // namespace

std::string OutcomeText(const std::string& errorMessage) {
  if (errorMessage.empty()) return kSuccessText;
  if (errorMessage == kCanceledMark) return kCanceledText;
  return errorMessage;
}

std::string AttemptsText(int attempts, int limit) {
  return std::to_string(attempts) + "/" + std::to_string(limit);
}

std::unique_ptr<TComProgrammeThread> TComProgrammeThread::Create(bool NotEraseBootLoader,
                                                                 int PortCom, bool BlueTooth,
                                                                 TTCodeStruc uCode,
                                                                 TextLabel* LabelBoot,
                                                                 WorkerEnvironment env) {
  return std::unique_ptr<TComProgrammeThread>(new TComProgrammeThread(
      NotEraseBootLoader, PortCom, BlueTooth, std::move(uCode), LabelBoot, std::move(env)));
}

TComProgrammeThread::TComProgrammeThread(bool NotEraseBootLoader, int PortCom, bool BlueTooth,
                                         TTCodeStruc uCode, TextLabel* LabelBoot,
                                         WorkerEnvironment env)
    : FPortCom(PortCom),
      FBlueTooth(BlueTooth),
      FCode(std::move(uCode)),
      FNotEraseBootLoader(NotEraseBootLoader),
      FLabelBoot(LabelBoot),
      env_(std::move(env)) {}

TComProgrammeThread::~TComProgrammeThread() {
  Terminate();
  WaitFor();
}

void TComProgrammeThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    Execute();
    env_.host.RunOnUiAndWait([this] { ThreadTerminated(); });
  });
}

void TComProgrammeThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TComProgrammeThread::Execute() {
  ProgrammeDevice(FPortCom);
}

void TComProgrammeThread::CheckTerminated() const {
  if (Terminated()) throw Canceled();
}

void TComProgrammeThread::PostStatus(const std::string& text) {
  env_.host.PostStatus(text);
}

void TComProgrammeThread::PostProgress(int value) {
  env_.host.PostProgress(value);
}

void TComProgrammeThread::ShowBootMessage() {
  if (FLabelBoot != nullptr) FLabelBoot->SetCaption(Sbootmessage);
}

void TComProgrammeThread::ThreadTerminated() {
  env_.host.ShowMessage(OutcomeText(ErrorMessage));
  env_.host.PostEnd();
}

namespace {

// Where an upload failed, for the detail line under its outcome.
enum class Stage { kOpeningLog, kOpeningPort, kDetecting, kSending, kClosingLog };

std::string LogFailureDetail(Stage stage, const std::filesystem::path& logPath,
                             const std::exception& failure) {
  const std::string log = "the upload log " + image::PathText(logPath);
  switch (stage) {
    case Stage::kOpeningLog: {
      const auto* refused = dynamic_cast<const LogRefused*>(&failure);
      return "while creating " + log + (refused ? ": " + refused->Why() : std::string()) +
             "; nothing was sent";
    }
    case Stage::kSending:
      return "while writing " + log + ": the chip is partly programmed; upload again";
    case Stage::kClosingLog:
      return "while closing " + log +
             ": the chip acknowledged every frame, but the log is "
             "incomplete";
    default:
      return "";
  }
}

// Reads what the chip sends in reply to one poll, looking for "1K" wherever it stands: the
// program on the chip or a Bluetooth module may have written text before the reset, so the
// answer need not start a read. `carry` holds the last byte seen, so "1" and "K" may arrive in
// two reads. Reading goes on while bytes keep coming, within a bound, before the next poll.
bool ReadDetectionReply(SerialPort& port, std::uint8_t& carry) {
  constexpr int kMaxReadsPerPoll = 32;
  for (int read = 0; read < kMaxReadsPerPoll; ++read) {
    std::uint8_t reply[2] = {0, 0};
    const std::size_t got = port.Read(reply);
    for (std::size_t i = 0; i < got; ++i) {
      if (IsBootloaderDetected(std::array<std::uint8_t, 2>{carry, reply[i]})) return true;
      carry = reply[i];
    }
    if (got == 0) return false;
  }
  return false;
}

// After the answer, waits until the line has been silent for `quietReads` reads in a row and
// drops what came meanwhile: an answer to an earlier poll that arrived late, or a second answer
// to the last one, must not reach the first frame's acknowledgement.
void WaitForQuietLine(SerialPort& port) {
  constexpr int kQuietReads = 3;
  constexpr int kMaxReads = 64;
  int quiet = 0;
  for (int read = 0; read < kMaxReads && quiet < kQuietReads; ++read) {
    std::uint8_t sink[64];
    quiet = port.Read(sink) == 0 ? quiet + 1 : 0;
  }
  port.DiscardInput();
}

}  // namespace

void TComProgrammeThread::SendFrame(const CodeFrame& frame, std::span<const std::uint8_t> bytes) {
  const std::string frameError = "Code Frame error at 0x" + image::Hex4(frame.address) + " !!";
  try {
    // Whatever waits on the line now was not sent for this frame.
    F_HCom->DiscardInput();
    F_HCom->Write(bytes);
  } catch (const PortError& e) {
    errorDetail_ = std::string(e.what()) + "; the chip is partly programmed";
    throw image::Error(frameError);
  }
  // Only silence is waited out; any byte but "K" means the chip refused or misread the frame.
  // A requested cancel waits for this frame's answer, so that the log tells the truth.
  for (int failedReads = 0;;) {
    std::uint8_t ack = 0;
    const std::size_t got = F_HCom->Read({&ack, 1});
    if (got != 0) {
      if (IsAcknowledgement({&ack, got})) return;
      throw image::Error(frameError);
    }
    if (++failedReads == kAcknowledgementReads) throw image::Error(frameError);
    env_.clock.Sleep(kAcknowledgementWait);
  }
}

void TComProgrammeThread::ProgrammeDevice(int PortCom) {
  UploadLog log;
  std::unique_ptr<WorkBuffer> buffer;
  // Reverse order of acquisition, on every path.
  auto releaseBufferAndPort = [&] {
    buffer.reset();
    if (F_HCom) {
      const std::unique_ptr<SerialPort> port = std::move(F_HCom);
      port->Close();
    }
  };
  // A port that stops working before the answer leaves the chip's memory untouched.
  auto beforeDetection = [&](auto&& step) {
    try {
      step();
    } catch (const PortError& e) {
      errorDetail_ = std::string(e.what()) + "; nothing was written to the chip";
      throw image::Error("Boot loader not ready ?!");
    }
  };
  Stage stage = Stage::kOpeningLog;
  try {
    // An upload that would send no frame proves nothing about the chip: it is not a success.
    if (!HasCodeToSend(FCode, FNotEraseBootLoader))
      throw image::Error(NothingToSendText(image::PathText(env_.hexPath)));
    log.Open(env_.logPath, env_.hexPath);
    stage = Stage::kOpeningPort;
    F_HCom = env_.openPort(PortCom, FBlueTooth);
    // Only now that nothing can refuse this upload any more is the last one's log emptied.
    stage = Stage::kOpeningLog;
    log.Truncate();
    stage = Stage::kDetecting;
    buffer = std::make_unique<WorkBuffer>();  // value-initialised: zero-filled
    beforeDetection([&] {
      F_HCom->Flush();
      F_HCom->DiscardInput();
      F_HCom->Write(BuildOpeningFrame(*buffer));
    });

    int attempts = 0;
    bool detected = false;
    std::uint8_t carry = 0;
    while (!detected) {
      CheckTerminated();
      env_.clock.Sleep(kPollWait);
      const std::uint8_t poll = kDetectionPoll;
      beforeDetection([&] { F_HCom->Write({&poll, 1}); });
      detected = ReadDetectionReply(*F_HCom, carry);
      ++attempts;
      Sbootmessage = AttemptsText(attempts, kMaxDetectionAttempts);
      env_.host.RunOnUiAndWait([this] { ShowBootMessage(); });
      if (!detected && attempts >= kMaxDetectionAttempts)
        throw image::Error("Boot loader not ready ?!");
    }
    WaitForQuietLine(*F_HCom);
    PostStatus(kDetectedText);

    stage = Stage::kSending;
    ForEachCodeFrame(FCode, FNotEraseBootLoader, *buffer,
                     [&](const CodeFrame& frame, std::span<const std::uint8_t> bytes) {
                       CheckTerminated();
                       log.WriteLine(LogLine(bytes));
                       log.Flush();  // with the previous "OK": out before the frame goes
                       SendFrame(frame, bytes);
                       PostProgress(ProgressPercent(frame.lastIndex, FCode.size()));
                       log.WriteLine("OK");
                     });

    // Every frame was acknowledged: the chip holds the image whatever closing the port says,
    // so a failure there is told, not made the outcome.
    try {
      releaseBufferAndPort();
    } catch (const PortError& e) {
      errorDetail_ = std::string(e.what()) + "; the chip acknowledged every frame";
    }
    stage = Stage::kClosingLog;
    log.Close();  // a failure here replaces the success
  } catch (const image::InOutError& e) {
    ErrorMessage = e.what();
    errorDetail_ = LogFailureDetail(stage, env_.logPath, e);
  } catch (const std::exception& e) {
    ErrorMessage = e.what();
  } catch (...) {
    ErrorMessage = "Unexpected failure";
  }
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
