#include "link/programming_worker.h"

#include "image/error.h"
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
    finished_.store(true);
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

void TComProgrammeThread::ProgrammeDevice(int PortCom) {
  UploadLog log;
  std::unique_ptr<WorkBuffer> buffer;
  // Reverse order of acquisition, on every path.
  auto releaseBufferAndPort = [&] {
    buffer.reset();
    if (F_HCom) {
      F_HCom->Close();
      F_HCom.reset();
    }
  };
  try {
    log.Create(env_.logPath);
    F_HCom = env_.openPort(PortCom, FBlueTooth);
    buffer = std::make_unique<WorkBuffer>();  // value-initialised: zero-filled
    F_HCom->Flush();
    F_HCom->Write(BuildOpeningFrame(*buffer));

    // Nothing discards input: a late reply still counts as the first poll's answer.
    int attempts = 0;
    bool detected = false;
    while (!detected) {
      CheckTerminated();
      env_.clock.Sleep(kPollWait);
      const std::uint8_t poll = kDetectionPoll;
      F_HCom->Write({&poll, 1});
      std::uint8_t reply[2] = {0, 0};
      const std::size_t got = F_HCom->Read(reply);
      detected = IsBootloaderDetected({reply, got});
      ++attempts;
      Sbootmessage = AttemptsText(attempts, kMaxDetectionAttempts);
      env_.host.RunOnUiAndWait([this] { ShowBootMessage(); });
      if (!detected && attempts >= kMaxDetectionAttempts)
        throw image::Error("Boot loader not ready ?!");
    }
    PostStatus(kDetectedText);

    ForEachCodeFrame(
        FCode, FNotEraseBootLoader, *buffer,
        [&](const CodeFrame& frame, std::span<const std::uint8_t> bytes) {
          CheckTerminated();
          log.WriteLine(LogLine(bytes));
          log.Flush();  // with the previous "OK": out before the frame goes
          F_HCom->Write(bytes);
          int failedReads = 0;
          for (;;) {
            std::uint8_t ack = 0;
            const std::size_t got = F_HCom->Read({&ack, 1});
            if (IsAcknowledgement({&ack, got})) break;
            if (++failedReads == kAcknowledgementReads)
              throw image::Error("Code Frame error at 0x" + image::Hex4(frame.address) + " !!");
            env_.clock.Sleep(kAcknowledgementWait);
            CheckTerminated();
          }
          PostProgress(ProgressPercent(frame.lastIndex, FCode.size()));
          log.WriteLine("OK");
        });

    releaseBufferAndPort();
    log.Close();  // a failure here replaces the success
  } catch (const std::exception& e) {
    ErrorMessage = e.what();
  } catch (...) {
    ErrorMessage = "Unexpected failure";
  }
  // After a failure: the first one is the outcome, a second is not reported.
  releaseBufferAndPort();
  try {
    log.Close();
  } catch (const std::exception&) {
  }
}

}  // namespace picupload::link
