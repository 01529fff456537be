// Many uploads in one process: descriptors and memory stay flat.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "image/hex_reader.h"
#include "sim/simulator.h"
#include "tests/support/device_upload.h"
#include "tests/support/full_image.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

// Measured after the first full image: what the allocator keeps from then on is its own.
constexpr int kWarmUpRuns = 5;
constexpr int kRuns = 25;

// The process's threads: a worker that outlives its upload stays among them.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// One board, one upload after another, as a user programs board after board. Every upload waits
// out the quiet line after detection and after its last frame whatever its size, so the count
// of runs sets the time; every fifth run sends the full memory and the others a small program:
// a leak per upload shows either way, and the full image still goes through every part of the
// path, last of all.
TEST(Soak, TwentyFiveUploadsLeakNothing) {
  support::TempDir dir;
  const std::filesystem::path full = dir.Write("full.hex", support::FullMemoryHex(127));
  const std::filesystem::path small =
      std::filesystem::path(PICUPLOAD_FIXTURES) / "blink.inhx32.hex";
  picboot::Simulator sim;
  int fdsAtWarmUp = 0, threadsAtWarmUp = 0;
  long rssAtWarmUp = 0;
  for (int run = 1; run <= kRuns; ++run) {
    // Read anew each time, as the window reads the file at every run.
    const image::CodeTable table = image::ReadHexFile(run % 5 == 0 ? full : small, true);
    const auto outcome = support::UploadToDevice(sim.SlavePath(), table, dir / "test.log");
    ASSERT_EQ(outcome.box, support::kSuccessBox) << "run " << run;
    ASSERT_TRUE(sim.WaitForSessions(static_cast<std::size_t>(run), std::chrono::seconds(5)));
    if (run == kWarmUpRuns) {
      fdsAtWarmUp = support::OpenDescriptorCount();
      threadsAtWarmUp = ThreadCount();
      rssAtWarmUp = support::ResidentKb();
    }
  }
  static_assert(kRuns % 5 == 0, "the last run sends the full memory");
  EXPECT_EQ(sim.Written().count(), 8096u);
  EXPECT_EQ(support::OpenDescriptorCount(), fdsAtWarmUp);
  EXPECT_EQ(ThreadCount(), threadsAtWarmUp);
  if (kResidentMemoryIsMeaningful) {
    // A code table of the full memory alone takes nearly 100 kB: one lost at every full run,
    // or a lost worker's stack and buffers at every run, goes over this.
    EXPECT_LT(support::ResidentKb() - rssAtWarmUp, 512) << "resident memory grew";
  }
  std::printf("soak: %d uploads, %d descriptors, resident %ld kB at run %d and %ld kB at %d\n",
              kRuns, fdsAtWarmUp, rssAtWarmUp, kWarmUpRuns, support::ResidentKb(), kRuns);
}

}  // namespace
}  // namespace picupload
