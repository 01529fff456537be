// A whole upload through the CLI's code path into the simulator pacing bytes at 115200 baud,
// against the wire's own limit: every byte on the wire at 10 bits, plus the fixed 100 ms wait
// before the first poll. Prints the ratio and the host's turnaround per frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

#include "image/hex_reader.h"
#include "link/programming_worker.h"
#include "link/upload_frames.h"
#include "sim/simulator.h"
#include "tests/support/device_upload.h"
#include "tests/support/full_image.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace picupload;

constexpr int kBaud = 115200;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

void Measure(int wordsPerRecord, int flashUsPer4Words) {
  support::TempDir dir;
  const auto table = image::ParseHexText(support::FullMemoryHex(wordsPerRecord), "full.hex", true);

  // The wire's limit.
  std::size_t bytes = 4 + 1 + 2;
  double flashUs = 0;
  std::size_t frames = 0;
  link::WorkBuffer buffer{};
  link::ForEachCodeFrame(table, true, buffer,
                         [&](const link::CodeFrame&, std::span<const std::uint8_t> frame) {
                           bytes += frame.size() + 1;
                           const std::size_t blocks = ((frame.size() - 4) / 2 + 3) / 4;
                           flashUs += flashUsPer4Words * static_cast<double>(blocks);
                           ++frames;
                         });
  const double idealS = 0.1 + static_cast<double>(bytes) * 10.0 / kBaud + flashUs / 1e6;

  picboot::SimOptions options;
  options.baud = kBaud;
  options.flashWritePer4Words = std::chrono::microseconds(flashUsPer4Words);
  picboot::Simulator sim(options);
  const auto outcome = support::UploadToDevice(sim.SlavePath(), table, dir / "test.log");
  const double measuredS = outcome.seconds;
  sim.WaitForSessions(1, std::chrono::seconds(10));
  const auto sessions = sim.Sessions();
  std::vector<double> turnaroundMs;
  if (!sessions.empty()) {
    const auto& seen = sessions[0].frames;
    for (std::size_t i = 1; i < seen.size(); ++i)
      turnaroundMs.push_back((seen[i].firstByteUs - seen[i - 1].replyUs) / 1000.0);
  }
  std::printf(
      "| %3d words/record | %4zu frames | flash %4d us/4 words | ideal %7.3f s | measured %7.3f s "
      "| ratio %.3f | turnaround median %.3f ms, mean %.3f ms, p99 %.3f ms | %s |\n",
      wordsPerRecord, frames, flashUsPer4Words, idealS, measuredS, measuredS / idealS,
      Percentile(turnaroundMs, 0.5),
      turnaroundMs.empty() ? 0.0
                           : std::accumulate(turnaroundMs.begin(), turnaroundMs.end(), 0.0) /
                                 static_cast<double>(turnaroundMs.size()),
      Percentile(turnaroundMs, 0.99),
      outcome.box == link::kSuccessText ? "ok" : outcome.box.c_str());
}

}  // namespace

int main() {
  for (const int flash : {0, 2000})
    for (const int words : {8, 127}) Measure(words, flash);
  return 0;
}
