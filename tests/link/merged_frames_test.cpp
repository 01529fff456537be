// Merged frames: words that follow each other go out in fewer, larger frames, for links where
// every round trip is slow.
#include <gtest/gtest.h>

#include <vector>

#include "common/error.h"
#include "link/upload_frames.h"
#include "tests/support/expect_throw.h"

namespace picupload::link {
namespace {

// Records of (address, words), each word 0x0100 + its position in the record.
CodeTable Records(std::initializer_list<std::array<int, 2>> records) {
  // Each (address, count) record adds count entries at consecutive addresses; only the first is
  // flagged as the record's start and carries count, the others carry 0.
  CodeTable table;
  for (const auto& [address, count] : records)
    for (int k = 0; k < count; ++k)
      table.push_back({static_cast<std::uint16_t>(address + k), 0x01, static_cast<std::uint8_t>(k),
                       k == 0, k == 0 ? count : 0});
  return table;
}

// A frame as the test sees it: its start address, its word count and the table index of the last
// word it covered, so three merged 8-word records give lastIndex 23.
struct Sent {
  std::uint16_t address;
  std::size_t words;
  std::size_t lastIndex;
};
bool operator==(const Sent& a, const Sent& b) {
  return a.address == b.address && a.words == b.words && a.lastIndex == b.lastIndex;
}
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{0x" << std::hex << s.address << std::dec << ", " << s.words << " words, last "
      << s.lastIndex << "}";
}

// Collects what ForEachCodeFrame sends for the table; a maxWords of 0 turns merging off, giving
// one frame per record.
std::vector<Sent> FramesOf(const CodeTable& table, std::size_t maxWords, bool protect) {
  std::vector<Sent> sent;
  WorkBuffer buffer{};
  ForEachCodeFrame(table, protect, maxWords, buffer,
                   [&](const CodeFrame& frame, std::span<const std::uint8_t> bytes) {
                     // Every frame must sum to zero modulo 256 with its checksum, and be 4 bytes
                     // longer than the data count at bytes[2]: two address bytes, the count byte
                     // and the checksum, with two data bytes per word.
                     unsigned sum = 0;
                     for (std::uint8_t b : bytes) sum += b;
                     EXPECT_EQ(sum & 0xFFu, 0u) << "frame at " << frame.address;
                     EXPECT_EQ(bytes.size(), 4u + bytes[2]);
                     sent.push_back({frame.address, bytes[2] / 2u, frame.lastIndex});
                   });
  return sent;
}

TEST(MergedFrames, FollowTheWordsAndNeverCrossAGap) {
  // With protection the 0x1FA0 record is dropped, so 16 words go out yet lastIndex still reaches
  // 23; a record that does not continue the previous address, or a full 127-word frame, opens a
  // new frame; a limit of 10 cuts 24 words into 10, 10 and 4.
  const struct {
    const char* name;
    CodeTable table;
    std::size_t maxWords;
    bool protect;
    std::vector<Sent> frames;
  } cases[] = {
      {"three records in a row become one frame",
       Records({{0x0000, 8}, {0x0008, 8}, {0x0010, 8}}),
       127,
       true,
       {{0x0000, 24, 23}}},
      {"a gap starts a new frame",
       Records({{0x0000, 8}, {0x0100, 8}}),
       127,
       true,
       {{0x0000, 8, 7}, {0x0100, 8, 15}}},
      {"a second record over the same words is its own frame",
       Records({{0x0000, 8}, {0x0000, 8}}),
       127,
       true,
       {{0x0000, 8, 7}, {0x0000, 8, 15}}},
      {"frames are cut at the word limit, even inside a record",
       Records({{0x0000, 8}, {0x0008, 8}, {0x0010, 8}}),
       10,
       true,
       {{0x0000, 10, 9}, {0x000A, 10, 19}, {0x0014, 4, 23}}},
      {"the bootloader region is left out of merged frames",
       Records({{0x1F90, 8}, {0x1F98, 8}, {0x1FA0, 8}}),
       127,
       true,
       {{0x1F90, 16, 23}}},
      {"and sent without the protection",
       Records({{0x1F90, 8}, {0x1F98, 8}, {0x1FA0, 8}}),
       127,
       false,
       {{0x1F90, 24, 23}}},
      {"the largest frame",
       Records({{0x0000, 127}, {0x007F, 1}}),
       127,
       true,
       {{0x0000, 127, 126}, {0x007F, 1, 127}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FramesOf(c.table, c.maxWords, c.protect), c.frames);
  }
  // Without merging, one frame per record as always.
  EXPECT_EQ(FramesOf(Records({{0x0000, 8}, {0x0008, 8}}), 0, true),
            (std::vector<Sent>{{0x0000, 8, 7}, {0x0008, 8, 15}}));
}

TEST(MergedFrames, CarryTheWordsLowByteFirst) {
  WorkBuffer buffer{};
  // Starts at entry 0 with room for 8 words; the table holds only two, so the frame is 3 header
  // bytes, 4 data bytes and the checksum.
  const CodeFrame frame = BuildMergedFrame(Records({{0x0040, 1}, {0x0041, 1}}), 0, 8, true, buffer);
  ASSERT_EQ(frame.length, 8u);
  // 0x0040: word 0x0100; 0x0041: word 0x0100; sum 00+40+04+00+01+00+01 = 0x46, so 0xBA.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x40, 0x04, 0x00, 0x01, 0x00, 0x01, 0xBA}));
}

TEST(MergedFrames, SizesOutsideEightTo127AreRefused) {
  WorkBuffer buffer{};
  const CodeTable table = Records({{0, 8}});
  // 7 and 128 sit just outside the accepted range, and the message names the refused count.
  for (const std::size_t words : {std::size_t{7}, std::size_t{128}}) {
    EXPECT_THROW_MSG(BuildMergedFrame(table, 0, words, true, buffer), Error,
                     "A frame carries 8 to 127 words, not " + std::to_string(words) + " !");
  }
}

}  // namespace
}  // namespace picupload::link
