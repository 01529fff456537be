// Many uploads in one process: descriptors and memory stay flat.
#include <gtest/gtest.h>

#include "image/hex_reader.h"
#include "sim/simulator.h"
#include "tests/support/device_upload.h"
#include "tests/support/full_image.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

TEST(Soak, TwoHundredFullMemoryUploadsLeakNothing) {
  support::TempDir dir;
  const auto file = dir.Write("full.hex", support::FullMemoryHex(127));
  picboot::Simulator sim;
  int fdsAt10 = 0;
  long rssAt10 = 0;
  for (int run = 1; run <= 200; ++run) {
    image::CodeTable table;
    table = image::ReadHexFile(file, true);
    const auto outcome = support::UploadToDevice(sim.SlavePath(), table, dir / "test.log");
    ASSERT_EQ(outcome.box, support::kSuccessBox) << "run " << run;
    ASSERT_TRUE(sim.WaitForSessions(static_cast<std::size_t>(run), std::chrono::seconds(5)));
    if (run == 10) {
      fdsAt10 = support::OpenDescriptorCount();
      rssAt10 = support::ResidentKb();
    }
  }
  EXPECT_EQ(sim.Written().count(), 8096u);
  EXPECT_EQ(support::OpenDescriptorCount(), fdsAt10);
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(support::ResidentKb() - rssAt10, 2048) << "resident memory grew";
  }
  std::printf("soak: 200 uploads, %d descriptors, resident %ld kB at run 10 and %ld kB at 200\n",
              fdsAt10, rssAt10, support::ResidentKb());
}

}  // namespace
}  // namespace picupload
