// Many uploads in one process: descriptors and memory stay flat.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/hex_reader.h"
#include "sim/simulator.h"
#include "tests/support/device_upload.h"
#include "tests/support/full_image.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

// Five boards at once, each with uploads one after another: every upload spends most of its
// time waiting for a quiet line (after detection and after its last frame, whatever its size),
// so boards side by side keep the count of uploads without adding up their waits.
constexpr std::size_t kBoards = 5;
constexpr int kRounds = 5;
constexpr int kRuns = static_cast<int>(kBoards) * kRounds;
// Measured after the first round, which held the first full image: what the allocator keeps
// from then on is its own.
constexpr int kWarmUpRuns = static_cast<int>(kBoards);

// The process's threads: a worker that outlives its upload stays among them.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// Board after board, as a user programs them, on five lines at once. One upload in each round
// of five sends the full memory (each board gets it once, the last board last of all) and the
// others a small program: a leak per upload shows either way, and the full image still goes
// through every part of the path.
TEST(Soak, TwentyFiveUploadsLeakNothing) {
  // One heap for every thread: glibc would give each of the uploads at once an arena of its own
  // and keep its freed memory there, growth that is no leak.
  ASSERT_EQ(::mallopt(M_ARENA_MAX, 1), 1);
  support::TempDir dir;
  const std::filesystem::path full = dir.Write("full.hex", support::FullMemoryHex(127));
  const std::filesystem::path small =
      std::filesystem::path(PICUPLOAD_FIXTURES) / "blink.inhx32.hex";
  std::vector<std::unique_ptr<picboot::Simulator>> boards;
  for (std::size_t board = 0; board < kBoards; ++board)
    boards.push_back(std::make_unique<picboot::Simulator>());
  int fdsAtWarmUp = 0, threadsAtWarmUp = 0;
  long rssAtWarmUp = 0;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::string> boxes(kBoards);
    std::vector<std::thread> uploads;
    for (std::size_t board = 0; board < kBoards; ++board) {
      uploads.emplace_back([&, board] {
        try {
          // Read anew each time, as the window reads the file at every run.
          const image::CodeTable table =
              image::ReadHexFile(static_cast<int>(board) == round - 1 ? full : small, true);
          const auto log = dir / ("test" + std::to_string(board) + ".log");
          boxes[board] = support::UploadToDevice(boards[board]->SlavePath(), table, log).box;
        } catch (const std::exception& e) {
          boxes[board] = e.what();
        }
      });
    }
    for (std::thread& upload : uploads) upload.join();
    for (std::size_t board = 0; board < kBoards; ++board) {
      const std::string run = "round " + std::to_string(round) + ", board " + std::to_string(board);
      ASSERT_EQ(boxes[board], support::kSuccessBox) << run;
      ASSERT_TRUE(
          boards[board]->WaitForSessions(static_cast<std::size_t>(round), std::chrono::seconds(5)))
          << run;
    }
    if (round * static_cast<int>(kBoards) == kWarmUpRuns) {
      fdsAtWarmUp = support::OpenDescriptorCount();
      threadsAtWarmUp = ThreadCount();
      rssAtWarmUp = support::ResidentKb();
    }
  }
  static_assert(kRounds == static_cast<int>(kBoards),
                "every board gets the full memory once, the last one last");
  for (const auto& board : boards) EXPECT_EQ(board->Written().count(), 8096u);
  EXPECT_EQ(support::OpenDescriptorCount(), fdsAtWarmUp);
  EXPECT_EQ(ThreadCount(), threadsAtWarmUp);
  if (kResidentMemoryIsMeaningful) {
    // A code table of the full memory alone takes nearly 100 kB: one lost at every full run,
    // or a lost worker's stack and buffers at every run, goes over this.
    EXPECT_LT(support::ResidentKb() - rssAtWarmUp, 512) << "resident memory grew";
  }
  std::printf(
      "soak: %d uploads on %d boards, %d descriptors, resident %ld kB at run %d and %ld kB "
      "at %d\n",
      kRuns, static_cast<int>(kBoards), fdsAtWarmUp, rssAtWarmUp, kWarmUpRuns,
      support::ResidentKb(), kRuns);
}

}  // namespace
}  // namespace picupload
