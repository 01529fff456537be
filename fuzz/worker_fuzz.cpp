// The worker over a channel whose replies are the fuzz input: it reports success only when every
// frame it sent was acknowledged with "K", and with the protection on it never sends a word of
// the bootloader region.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "link/programming_worker.h"
#include "tests/support/scripted_port.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace picupload;

void Check(bool condition) {
  if (!condition) std::abort();
}

class Clock final : public link::Clock {
 public:
  void Sleep(std::chrono::milliseconds duration) override { now += duration; }
  std::chrono::milliseconds Now() override { return now; }
  std::chrono::milliseconds now{0};
};

// Each read takes one control byte (how many bytes arrive) and then that many reply bytes.
class FuzzPort final : public link::SerialPort {
 public:
  FuzzPort(const std::uint8_t* data, std::size_t size) : input_(data, data + size) {}
  void Flush() override {}
  std::size_t DiscardInput() override { return 0; }
  void Write(std::span<const std::uint8_t> bytes) override {
    ++writes_;
    if (bytes.size() > 1) {  // opening frame (first write) or a code frame
      if (writes_ > 1) {
        frames.emplace_back(bytes.begin(), bytes.end());
        acknowledged.push_back(false);
      }
    }
  }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (input_.empty()) return 0;
    const std::size_t wanted = input_.front() % (buffer.size() + 1);
    input_.pop_front();
    std::size_t got = 0;
    while (got < wanted && !input_.empty()) {
      buffer[got++] = input_.front();
      input_.pop_front();
    }
    if (!frames.empty() && got == 1 && buffer[0] == 'K' && buffer.size() == 1)
      acknowledged.back() = true;
    return got;
  }
  void Close() override {}

  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<bool> acknowledged;

 private:
  std::deque<std::uint8_t> input_;
  int writes_ = 0;
};

class Host final : public link::UploadObserver {
 public:
  void Attempt(int, int) override {}
  void Detected() override {}
  void FrameAcknowledged(std::size_t frame, std::size_t frames, std::uint16_t,
                         int percent) override {
    Check(percent >= 0 && percent <= 100);
    Check(frame >= 1 && frame <= frames);
  }
  void Finished(const link::Outcome& ended) override {
    finished = true;
    outcome = ended;
  }
  bool finished = false;
  link::Outcome outcome;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: protection flag and table shape; byte 1: record length.
  const bool protectBootloader = (data[0] & 1) != 0;
  const int records = 1 + (data[0] >> 1) % 8;
  const int words = 1 + data[1] % 16;
  image::CodeTable table;
  for (int r = 0; r < records; ++r) {
    const int start = 0x1F90 + r * 9;  // runs around the bootloader's first word
    for (int k = 0; k < words && start + k <= image::kProgramMemoryEnd; ++k)
      table.push_back({static_cast<std::uint16_t>(start + k), 0x12, static_cast<std::uint8_t>(k),
                       k == 0, k == 0 ? words : 0});
  }
  FuzzPort port(data + 2, size - 2);
  Host host;
  Clock clock;
  // A folder of this process's own: parallel fuzzing jobs must not share (and lock) one log.
  static const support::TempDir dir;
  static const auto log = dir / "test.log";
  auto worker = link::ProgrammingWorker::Create(
      {.protectBootloader = protectBootloader}, table,
      {host, clock, [&](int, bool) { return std::make_unique<support::BorrowedPort>(port); }, log});
  worker->Start();
  worker->WaitFor();
  Check(host.finished && !host.outcome.message.empty());
  if (host.outcome.Succeeded())
    for (bool acknowledged : port.acknowledged) Check(acknowledged);
  for (const auto& frame : port.frames) {
    Check(frame.size() >= 6 && frame.size() == 4u + frame[2]);
    unsigned sum = 0;
    for (std::uint8_t b : frame) sum += b;
    Check((sum & 0xFF) == 0);
    const unsigned address = frame[0] * 256u + frame[1];
    if (protectBootloader) Check(address + frame[2] / 2u - 1 < image::kBootloaderStart);
  }
  return 0;
}
