// Many uploads in one process: descriptors and memory stay flat.
#include <gtest/gtest.h>

#include <cstdio>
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

// Each upload waits out the quiet line after detection and after its last frame whatever its
// size, so the rounds run on several boards at once, as the CLI's --device list runs them: the
// same code paths, a fifth of the time.
constexpr int kBoards = 5;
constexpr int kWarmUpRounds = 3;  // per board, before the descriptors and memory are measured
constexpr int kRounds = 20;       // per board, in all

// One board's uploads from `first` to `last`; what went wrong, or empty. Every fifth upload
// and the last one send the full memory, the others a small program: a leak per upload shows
// either way, and the full image still goes through every part of the path.
std::string RunBoard(picboot::Simulator& sim, const support::TempDir& dir, int board, int first,
                     int last) {
  const std::string name = "board" + std::to_string(board);
  const image::CodeTable full = image::ReadHexFile(dir / "full.hex", true);
  const image::CodeTable small =
      image::ReadHexFile(std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex", true);
  for (int run = first; run <= last; ++run) {
    const bool sendFull = run % 5 == 0 || run == kRounds;
    const auto outcome =
        support::UploadToDevice(sim.SlavePath(), sendFull ? full : small, dir / (name + ".log"));
    if (outcome.box != support::kSuccessBox)
      return name + " run " + std::to_string(run) + ": " + outcome.box;
    if (!sim.WaitForSessions(static_cast<std::size_t>(run), std::chrono::seconds(5)))
      return name + " run " + std::to_string(run) + ": the session did not end";
  }
  return {};
}

// Rounds `first` to `last` on every board at once.
void RunRounds(std::vector<std::unique_ptr<picboot::Simulator>>& sims, const support::TempDir& dir,
               int first, int last) {
  std::vector<std::string> failures(sims.size());
  std::vector<std::thread> lanes;
  for (std::size_t i = 0; i < sims.size(); ++i)
    lanes.emplace_back(
        [&, i] { failures[i] = RunBoard(*sims[i], dir, static_cast<int>(i), first, last); });
  for (std::thread& lane : lanes) lane.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(Soak, AHundredUploadsOnFiveBoardsLeakNothing) {
  support::TempDir dir;
  dir.Write("full.hex", support::FullMemoryHex(127));
  std::vector<std::unique_ptr<picboot::Simulator>> sims;
  for (int i = 0; i < kBoards; ++i) sims.push_back(std::make_unique<picboot::Simulator>());

  RunRounds(sims, dir, 1, kWarmUpRounds);
  ASSERT_FALSE(testing::Test::HasFailure());
  const int fdsAfterWarmUp = support::OpenDescriptorCount();
  const long rssAfterWarmUp = support::ResidentKb();
  RunRounds(sims, dir, kWarmUpRounds + 1, kRounds);

  // The last upload sent the full memory below the bootloader.
  for (const auto& sim : sims) EXPECT_EQ(sim->Written().count(), 8096u);
  EXPECT_EQ(support::OpenDescriptorCount(), fdsAfterWarmUp);
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(support::ResidentKb() - rssAfterWarmUp, 2048) << "resident memory grew";
  }
  std::printf(
      "soak: %d uploads on %d boards, %d descriptors, resident %ld kB after the warm-up and "
      "%ld kB at the end\n",
      kBoards * kRounds, kBoards, fdsAfterWarmUp, rssAfterWarmUp, support::ResidentKb());
}

}  // namespace
}  // namespace picupload
