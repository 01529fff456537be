// Files from real toolchains into the virtual board: a program of two modules linked by gplink
// with gputils' linker script, and the shapes srec_cat writes of that one image. Each shape the
// reader takes is uploaded by the built picupload-cli, dumped and compared word for word with
// the image gplink wrote, and seen running after a reset; each shape it refuses is refused
// before the board hears a byte.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "image/hex_reader.h"
#include "tests/board/board_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload::support {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kImages = PICUPLOAD_TOOLCHAIN_IMAGES;
// What gplink wrote: every other shape must put the same words into the chip.
const std::filesystem::path kLinked = kImages / "linked.inhx32.hex";
const std::string kLinkedLine = "Hello from two linked modules\r\n";

// The lines of a file as srec_cat wrote it, its records in reverse order: the extended address
// record still first and the end record still last, as a tool that sorts nothing may write them.
std::filesystem::path Reversed(const TempDir& dir, const std::filesystem::path& hex) {
  std::vector<std::string> lines;
  std::string text = ReadText(hex);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(lines.front().substr(7, 2), "04");
  EXPECT_EQ(lines.back().substr(0, 11), ":00000001FF");
  std::reverse(lines.begin() + 1, lines.end() - 1);
  text.clear();
  for (const auto& line : lines) text += line;
  return dir.Write("reversed.hex", text);
}

// The image is what the tests below claim: records at 0x0000, 0x0004, in page 1 and in page 2,
// all below the bootloader.
TEST(Toolchain, GplinkPlacedTheSectionsAtScatteredAddresses) {
  const ChipMemory linked = MemoryOf(kLinked, kAbsentWord);
  for (const unsigned address : {0x0000u, 0x0004u, 0x0005u, 0x0800u, 0x1000u})
    EXPECT_NE(linked[address], kAbsentWord) << std::hex << "nothing at 0x" << address;
  for (const unsigned address : {0x0003u, 0x0100u, 0x07FFu, 0x0FFFu})
    EXPECT_EQ(linked[address], kAbsentWord) << std::hex << "a word at 0x" << address;
  for (unsigned address = kTestImageEnd; address < kChipWords; ++address)
    ASSERT_EQ(linked[address], kAbsentWord) << std::hex << "a word at 0x" << address;
  // Both formats gplink writes give the same words.
  EXPECT_EQ(MemoryOf(kImages / "linked.inhx8m.hex", kAbsentWord), linked);
}

struct Record {
  int count, byteAddress, type;
  bool crlf;
};

std::vector<Record> Records(const std::filesystem::path& hex) {
  std::vector<Record> records;
  const std::string text = ReadText(hex);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const std::string_view fields = std::string_view(line).substr(1);
    records.push_back({image::HexByte(fields), image::HexWord(fields.substr(2)),
                       image::HexByte(fields.substr(6)), line.ends_with('\r')});
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return records;
}

// srec_cat wrote each shape it was asked for: an option it took in another sense would leave the
// upload tests below trying the same shape many times.
TEST(Toolchain, SrecCatWroteEachShape) {
  const auto largest = [](const std::vector<Record>& records) {
    int most = 0;
    for (const auto& record : records)
      if (record.type == 0) most = std::max(most, record.count);
    return most;
  };
  EXPECT_EQ(largest(Records(kImages / "srec.block16.hex")), 16);
  EXPECT_EQ(largest(Records(kImages / "srec.block32.hex")), 32);
  EXPECT_GT(largest(Records(kImages / "srec.block255.hex")), 64);
  EXPECT_EQ(largest(Records(kImages / "srec.block15.hex")), 15);
  // Ten bytes: some records start inside one of the chip's 4-word blocks.
  const auto ten = Records(kImages / "srec.block10.hex");
  EXPECT_EQ(largest(ten), 10);
  EXPECT_TRUE(std::any_of(ten.begin(), ten.end(), [](const Record& record) {
    return record.type == 0 && (record.byteAddress / 2) % 4 != 0;
  }));
  for (const char* file : {"srec.address16.hex", "linked.inhx8m.hex"}) {
    const auto records = Records(kImages / file);
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const Record& record) {
      return record.type == 4;
    })) << file;
  }
  const auto crlf = Records(kImages / "srec.crlf.hex");
  EXPECT_TRUE(
      std::all_of(crlf.begin(), crlf.end(), [](const Record& record) { return record.crlf; }));
  const auto block16 = Records(kImages / "srec.block16.hex");
  EXPECT_TRUE(std::none_of(block16.begin(), block16.end(),
                           [](const Record& record) { return record.crlf; }));
  // The gaps up to 0x0040 hold erased words now, the words of the image as they were.
  const ChipMemory filled = MemoryOf(kImages / "srec.filled.hex", kAbsentWord);
  const ChipMemory linked = MemoryOf(kLinked, kAbsentWord);
  for (unsigned address = 0; address < 0x40; ++address)
    EXPECT_EQ(filled[address],
              linked[address] == kAbsentWord ? image::kErasedWord : linked[address])
        << std::hex << "word 0x" << address;
  EXPECT_EQ(filled[0x40], kAbsentWord);
}

struct ShapeCase {
  const char* name;
  const char* file;  // in kImages
  bool reversed = false;
};

void PrintTo(const ShapeCase& shape, std::ostream* out) {
  *out << shape.name;
}

class ToolchainShape : public testing::TestWithParam<ShapeCase> {};

// The exact success text, the chip word for word as gplink's image has it, and the program's
// own line on the board's USART once a reset starts it.
TEST_P(ToolchainShape, UploadsIntoTheBoardAndRuns) {
  TempDir dir;
  const std::filesystem::path hex =
      GetParam().reversed ? Reversed(dir, kImages / GetParam().file) : kImages / GetParam().file;
  VirtualBoard board;
  const auto result = RunProcess({PICUPLOAD_CLI, "--quiet", "--device", board.Device(), "--log",
                                  (dir / "test.log").string(), hex.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, std::string(kSuccessBox) + "\n");
  EXPECT_NE(board.ResetAndListen(kLinkedLine, 5s).find(kLinkedLine), std::string::npos)
      << board.Output();
  EXPECT_TRUE(SameWords(board.StopAndDump(), FreshBoardAfter(kLinked)));
}

INSTANTIATE_TEST_SUITE_P(
    VirtualBoard, ToolchainShape,
    testing::Values(ShapeCase{"gplink_inhx32", "linked.inhx32.hex"},
                    ShapeCase{"gplink_inhx8m", "linked.inhx8m.hex"},
                    // 8 words a record, aligned to the chip's 4-word blocks
                    ShapeCase{"srec_cat_16_byte_records", "srec.block16.hex"},
                    // 5 words: records that start inside a block and cross into the next
                    ShapeCase{"srec_cat_10_byte_records", "srec.block10.hex"},
                    ShapeCase{"srec_cat_32_byte_records", "srec.block32.hex"},
                    // as long as each run of words goes, up to 40 words here
                    ShapeCase{"srec_cat_255_byte_records", "srec.block255.hex"},
                    // 16-bit addresses only, no extended address record
                    ShapeCase{"srec_cat_16_bit_addresses", "srec.address16.hex"},
                    ShapeCase{"srec_cat_crlf", "srec.crlf.hex"},
                    // gaps up to 0x0040 filled with erased words, which are sent as well
                    ShapeCase{"srec_cat_filled_gaps", "srec.filled.hex"},
                    // the first block's record sent last
                    ShapeCase{"records_in_reverse_order", "srec.block16.hex", true}),
    [](const auto& param) { return std::string(param.param.name); });

// Shapes the reader refuses, each with its exact message (and its reason where it has one),
// before a byte reaches the board: the chip is as it was, its first block not even erased.
TEST(VirtualBoard, ShapesTheReaderRefusesReachNoChip) {
  struct Refused {
    const char* file;
    std::string message;
  };
  const std::vector<Refused> cases = {
      // 15 bytes a record: the 8th word's two bytes in two records
      {"srec.block15.hex",
       "srec.block15.hex is not an HEX file at line : 4\nThe record before it holds an odd number "
       "of bytes (15) and this one goes on at byte address 0x0017, in the middle of program word "
       "0x000B: each 14-bit word is two bytes, low byte first at an even address, and must be "
       "whole in one record. Write whole words, for example with srec_cat FILE.hex -Intel -o "
       "WHOLE.hex -Intel -Output_Block_Size 16.\n"},
      // gaps filled with 0xFF bytes: 0xFFFF is no 14-bit word
      {"srec.filled_ff.hex", "srec.filled_ff.hex is not an HEX file (Code issue) !\n"},
      // extended segment address records (type 02)
      {"srec.segments.hex",
       "srec.segments.hex is not an INHX32 or INHX8  HEX file (IREC issue) !\n"},
      // word addresses, high byte first: read as bytes it would be another program
      {"srec.inhx16.hex", "srec.inhx16.hex is not an HEX file at line : 1\n"},
  };
  VirtualBoard board;
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.file);
    const auto result =
        RunProcess({PICUPLOAD_CLI, "--device", board.Device(), "--log",
                    (board.Dir() / "test.log").string(), (kImages / refused.file).string()});
    EXPECT_EQ(result.status, 2);
    // The path as given on the command line starts the message.
    EXPECT_EQ(result.err, kImages.string() + "/" + refused.message);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(SameWords(board.StopAndDump(), FreshBoard()));
  EXPECT_FALSE(std::filesystem::exists(board.Dir() / "test.log"));
}

}  // namespace
}  // namespace picupload::support
