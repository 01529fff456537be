// End to end over the virtual board: the built picupload-cli against gpsim's PIC16F876A running
// our bootloader, the chip's program memory read back from the board's dump.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/code_table.h"
#include "image/hex_reader.h"
#include "image/hex_text.h"
#include "tests/board/board_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using picupload::image::CodeTable;
using picupload::support::TempDir;
using namespace std::chrono_literals;

// Where the bootloader's own code starts; the application's first block is kept at kAppBlock
// (the top 4 words, erased at each upload's first poll). The bootloader does not fit in a real
// board's 96 words (0x1FA0-0x1FFF): it refuses 0x1F70-0x1F9F itself, which the host sends.
constexpr unsigned kBootStart = 0x1F70;
constexpr unsigned kRealBootStart = 0x1FA0;
constexpr unsigned kWords = picupload::support::kChipWords;
constexpr unsigned kAbsent = picupload::support::kAbsentWord;  // not in the HEX file
using picupload::support::kAppBlock;
using picupload::support::MemoryOf;
using Memory = picupload::support::ChipMemory;
using Board = picupload::support::VirtualBoard;
using Background = picupload::support::BackgroundProcess;

std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(PICUPLOAD_FIXTURES) / name;
}

picupload::support::ProcessResult Upload(const Board& board, const std::filesystem::path& hex,
                                         std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{PICUPLOAD_CLI,  "--quiet", "--device",
                                board.Device(), "--log",   (board.Dir() / "test.log").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(hex.string());
  return picupload::support::RunProcess(argv);
}

const std::string kSuccess = "Programmation complete and successful, please do OFF/ON cycle !!";

// What the chip must hold after `images` went through the bootloader, one after another, onto a
// fresh chip that answered at least one poll: their words below the bootloader, each first block
// moved to kAppBlock, which each upload erases first, the bootloader untouched, and every other
// word no image gives as the fresh chip had it.
void ExpectHoldsAfter(const Memory& chip, const std::vector<std::filesystem::path>& images) {
  Memory expected = MemoryOf(PICUPLOAD_BOOTLOADER_HEX);
  for (unsigned word = 0; word < 4; ++word)
    expected[kAppBlock + word] = picupload::image::kErasedWord;
  for (const auto& image : images) {
    for (unsigned word = 0; word < 4; ++word)
      expected[kAppBlock + word] = picupload::image::kErasedWord;
    const Memory wanted = MemoryOf(image, kAbsent);
    for (unsigned address = 0; address < kBootStart; ++address) {
      if (wanted[address] == kAbsent) continue;
      expected[address < 4 ? kAppBlock + address : address] = wanted[address];
    }
  }
  int wrong = 0;
  for (unsigned address = 0; address < kWords && wrong < 10; ++address) {
    if (chip[address] != expected[address]) {
      ++wrong;
      ADD_FAILURE() << std::hex << "word 0x" << address << ": 0x" << chip[address]
                    << ", expected 0x" << expected[address];
    }
  }
}

void ExpectHolds(const Memory& chip, const std::filesystem::path& image) {
  ExpectHoldsAfter(chip, {image});
}

struct UploadCase {
  const char* name;
  const char* fixture;
  std::vector<std::string> options;
};

class UploadTest : public testing::TestWithParam<UploadCase> {};

// Success on the line means the chip's flash holds the image: one HEX record per frame, and
// merged frames of the largest size the bootloader's buffer takes, which cross block
// boundaries and start inside blocks (read-modify-write).
TEST_P(UploadTest, ChipHoldsTheImage) {
  Board board;
  const auto result = Upload(board, Fixture(GetParam().fixture), GetParam().options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(kSuccess), std::string::npos) << result.out;
  ExpectHolds(board.StopAndDump(), Fixture(GetParam().fixture));
}

INSTANTIATE_TEST_SUITE_P(VirtualBoard, UploadTest,
                         testing::Values(UploadCase{"blink", "blink.inhx32.hex", {}},
                                         UploadCase{"blink_inhx8m", "blink.inhx8m.hex", {}},
                                         UploadCase{"hello", "hello.inhx32.hex", {}},
                                         UploadCase{"hello_48_word_frames",
                                                    "hello.inhx32.hex",
                                                    {"--frame-words", "48"}}),
                         [](const auto& param) { return std::string(param.param.name); });

// A frame longer than the bootloader's 48-word buffer is refused ("N"), never half stored.
TEST(VirtualBoard, FramesLongerThan48WordsAreRefused) {
  Board board;
  const auto result = Upload(board, Fixture("hello.inhx32.hex"), {"--frame-words", "49"});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Code Frame error at 0x"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find(kSuccess), std::string::npos);
  board.StopAndDump();
  EXPECT_NE(board.Output().find("(49 words) with \"N\": this board's bootloader takes at most 48 "
                                "words in one frame; nothing was written"),
            std::string::npos)
      << board.Output();
}

// Line noise in the first frame: the bootloader's checksum catches it, answers "N", and the
// host reports that frame; nothing of it reaches the flash (the poll erased the entry block).
TEST(VirtualBoard, BadChecksumIsReportedAsAFrameError) {
  Board board({"--line-noise", "5"});
  const auto result = Upload(board, Fixture("blink.inhx32.hex"));
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Code Frame error at 0x0000 !!"), std::string::npos) << result.err;
  ExpectHoldsAfter(board.StopAndDump(), {});
  EXPECT_NE(board.Output().find("the chip refused the frame at 0x0000 (8 words) with \"N\": its "
                                "bytes do not add up to 0, so it arrived damaged"),
            std::string::npos)
      << board.Output();
}

// A frame that reaches the bootloader's own code is refused even with the host's protection
// off, and the bootloader still answers after a reset. The board says why in plain words, where
// the host can only report an "N".
TEST(VirtualBoard, NeverWritesItself) {
  const struct {
    unsigned address;
    const char* said;
  } cases[] = {
      {0x1F70,
       "the chip refused the frame at 0x1F70 (4 words) with \"N\": it reaches 0x1F73, and this "
       "board's bootloader keeps 0x1F70-0x1FFF for its own code (144 words, 48 more than a real "
       "board's 0x1FA0-0x1FFF, the region the host keeps out of its frames); it wrote nothing of "
       "it. On this board a program must end below 0x1F70"},
      // Only a user who replaces the bootloader has the host send its region.
      {0x1FF8,
       "the chip refused the frame at 0x1FF8 (4 words) with \"N\": it writes the bootloader's "
       "own region 0x1FA0-0x1FFF, which the host sends only when told to replace the "
       "bootloader; this board's bootloader (0x1F70-0x1FFF) cannot be replaced over its line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    TempDir dir;
    const std::uint16_t words[4] = {0x0000, 0x0000, 0x0000, 0x0000};
    const auto hex = dir.Write("top.hex", ":020000040000FA\n" +
                                              picupload::image::HexDataRecord(c.address, words, 4) +
                                              ":00000001FF\n");
    Board board;
    const auto result = Upload(board, hex, {"--erase-bootloader", "--yes"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("Code Frame error at 0x" + picupload::image::Hex4(c.address) + " !!"),
              std::string::npos)
        << result.err;
    board.PressReset();
    const auto again = Upload(board, Fixture("blink.inhx32.hex"));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    ExpectHolds(board.StopAndDump(), Fixture("blink.inhx32.hex"));
    EXPECT_NE(board.Output().find(c.said), std::string::npos) << board.Output();
  }
}

// A program that a real board takes, reaching into 0x1F70-0x1F9F, which the host sends with its
// protection on: the frame that crosses into the bootloader is refused, its block below is
// written, and the board's terminal says that the board, not the line, is at fault.
TEST(VirtualBoard, AFrameCrossingIntoTheBootloaderIsRefusedInPlainWords) {
  TempDir dir;
  std::vector<std::uint16_t> words(8);
  for (unsigned word = 0; word < words.size(); ++word)
    words[word] = static_cast<std::uint16_t>(0x0100 + word);
  const auto hex = dir.Write("crossing.hex", ":020000040000FA\n" +
                                                 picupload::image::HexDataRecord(
                                                     kBootStart - 4, words.data(), words.size()) +
                                                 ":00000001FF\n");
  Board board;
  const auto result = Upload(board, hex);
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Code Frame error at 0x1F6C !!"), std::string::npos) << result.err;
  Memory chip = board.StopAndDump();
  for (unsigned word = 0; word < 4; ++word)
    EXPECT_EQ(chip[kBootStart - 4 + word], words[word]) << "word " << word;
  // Apart from the written block, the chip is as the bootloader's first poll left it.
  for (unsigned word = 0; word < 4; ++word) chip[kBootStart - 4 + word] = 0x3FFF;
  ExpectHoldsAfter(chip, {});
  EXPECT_NE(board.Output().find("the chip refused the frame at 0x1F6C (8 words) with \"N\": it "
                                "reaches 0x1F73, and this board's bootloader keeps 0x1F70-0x1FFF"),
            std::string::npos)
      << board.Output();
  EXPECT_NE(board.Output().find("it wrote the frame's blocks below 0x1F70. On this board a program "
                                "must end below 0x1F70"),
            std::string::npos)
      << board.Output();
}

// Records that start and end inside 4-word blocks, after records that filled those blocks: the
// words no later record gives keep their earlier value (read back before each block write), in
// the moved first block as elsewhere.
TEST(VirtualBoard, PartialBlocksKeepTheWordsAFrameDoesNotCover) {
  TempDir dir;
  std::string text = ":020000040000FA\n";
  std::vector<std::uint16_t> words(0x30);
  for (unsigned word = 0; word < words.size(); ++word)
    words[word] = static_cast<std::uint16_t>(0x2000 + word);
  for (unsigned word = 0; word < words.size(); word += 8)
    text += picupload::image::HexDataRecord(word, &words[word], 8);
  const std::string midblock = picupload::support::ReadText(Fixture("midblock.inhx32.hex"));
  const auto hex = dir.Write("filled_then_midblock.hex", text + midblock);
  Board board;
  const auto result = Upload(board, hex);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const Memory chip = board.StopAndDump();
  ExpectHolds(chip, hex);
  // The fixture's own records, as a check that the test reads what it means to.
  EXPECT_EQ(chip[kAppBlock + 0], 0x2000u);
  EXPECT_EQ(chip[kAppBlock + 1], 0x0101u);
  EXPECT_EQ(chip[0x0010], 0x2010u);
  EXPECT_EQ(chip[0x0011], 0x0111u);
  EXPECT_EQ(chip[0x0016], 0x0116u);
  EXPECT_EQ(chip[0x0017], 0x2017u);
  EXPECT_EQ(chip[0x0022], 0x2022u);
  EXPECT_EQ(chip[0x0023], 0x0123u);
}

// A second upload without a reset: the bootloader, waiting for the next frame, takes the
// opening frame for one, refuses it, and answers the polls after it.
TEST(VirtualBoard, SecondUploadWithoutAReset) {
  Board board;
  const auto first = Upload(board, Fixture("blink.inhx32.hex"));
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  const auto second = Upload(board, Fixture("hello.inhx32.hex"));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  ExpectHoldsAfter(board.StopAndDump(), {Fixture("blink.inhx32.hex"), Fixture("hello.inhx32.hex")});
  EXPECT_NE(board.Output().find("the chip took the host's opening frame (1D 02 1C 3B) for the "
                                "header of a code frame, as it does when an upload comes without a "
                                "reset"),
            std::string::npos)
      << board.Output();
}

// The whole loop a user sees: upload, press reset, the program's line through --monitor.
TEST(VirtualBoard, HelloIsSeenThroughTheMonitorAfterAReset) {
  Board board;
  const auto output = board.Dir() / "monitor.out";
  Background cli(
      {PICUPLOAD_CLI, "--device", board.Device(), "--log", (board.Dir() / "test.log").string(),
       "--monitor", Fixture("hello.inhx32.hex").string()},
      output);
  const auto seen = [&](const std::string& text) {
    return picupload::support::ReadText(output).find(text) != std::string::npos;
  };
  for (int i = 0; i < 1000 && !seen("Monitoring"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(seen(kSuccess)) << picupload::support::ReadText(output);
  EXPECT_FALSE(seen("Hello from the PIC16F876A"));  // not before the reset
  board.PressReset();
  for (int i = 0; i < 500 && !seen("Hello from the PIC16F876A"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(seen("Hello from the PIC16F876A")) << picupload::support::ReadText(output);
  cli.Stop(SIGINT);
  // The board's own terminal says that the reset took.
  EXPECT_NE(picupload::support::ReadText(board.Dir() / "board.out").find("picboot-sim: reset 1:"),
            std::string::npos);
}

// An image with nothing at 0x0000-0x0003 runs on into 0x0004 after a reset, as on an erased chip,
// not into the entry block of the program before it: each upload erases that block first. The
// first upload comes after the fresh chip's half-second wait, so its empty entry block has
// started the bootloader again.
TEST(VirtualBoard, AnImageWithoutAResetVectorRunsOnFrom0x0004) {
  Board board;
  std::this_thread::sleep_for(1500ms);
  const auto first = Upload(board, Fixture("hello.inhx32.hex"));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  board.PressReset();
  const auto output = board.Dir() / "monitor.out";
  Background cli(
      {PICUPLOAD_CLI, "--device", board.Device(), "--log", (board.Dir() / "test.log").string(),
       "--monitor", Fixture("runon.inhx32.hex").string()},
      output);
  const auto seen = [&](const std::string& text) {
    return picupload::support::ReadText(output).find(text) != std::string::npos;
  };
  for (int i = 0; i < 1000 && !seen("Monitoring"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(seen(kSuccess)) << picupload::support::ReadText(output);
  board.PressReset();
  for (int i = 0; i < 500 && !seen("Ran on from 0x0004"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(seen("Ran on from 0x0004")) << picupload::support::ReadText(output);
  EXPECT_FALSE(seen("Hello from the PIC16F876A"));
  cli.Stop(SIGINT);
  ExpectHoldsAfter(board.StopAndDump(), {Fixture("hello.inhx32.hex"), Fixture("runon.inhx32.hex")});
}

// The release check: every word below the bootloader, 8-word records as gpasm writes them.
// About a minute of simulated, wall-clock-paced time: run by scripts/board-check.
TEST(VirtualBoard, FullMemoryUpload) {
  if (std::getenv("PICUPLOAD_BOARD_FULL") == nullptr)
    GTEST_SKIP() << "set PICUPLOAD_BOARD_FULL=1 (scripts/board-check) for the full image";
  TempDir dir;
  std::string text = ":020000040000FA\n";
  std::vector<std::uint16_t> words(kBootStart);
  for (unsigned word = 0; word < words.size(); ++word)
    words[word] = static_cast<std::uint16_t>((word * 0x9E5u + 0x123u) & 0x3FFFu);
  for (unsigned word = 0; word < words.size(); word += 8)
    text += picupload::image::HexDataRecord(word, &words[word], std::min(8u, kBootStart - word));
  const auto hex = dir.Write("full.hex", text + ":00000001FF\n");
  Board board;
  const auto start = std::chrono::steady_clock::now();
  const auto result = Upload(board, hex);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("full memory upload: %.1f s\n", seconds);
  ExpectHolds(board.StopAndDump(), hex);
}

// The full image a real board takes, every word below 0x1FA0: this board writes every word below
// its own bootloader, word for word, then refuses the first frame at 0x1F70, and its terminal
// says why. Run by scripts/board-check with the full image above.
TEST(VirtualBoard, FullImageOfARealBoardStopsAtThisBootloader) {
  if (std::getenv("PICUPLOAD_BOARD_FULL") == nullptr)
    GTEST_SKIP() << "set PICUPLOAD_BOARD_FULL=1 (scripts/board-check) for the full image";
  TempDir dir;
  std::string text = ":020000040000FA\n";
  std::vector<std::uint16_t> words(kRealBootStart);
  for (unsigned word = 0; word < words.size(); ++word)
    words[word] = static_cast<std::uint16_t>((word * 0x9E5u + 0x123u) & 0x3FFFu);
  for (unsigned word = 0; word < words.size(); word += 8)
    text += picupload::image::HexDataRecord(word, &words[word], 8);
  const auto hex = dir.Write("full.hex", text + ":00000001FF\n");
  Board board;
  const auto result = Upload(board, hex);
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Code Frame error at 0x1F70 !!"), std::string::npos) << result.err;
  ExpectHolds(board.StopAndDump(), hex);  // below kBootStart the image, from it the bootloader
  EXPECT_NE(board.Output().find("the chip refused the frame at 0x1F70 (8 words) with \"N\""),
            std::string::npos)
      << board.Output();
}

}  // namespace
