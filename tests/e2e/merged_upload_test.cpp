// picupload-cli --frame-words into the simulator: records merged into large frames still put
// every word where the file says.
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/support/full_image.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace picupload {
namespace {

constexpr unsigned kImageWords = 0x1FA0;  // everything below the bootloader

// The word FullMemoryHex puts at `address`, from its own definition.
std::uint16_t FullImageWord(unsigned address) {
  return static_cast<std::uint16_t>((address * 0x9E5u + 0x123u) & 0x3FFFu);
}

std::string Hex2(unsigned byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte & 0xFFu);
  return text;
}

// Guards against merged frames that lose, repeat or misplace words at record boundaries, and
// against the option not reaching the upload: 1012 records of 8 words go out as frames of 127
// words (the last one the 95 words left), each acknowledged, and the chip holds the image.
TEST(MergedUpload, FullImageInSmallRecordsGoesOutInFramesOf127Words) {
  support::TempDir dir;
  const auto file = dir.Write("full.hex", support::FullMemoryHex(8));
  const auto log = dir / "test.log";
  picboot::Simulator sim;
  const auto result =
      support::RunProcess({PICUPLOAD_CLI, "--device", sim.SlavePath(), "--frame-words", "127",
                           "--log", log.string(), "--quiet", file.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Programmation complete and successful, please do OFF/ON cycle !!\n");
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5))) << "the session did not end";

  std::array<std::uint16_t, picboot::kMemoryWords> expected;
  expected.fill(picboot::kErased);
  std::bitset<picboot::kMemoryWords> expectedWritten;
  for (unsigned address = 0; address < kImageWords; ++address) {
    expected[address] = FullImageWord(address);
    expectedWritten.set(address);
  }
  EXPECT_TRUE(sim.Memory() == expected) << "the chip's memory differs from the image";
  EXPECT_EQ(sim.Written(), expectedWritten);
  EXPECT_EQ(sim.Sessions()[0].badSums, 0);

  // The log: each frame's line, then "OK". A frame starts with its address (high byte first)
  // and twice its word count, and holds 3 + 2 x words + 1 bytes, each written " $XX".
  std::vector<std::string> lines;
  std::istringstream text(support::ReadText(log));
  for (std::string line; std::getline(text, line);) {
    ASSERT_FALSE(line.empty());
    if (line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u * 64u);
  for (unsigned frame = 0; frame < 64; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const unsigned address = frame * 127;
    const unsigned words = frame < 63 ? 127 : kImageWords - 63 * 127;
    const std::string& line = lines[2 * frame];
    EXPECT_EQ(line.substr(0, 12),
              " $" + Hex2(address >> 8) + " $" + Hex2(address) + " $" + Hex2(2 * words));
    EXPECT_EQ(line.size(), 4 * (3 + 2 * words + 1));
    // The first word, low byte first.
    const unsigned first = FullImageWord(address);
    EXPECT_EQ(line.substr(12, 8), " $" + Hex2(first) + " $" + Hex2(first >> 8));
    EXPECT_EQ(lines[2 * frame + 1], "OK");
  }
}

}  // namespace
}  // namespace picupload
