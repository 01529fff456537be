// The time left of an upload and --frame-words as the CLI shows them, without a port.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/estimate.h"
#include "cli/listing.h"

namespace picupload::cli {
namespace {

Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "picupload-cli");
  return ParseArguments(static_cast<int>(args.size()), args.data());
}

TEST(Estimate, FramesLeftTimesTheMeanRoundTripSoFar) {
  struct Case {
    std::size_t done, total;
    double seconds;
    std::optional<double> left;
    const char* why;
  };
  const Case cases[] = {
      {5, 10, 2.5, 2.5, "half done takes as long again"},
      {1, 5, 0.4, 1.6, "one frame measured"},
      {1, 1012, 0.02, 20.22, "many frames left"},
      {3, 64, 1.5, 30.5, "a mean, not the last frame"},
      {0, 10, 1.0, std::nullopt, "nothing measured before the first frame"},
      {10, 10, 3.0, std::nullopt, "nothing left"},
      {12, 10, 3.0, std::nullopt, "more frames than counted must not go negative"},
      {3, 10, 0.0, std::nullopt, "no time has passed"},
      {3, 10, -1.0, std::nullopt, "a clock that went back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto left = RemainingSeconds(c.done, c.total, c.seconds);
    ASSERT_EQ(left.has_value(), c.left.has_value());
    if (left) {
      EXPECT_NEAR(*left, *c.left, 1e-9);
    }
  }
}

TEST(Estimate, EtaTextHasOneDecimal) {
  EXPECT_EQ(EtaText(3.24), "ETA 3.2 s");
  EXPECT_EQ(EtaText(0.04), "ETA 0.0 s");
  EXPECT_EQ(EtaText(61.96), "ETA 62.0 s");
}

TEST(FrameWordsOption, TakesEightTo127WordsAndDefaultsToOneFramePerRecord) {
  EXPECT_EQ(Parse({"fw.hex"}).mergedFrameWords, 0u);
  EXPECT_EQ(Parse({"--frame-words", "8", "fw.hex"}).mergedFrameWords, 8u);
  EXPECT_EQ(Parse({"--frame-words", "127", "--dry-run", "fw.hex"}).mergedFrameWords, 127u);
  EXPECT_EQ(UploadOptionsFor(Parse({"--frame-words", "64", "fw.hex"})).mergedFrameWords, 64u);
}

// Two records of two words that follow each other: one frame when merged, two otherwise.
const image::CodeTable kTwoRecords = {{0x0000, 0x01, 0x8A, true, 2},
                                      {0x0001, 0x3F, 0xFF, false, 0},
                                      {0x0002, 0x00, 0x00, true, 2},
                                      {0x0003, 0x28, 0x05, false, 0}};

TEST(FrameWordsOption, DryRunAndListShowTheMergedFrames) {
  // The default outputs stay as they were.
  EXPECT_EQ(DryRunText(kTwoRecords, true),
            " $00 $00 $04 $8A $01 $FF $3F $33\n $00 $02 $04 $00 $00 $05 $28 $CD\n"
            "checksum 0x01F6\n");
  // Merged: four words, count byte 8; the bytes sum to 0x1FE, so the checksum is 0x02.
  EXPECT_EQ(DryRunText(kTwoRecords, true, 8),
            " $00 $00 $08 $8A $01 $FF $3F $00 $00 $05 $28 $02\nchecksum 0x01F6\n");
  EXPECT_EQ(MergedFrameCountLine(kTwoRecords, true, 8),
            "frames with --frame-words 8: 1 (2 with one frame per HEX record)\n");
}

}  // namespace
}  // namespace picupload::cli
