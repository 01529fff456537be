// Whole uploads through the CLI's code path (the programming worker over the POSIX serial port)
// into the simulator pacing bytes at 115200 baud, over a wired line, a link with a fixed reply
// latency and a Bluetooth link, one frame per HEX record and in merged frames. Each against the
// ideal for its link:
//
//   ideal = settle + 0.1 s + quiet + 10 bits x bytes / 115200 + round trips x latency + flash
//
// bytes: the opening frame, the poll and its answer, every frame and its acknowledgement;
// round trips: the poll and every frame; latency: the reply latency, or both ways of the
// Bluetooth delay; settle: the 1 s after opening a Bluetooth port; 0.1 s: the wait before the
// first poll; quiet: the three silent reads (3 read timeouts) after the answer, which drop a late
// second answer, and again after the last frame's answer, which must be its only one. Prints one
// Markdown table row per case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "image/hex_reader.h"
#include "link/programming_worker.h"
#include "link/serial_port.h"
#include "link/upload_frames.h"
#include "sim/simulator.h"
#include "tests/support/full_image.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace picupload;
using std::chrono::milliseconds;

constexpr int kBaud = 115200;

struct Link {
  const char* name;
  milliseconds replyLatency{0};
  milliseconds bluetoothDelay{0};
  bool bluetooth = false;  // the host's Bluetooth option, as a user of such a link ticks it
};

struct Case {
  int wordsPerRecord;
  std::size_t mergedFrameWords;
  Link link;
  int flashUsPer4Words = 0;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

struct Ideal {
  double seconds = 0;
  std::size_t frames = 0;
};

Ideal IdealFor(const Case& c, const image::CodeTable& table) {
  std::size_t bytes = link::kOpeningFrameSize + 1 + 2;
  double flashUs = 0;
  Ideal ideal;
  link::WorkBuffer buffer{};
  link::ForEachCodeFrame(table, true, c.mergedFrameWords, buffer,
                         [&](const link::CodeFrame&, std::span<const std::uint8_t> frame) {
                           bytes += frame.size() + 1;
                           const std::size_t blocks = ((frame.size() - 4) / 2 + 3) / 4;
                           flashUs += c.flashUsPer4Words * static_cast<double>(blocks);
                           ++ideal.frames;
                         });
  const double latency =
      std::chrono::duration<double>(c.link.replyLatency + 2 * c.link.bluetoothDelay).count();
  const auto timeouts = link::TimeoutsFor(c.link.bluetooth);
  const double settle =
      c.link.bluetooth ? std::chrono::duration<double>(link::kBluetoothSettle).count() : 0.0;
  const double quiet = 2 * 3 * std::chrono::duration<double>(timeouts.readConstant).count();
  ideal.seconds = settle + std::chrono::duration<double>(link::kPollWait).count() + quiet +
                  static_cast<double>(bytes) * 10.0 / kBaud +
                  static_cast<double>(ideal.frames + 1) * latency + flashUs / 1e6;
  return ideal;
}

// The measured seconds, keyed by everything but the frame option, for the speed-up column.
std::map<std::string, double> g_perRecordSeconds;

void Measure(const Case& c) {
  support::TempDir dir;
  const auto table =
      image::ParseHexText(support::FullMemoryHex(c.wordsPerRecord), "full.hex", true);
  const Ideal ideal = IdealFor(c, table);

  picboot::SimOptions options;
  options.baud = kBaud;
  options.flashWritePer4Words = std::chrono::microseconds(c.flashUsPer4Words);
  options.replyLatency = c.link.replyLatency;
  options.bluetoothDelay = c.link.bluetoothDelay;
  picboot::Simulator sim(options);

  support::RecordingHost host;
  link::SystemClock clock;
  link::UploadOptions upload;
  upload.bluetooth = c.link.bluetooth;
  upload.mergedFrameWords = c.mergedFrameWords;
  const std::string device = sim.SlavePath();
  auto worker = link::ProgrammingWorker::Create(
      upload, table,
      {host, clock,
       [&](int, bool bluetooth) { return link::OpenSerialDevice(device, bluetooth, clock); },
       dir / "test.log"});
  const auto start = std::chrono::steady_clock::now();
  host.RunToEnd(*worker, std::chrono::seconds(120));
  const double measured =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  sim.WaitForSessions(1, std::chrono::seconds(10));
  const auto sessions = sim.Sessions();
  std::vector<double> turnaroundMs;
  if (!sessions.empty()) {
    const auto& seen = sessions[0].frames;
    for (std::size_t i = 1; i < seen.size(); ++i)
      turnaroundMs.push_back((seen[i].firstByteUs - seen[i - 1].replyUs) / 1000.0);
  }

  const std::string key =
      std::to_string(c.wordsPerRecord) + c.link.name + std::to_string(c.flashUsPer4Words);
  std::string speedUp = "";
  if (c.mergedFrameWords == 0) {
    g_perRecordSeconds[key] = measured;
  } else if (g_perRecordSeconds.count(key) != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f x", g_perRecordSeconds[key] / measured);
    speedUp = text;
  }
  const std::string frameOption = c.mergedFrameWords == 0
                                      ? "per record"
                                      : "--frame-words " + std::to_string(c.mergedFrameWords);
  std::printf(
      "| %d words (%d-byte) | %s%s | %s | %zu | %.3f s | %.3f s | **%.3f** | %s | %.2f ms, %.2f "
      "ms | %s |\n",
      c.wordsPerRecord, 2 * c.wordsPerRecord, c.link.name,
      c.flashUsPer4Words != 0 ? ", flash 2 ms per 4 words" : "", frameOption.c_str(), ideal.frames,
      ideal.seconds, measured, measured / ideal.seconds, speedUp.c_str(),
      Percentile(turnaroundMs, 0.5), Percentile(turnaroundMs, 0.99),
      host.outcome.Succeeded() ? "ok" : host.box.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  const Link wired{"wired"};
  const Link latency{"16 ms reply latency", milliseconds(16)};
  const Link bluetooth{"Bluetooth, 20 ms each way", milliseconds(0), milliseconds(20), true};
  std::printf(
      "| records | link | frames sent | frames | ideal | measured | measured / ideal | speed-up "
      "| host turnaround per frame (median, p99) | outcome |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Link& link : {wired, latency, bluetooth})
    for (const int words : {8, 127})
      for (const std::size_t merged : {std::size_t{0}, link::kMaxFrameWords})
        Measure({words, merged, link});
  for (const int words : {8, 127}) Measure({words, 0, wired, 2000});
  return 0;
}
