/*
 * Checks how upload frames are built from a code table and how replies, log lines and progress are
 * read. A code frame is the run's address (high byte, then low), a count byte of twice the words,
 * each word low byte then high, and a last byte that brings the byte sum to zero modulo 256. Runs
 * builds key entries followed by their words, and SumOf checks that zero sum over a built frame.
 */
#include "link/upload_frames.h"

#include <gtest/gtest.h>

#include <numeric>

#include "common/error.h"
#include "tests/support/expect_throw.h"

namespace picupload::link {
namespace {

using image::ProgramWord;

// A table of runs: each run is (address, word count, words present), words 0x0100 + k.
CodeTable Runs(std::initializer_list<std::array<int, 3>> runs) {
  // Each run gives present entries, the first a key entry carrying count; a present below count
  // models a run whose words stop early, as in RunShortenedAtTheTop.
  CodeTable table;
  for (const auto& [address, count, present] : runs)
    for (int k = 0; k < present; ++k)
      table.push_back({static_cast<std::uint16_t>(address + k), 0x01, static_cast<std::uint8_t>(k),
                       k == 0, k == 0 ? count : 0});
  return table;
}

// Byte sum kept to its low byte: 0 for every well-formed code frame.
unsigned SumOf(std::span<const std::uint8_t> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFFu;
}

TEST(OpeningFrame, IsAlways1D021C3B) {
  WorkBuffer buffer{};
  const auto frame = BuildOpeningFrame(buffer);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()),
            (std::vector<std::uint8_t>{0x1D, 0x02, 0x1C, 0x3B}));
  // The buffer holds the four frame bytes and zeros: 0x1D + 0x02 + 0x1C = 0x3B, plus the last byte
  // 0x3B, gives 0x76.
  EXPECT_EQ(ByteSum(buffer), 0x3B + 0x3B);  // all but the last byte of the 400
}

TEST(Replies, DetectionNeedsExactly1KAndAcknowledgementExactlyK) {
  // 0x31 0x4B is "1K" and 0x4B alone "K"; 0x4E in place of 'K' must fail both checks.
  const std::uint8_t oneK[] = {0x31, 0x4B}, oneX[] = {0x31, 0x4E}, k[] = {0x4B}, n[] = {0x4E};
  EXPECT_TRUE(IsBootloaderDetected(oneK));
  EXPECT_FALSE(IsBootloaderDetected({oneK, 1}));  // "1" alone
  EXPECT_FALSE(IsBootloaderDetected(oneX));
  EXPECT_FALSE(IsBootloaderDetected({}));
  EXPECT_TRUE(IsAcknowledgement(k));
  EXPECT_FALSE(IsAcknowledgement(n));
  EXPECT_FALSE(IsAcknowledgement({}));
}

struct FrameCase {
  const char* name;
  CodeTable table;
  bool protectBootloader;
  std::size_t length;  // 0: nothing sent
  std::uint8_t byte2;
  // Index of the last table entry the frame consumes, so the walk can go on from the entry after
  // it.
  std::size_t lastIndex;
};
void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

class CodeFrames : public testing::TestWithParam<FrameCase> {};

// Lengths are 3 header bytes, 2 per word and 1 sum byte: eight words give 3 + 16 + 1 = 20 with
// count 0x10. Under protection the run at 0x1F9C keeps only 0x1F9C to 0x1F9F, 12 bytes, yet
// lastIndex still covers all eight entries.
TEST_P(CodeFrames, HaveTheirLengthCountAndZeroSum) {
  const FrameCase& c = GetParam();
  WorkBuffer buffer{};
  const CodeFrame frame = BuildCodeFrame(c.table, 0, c.protectBootloader, buffer);
  EXPECT_EQ(frame.length, c.length);
  EXPECT_EQ(frame.lastIndex, c.lastIndex);
  EXPECT_EQ(frame.address, c.table[0].address);
  // A run wholly inside 0x1FA0 to 0x1FFF under protection sends nothing, but still reports its
  // address and last index.
  if (c.length == 0) return;
  EXPECT_EQ(buffer[0], c.table[0].address >> 8);
  EXPECT_EQ(buffer[1], c.table[0].address & 0xFF);
  EXPECT_EQ(buffer[2], c.byte2);
  EXPECT_EQ(SumOf({buffer.data(), frame.length}), 0u);
  // Low byte first, then high byte, for each word.
  EXPECT_EQ(buffer[3], c.table[0].low);
  EXPECT_EQ(buffer[4], c.table[0].high);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodeFrames,
    testing::Values(
        FrameCase{"EightWordsAtZero", Runs({{0, 8, 8}}), true, 20, 0x10, 7},
        FrameCase{"Record127Words", Runs({{0x100, 127, 127}}), true, 258, 0xFE, 126},
        FrameCase{"TrimmedAt1FA0", Runs({{0x1F9C, 8, 8}}), true, 12, 0x08, 7},
        FrameCase{"UntrimmedAt1F9C", Runs({{0x1F9C, 8, 8}}), false, 20, 0x10, 7},
        FrameCase{"WhollyInTheRegion", Runs({{0x1FA0, 4, 4}}), true, 0, 0, 3},
        FrameCase{"WhollyInTheRegionUntrimmed", Runs({{0x1FA0, 4, 4}}), false, 12, 0x08, 3},
        FrameCase{"RunShortenedAtTheTop", Runs({{0x1FFE, 4, 2}, {0, 2, 2}}), false, 8, 0x04, 1},
        FrameCase{"EndsBeforeTheNextRun", Runs({{0x10, 8, 3}, {0x20, 1, 1}}), true, 10, 0x06, 2}),
    [](const testing::TestParamInfo<FrameCase>& p) { return p.param.name; });

// Entries: the 0x00 run at 0 and 1, a stray non-key word at 2, the 0x1FA0 run at 3 and 4, the 0x10
// run at 5; protection drops the 0x1FA0 run, so two frames reach the callback.
TEST(CodeFrames, WalkSendsOneFramePerRunAndSkipsStrayEntries) {
  CodeTable table = Runs({{0x00, 2, 2}, {0x1FA0, 2, 2}, {0x10, 1, 1}});
  table.insert(table.begin() + 2, ProgramWord{0x40, 0, 0, false, 0});  // not a key entry
  std::vector<std::pair<std::uint16_t, std::size_t>> seen;
  WorkBuffer buffer{};
  ForEachCodeFrame(table, true, buffer, [&](const CodeFrame& f, std::span<const std::uint8_t>) {
    seen.emplace_back(f.address, f.lastIndex);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint16_t, std::size_t>>{{0x00, 1}, {0x10, 5}}));
}

TEST(LogLine, IsSpaceDollarHexPerByte) {
  const CodeTable table = {{0x0000, 0x01, 0x8A, true, 2}, {0x0001, 0x3F, 0xFF, false, 0}};
  WorkBuffer buffer{};
  const CodeFrame frame = BuildCodeFrame(table, 0, true, buffer);
  // Words 0x018A and 0x3FFF at 0: count $04, and 4 + 0x8A + 0x01 + 0xFF + 0x3F = 0x1CD, so the
  // last byte is 0x100 - 0xCD = 0x33.
  EXPECT_EQ(LogLine({buffer.data(), frame.length}), " $00 $00 $04 $8A $01 $FF $3F $33");
}

TEST(Progress, RoundsHalfToEven) {
  // Exact halves go to the even neighbour: 87.5 up to 88, 12.5 down to 12; a zero total gives 0.
  EXPECT_EQ(ProgressPercent(7, 8), 88);  // 87.5
  EXPECT_EQ(ProgressPercent(1, 8), 12);  // 12.5
  EXPECT_EQ(ProgressPercent(3, 8), 38);  // 37.5
  EXPECT_EQ(ProgressPercent(5, 8), 62);  // 62.5
  EXPECT_EQ(ProgressPercent(1, 3), 33);
  EXPECT_EQ(ProgressPercent(9, 10), 90);  // the last frame of a 10-entry table
  EXPECT_EQ(ProgressPercent(0, 0), 0);
}

TEST(CodeFrames, ARunLongerThanAFrameCarriesIsRefused) {
  // The count byte carries twice the words: 127 words (0xFE) fill the largest frame, 258 bytes;
  // 128 would need a count of 256, which the byte cannot hold, although their 260 bytes would
  // fit the 400-byte work buffer. 250 words (504 bytes) would not: refused before any is written.
  struct Case {
    int address;
    int words;
    std::size_t length;   // of the frame built; 0 when refused
    const char* refusal;  // the message when refused
  };
  const Case cases[] = {
      {0x0000, 127, 258, nullptr},
      {0x0040, 128, 0, "The record at 0x0040 holds 128 words, more than a frame carries (127) !"},
      {0x0040, 250, 0, "The record at 0x0040 holds 250 words, more than a frame carries (127) !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    WorkBuffer buffer{};
    const CodeTable table = Runs({{c.address, c.words, c.words}});
    if (c.refusal == nullptr) {
      // Unprotected, so only the count byte limits the frame: 127 words give 3 + 254 + 1 = 258
      // bytes.
      EXPECT_EQ(BuildCodeFrame(table, 0, false, buffer).length, c.length);
      EXPECT_EQ(buffer[2], 0xFE);
    } else {
      EXPECT_THROW_MSG(BuildCodeFrame(table, 0, false, buffer), Error, c.refusal);
    }
  }
}

}  // namespace
}  // namespace picupload::link
