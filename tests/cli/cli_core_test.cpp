#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/cli_options.h"
#include "cli/console_host.h"
#include "cli/listing.h"

namespace picupload::cli {
namespace {

Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "picupload-cli");
  return ParseArguments(static_cast<int>(args.size()), args.data());
}

TEST(CliOptions, ParsesTheUploadForm) {
  const Options o = Parse({"--port", "12", "--bluetooth", "--erase-bootloader", "--yes", "--log",
                           "/tmp/x.log", "--quiet", "fw.hex"});
  EXPECT_EQ(o.mode, Mode::kUpload);
  EXPECT_EQ(o.port, 12);
  EXPECT_TRUE(o.bluetooth && o.eraseBootloader && o.yes && o.quiet);
  EXPECT_EQ(o.logPath, "/tmp/x.log");
  EXPECT_EQ(o.file, "fw.hex");
  EXPECT_EQ(Parse({"fw.hex"}).port, 1);
  EXPECT_EQ(Parse({"--list", "fw.hex"}).mode, Mode::kList);
  EXPECT_EQ(Parse({"--device", "/dev/ttyUSB0", "fw.hex"}).device, "/dev/ttyUSB0");
  EXPECT_EQ(Parse({"--help"}).mode, Mode::kHelp);
}

TEST(CliOptions, RejectsBadUsage) {
  for (const auto& args :
       std::vector<std::vector<const char*>>{{},
                                             {"--port", "0", "fw.hex"},
                                             {"--port", "256", "fw.hex"},
                                             {"--port", "3x", "fw.hex"},
                                             {"--port"},
                                             {"--port", "3", "--device", "/dev/x", "fw.hex"},
                                             {"--list", "--dry-run", "fw.hex"},
                                             {"--frobnicate", "fw.hex"},
                                             {"a.hex", "b.hex"}}) {
    EXPECT_THROW(Parse(args), std::invalid_argument) << (args.empty() ? "(none)" : args[0]);
  }
}

TEST(Listing, ShowsEveryEntryKeyCountsAndTheChecksum) {
  const image::TTCodeStruc table = {
      {0x0004, 0x00, 0x09, true, 2}, {0x0005, 0x3F, 0xFF, false, 0}, {0x1FA0, 0x3F, 0xFF, true, 1}};
  EXPECT_EQ(ListingText(table), "0004 0009 (2)\n0005 3FFF\n1FA0 3FFF (1)\nchecksum 0x0285\n");
  EXPECT_EQ(DryRunText(table, true), " $00 $04 $04 $09 $00 $FF $3F $B1\nchecksum 0x0285\n");
  EXPECT_EQ(FrameCount(table, true), 1u);
  EXPECT_EQ(FrameCount(table, false), 2u);
  EXPECT_EQ(ChecksumLine({}), "checksum 0x0000\n");
}

TEST(ProgressBar, FillsInProportion) {
  EXPECT_EQ(ProgressBarText(0, 0, 4, 0.0, 10), "[----------]   0%  0/4 frames  0.0 s");
  EXPECT_EQ(ProgressBarText(50, 2, 4, 1.25, 10), "[#####-----]  50%  2/4 frames  1.2 s");
  EXPECT_EQ(ProgressBarText(100, 4, 4, 2.0, 10), "[##########] 100%  4/4 frames  2.0 s");
}

}  // namespace
}  // namespace picupload::cli
