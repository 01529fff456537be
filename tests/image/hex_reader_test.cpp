#include "image/hex_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/error.h"
#include "image/file_access.h"
#include "image/hex_text.h"
#include "tests/support/expect_throw.h"
#include "tests/support/fixture_notes.h"
#include "tests/support/fixture_words.h"
#include "tests/support/temp_dir.h"
#ifndef _WIN32
#include "tests/support/system_call_faults.h"
#endif

namespace picupload::image {
namespace {

const std::string kPath = "/fw/prog.hex";

// One Intel HEX record with a correct checksum.
std::string Rec(unsigned address, unsigned type, const std::vector<unsigned>& data) {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  std::string text = ":" + Hex2(data.size()) + Hex4(address) + Hex2(type);
  for (unsigned byte : data) {
    text += Hex2(byte);
    sum += byte;
  }
  return text + Hex2((0x100 - (sum & 0xFF)) & 0xFF);
}
const std::string kEof = ":00000001FF";

std::string Lines(const std::vector<std::string>& lines, const char* end = "\r\n") {
  std::string text;
  for (const auto& line : lines) text += line + end;
  return text;
}

// A table in short form: "address=word" per entry, key entries as "address=word(n)".
std::string Summary(const CodeTable& table) {
  std::string text;
  for (const auto& e : table) {
    if (!text.empty()) text += ' ';
    text += Hex4(e.address) + "=" + Hex4(WordValue(e));
    if (e.startsRecord)
      text += "(" + std::to_string(e.recordWords) + ")";
    else if (e.recordWords != 0)
      text += "!nb";
  }
  return text;
}

struct Accepted {
  const char* name;
  std::string text;
  bool protectBootloader;
  std::string table;
};

void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.name;
}

class ReaderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ReaderAccepts, BuildsTheTable) {
  const Accepted& c = GetParam();
  EXPECT_EQ(Summary(ParseHexText(c.text, kPath, c.protectBootloader)), c.table);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderAccepts,
    testing::Values(
        Accepted{"TypicalFileDropsWordsAboveProgramMemory",
                 Lines({Rec(0, 4, {0, 0}), Rec(0x0000, 0, {0x8A, 0x01, 0x02, 0x00}),
                        Rec(0x400E, 0, {0x32, 0x3F}), kEof}),
                 true, "0000=018A(2) 0001=0002"},
        Accepted{"ByteCountsBelowTwoAddNothingAndAnOddByteIsIgnored",
                 Lines({Rec(0x10, 0, {}), Rec(0x20, 0, {0x12}),
                        Rec(0x30, 0, {0x01, 0x02, 0x03, 0x04, 0x05}), kEof}),
                 true, "0018=0201(2) 0019=0403"},
        Accepted{"HighByte3FPasses", Lines({Rec(0, 0, {0xFF, 0x3F}), kEof}), true, "0000=3FFF(1)"},
        Accepted{"LowerCaseDigits", ":04001000aa0bff3ff9\n:00000001ff\n", true,
                 "0008=0BAA(2) 0009=3FFF"},
        Accepted{"LinesAfterTheEndRecordAreIgnored",
                 Lines({Rec(0, 0, {1, 0}), kEof, "garbage", ":02000002000000"}), true,
                 "0000=0001(1)"},
        Accepted{"ErasedWordsInTheBootloaderRegionPass",
                 Lines({Rec(0x3F40, 0, {0xFF, 0x3F, 0xFF, 0x3F}), kEof}), true,
                 "1FA0=3FFF(2) 1FA1=3FFF"},
        Accepted{"RealCodeInTheRegionPassesWithoutTheProtection",
                 Lines({Rec(0x3FFE, 0, {0x00, 0x00}), kEof}), false, "1FFF=0000(1)"},
        Accepted{"NoDataRecordGivesAnEmptyTable", Lines({Rec(0, 4, {0, 0}), kEof}), true, ""},
        Accepted{"TrailingCtrlZAndBlanksAreHarmless",
                 Rec(0, 0, {1, 0}) + " \t\r\n" + kEof + "\r\n\x1A", true, "0000=0001(1)"},
        Accepted{"LfAndCrLfMixedAndLoneCrDropped",
                 Rec(0, 0, {1, 0}) + "\n" + ":020002\r00020" + "0FA\r\n" + kEof, true,
                 "0000=0001(1) 0001=0002(1)"},
        Accepted{"DuplicatesKeptInFileOrder",
                 Lines({Rec(0x10, 0, {1, 0, 2, 0}), Rec(0x10, 0, {3, 0}), kEof}), true,
                 "0008=0001(2) 0009=0002 0008=0003(1)"},
        Accepted{"RecordCrossingTheTopKeepsItsWordCount",
                 Lines({Rec(0x3FFC, 0, {1, 0, 2, 0, 3, 0, 4, 0}), Rec(0, 0, {5, 0}), kEof}), false,
                 "1FFE=0001(4) 1FFF=0002 0000=0005(1)"},
        Accepted{"ExtendedAddressBackToZeroKeepsData",
                 Lines({Rec(0, 4, {0, 1}), Rec(0, 0, {9, 0}), Rec(0, 4, {0, 0}),
                        Rec(0x0002, 0, {7, 0}), kEof}),
                 true, "0001=0007(1)"}),
    [](const testing::TestParamInfo<Accepted>& p) { return p.param.name; });

struct Rejected {
  const char* name;
  std::string text;
  bool protectBootloader;
  std::string message;
};

void PrintTo(const Rejected& c, std::ostream* os) {
  *os << c.name;
}

class ReaderRejects : public testing::TestWithParam<Rejected> {};

TEST_P(ReaderRejects, WithTheExactMessage) {
  const Rejected& c = GetParam();
  EXPECT_THROW_MSG(ParseHexText(c.text, kPath, c.protectBootloader), Error, c.message);
}

const std::string kLine = kPath + " is not an HEX file at line : ";
const std::string kFatal =
    "Erreur fatale, code valide (<>0x3FFF) dans la section du bootloader, adresse : 0x";
const std::string kPartial =
    ", ceci peut aboutir \xC3\xA0 une programmation partielle de ce programme !!";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderRejects,
    testing::Values(
        Rejected{"HighByte40", Lines({Rec(0, 0, {0xFF, 0x40}), kEof}), true,
                 kPath + " is not an HEX file (Code issue) !"},
        Rejected{"Type02EvenWithAnEndRecord", Lines({Rec(0, 2, {0, 0}), kEof}), true,
                 kPath + " is not an INHX32 or INHX8  HEX file (IREC issue) !"},
        Rejected{"LineStartingWithASpace",
                 Lines({Rec(0, 4, {0, 0}), Rec(0, 0, {1, 0}), " " + kEof}), true, kLine + "3"},
        Rejected{"EmptyLine", Lines({Rec(0, 0, {1, 0}), "", kEof}), true, kLine + "2"},
        Rejected{"RealCodeAtTheTopWithTheProtection",
                 Lines({Rec(0x3F40, 0, {0xFF, 0x3F}), Rec(0x3FFE, 0, {0x00, 0x00}), kEof}), true,
                 kFatal + "1FFF code=0x0000" + kPartial},
        Rejected{"TheLastOffendingEntryIsNamed",
                 Lines({Rec(0x3FFE, 0, {0x00, 0x00}), Rec(0x3F42, 0, {0x34, 0x12}), kEof}), true,
                 kFatal + "1FA1 code=0x1234" + kPartial},
        Rejected{"NonHexCharacter", ":0G000000\n" + kEof, true,
                 "''$G'' is not a valid integer value"},
        // Damage that would otherwise reach the chip as if the file were whole.
        Rejected{"WrongChecksum", Lines({Rec(0, 0, {1, 0}), ":020002000200FB", kEof}), true,
                 kPath + " is not an HEX file (checksum issue) at line : 2"},
        Rejected{"WrongChecksumOnTheEndRecord", Lines({Rec(0, 0, {1, 0}), ":00000001FE"}), true,
                 kPath + " is not an HEX file (checksum issue) at line : 2"},
        Rejected{"LinesEndingInCrAloneAreOneLine", Rec(0, 0, {1, 0}) + "\r" + kEof + "\r", true,
                 kLine + "1"},
        Rejected{"GarbageAfterTheChecksum", Lines({Rec(0, 0, {1, 0}) + "00", kEof}), true,
                 kLine + "1"},
        Rejected{"LineEndsInTheHeader", Lines({":0200", kEof}), true, kLine + "1"},
        Rejected{"LineEndsInTheData", Lines({":04000000010002", kEof}), true, kLine + "1"},
        Rejected{"LineEndsBeforeTheChecksum", Lines({":0200000001000", kEof}), true, kLine + "1"},
        Rejected{"ColonAlone", Lines({":", kEof}), true, kLine + "1"},
        Rejected{"ExtendedAddressWithWrongCount", Lines({Rec(0, 4, {0, 0, 0}), kEof}), true,
                 kLine + "1"},
        Rejected{"NoEndRecord", Lines({Rec(0, 0, {1, 0})}), true,
                 kPath + " is not an HEX file (no end of file record) !"},
        Rejected{"CtrlZBeforeTheEndRecord", Lines({Rec(0, 0, {1, 0})}) + "\x1A" + kEof, true,
                 kPath + " is not an HEX file (no end of file record) !"},
        Rejected{"EmptyFile", "", true, kPath + " is not an HEX file (no end of file record) !"},
        // A record between the two bytes of a word would put every byte in the wrong half.
        Rejected{"DataAtAnOddByteAddress", Lines({Rec(0, 0, {1, 0}), ":0400010001020304F1", kEof}),
                 true, kLine + "2"}),
    [](const testing::TestParamInfo<Rejected>& p) { return p.param.name; });

// Files that are legal text elsewhere but not here: refused with the exact line message as
// before, and the reason with what to do on a line of its own, since the bare line number points
// at something that looks right in an editor.
TEST(HexReader, RefusedLinesSayWhyWhenTheCauseIsKnown) {
  const struct {
    const char* fault;  // what the user would be left to guess
    std::string text;
    std::string message;
    std::vector<std::string> detail;  // what the line under the message must say
  } cases[] = {
      {"an invisible byte-order mark, added by an editor saving as UTF-8",
       "\xEF\xBB\xBF" + Lines({Rec(0, 0, {1, 0}), kEof}),
       kLine + "1",
       {"UTF-8 byte-order mark", "EF BB BF", "save it without the mark"}},
      {"lines ending in CR alone, read as one line",
       Rec(0, 4, {0, 0}) + "\r" + Rec(0, 0, {1, 0}) + "\r" + kEof + "\r",
       kLine + "1",
       {"CR alone", "save it with LF or CR LF line ends"}},
      {"a record that starts at an odd byte address",
       Lines({Rec(0, 0, {1, 0}), Rec(0x0003, 0, {2, 0}), kEof}),
       kLine + "2",
       {"This record starts at byte address 0x0003, in the middle of program word 0x0001",
        "Write whole words", "srec_cat", "-Output_Block_Size 16"}},
      // srec_cat with an odd block size: 15 bytes, then the rest of word 7 at 0x000F.
      {"a word split between two records",
       Lines({Rec(0, 0, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}), Rec(0x000F, 0, {0, 9, 0}),
              kEof}),
       kLine + "2",
       {"The record before it holds an odd number of bytes (15)",
        "byte address 0x000F, in the middle of program word 0x0007", "-Output_Block_Size 16"}},
      // Beyond 64 KB the address named is the whole one, as srec_cat and the user count.
      {"an odd address named without its extended part",
       Lines({Rec(0, 4, {0, 1}), Rec(0x0021, 0, {2, 0}), kEof}),
       kLine + "2",
       {"byte address 0x10021, in the middle of program word 0x8010"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    try {
      ParseHexText(c.text, kPath, true);
      ADD_FAILURE() << "accepted";
    } catch (const HexFileRefused& e) {
      EXPECT_EQ(e.what(), c.message);
      for (const std::string& words : c.detail) EXPECT_THAT(e.Detail(), testing::HasSubstr(words));
    }
  }
  // Without a cause it can name, the reader says no more than the line, rather than a guess:
  // a mark or a CR is only blamed where it is.
  const std::pair<std::string, std::string> unexplained[] = {
      {Lines({Rec(0, 0, {1, 0}), " " + kEof}), kLine + "2"},
      {Lines({Rec(0, 0, {1, 0}), "\xEF\xBB\xBF" + kEof}), kLine + "2"},
      {Rec(0, 0, {1, 0}) + "\r00\n" + kEof + "\n", kLine + "1"},
  };
  for (const auto& [text, message] : unexplained) {
    try {
      ParseHexText(text, kPath, true);
      ADD_FAILURE() << text << " accepted";
    } catch (const HexFileRefused& e) {
      ADD_FAILURE() << text << " blamed on: " << e.Detail();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(HexReader, ExtendedAddressMovesDataOutOfProgramMemory) {
  // Data meant for 0x10000 and up must not be folded onto address 0.
  const CodeTable table =
      ParseHexText(Lines({Rec(0, 4, {0, 1}), Rec(0, 0, {9, 0, 8, 0}), kEof}), kPath, true);
  EXPECT_TRUE(table.empty());
}

TEST(HexReader, LineNumbersDoNotWrapAtSixteenBits) {
  std::vector<std::string> lines(70000, Rec(0, 4, {0, 0}));
  lines.push_back("x");
  EXPECT_THROW_MSG(ParseHexText(Lines(lines, "\n"), kPath, true), Error, kLine + "70001");
}

TEST(HexReader, HoldsMoreThanSixtyFiveThousandWords) {
  std::vector<std::string> lines(9000, Rec(0, 0, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0}));
  lines.push_back(kEof);
  EXPECT_EQ(ParseHexText(Lines(lines), kPath, true).size(), 72000u);
}

TEST(HexDigits, AcceptBothCasesAndNameTheBadCharacter) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexByte("3f"), 0x3F);
  EXPECT_EQ(HexWord("1FA0"), 0x1FA0);
  EXPECT_EQ(HexWord("ffff"), 0xFFFF);
  EXPECT_THROW_MSG(HexDigitValue('g'), ConvertError, "''$g'' is not a valid integer value");
  // A missing digit reads as an empty one.
  EXPECT_THROW_MSG(HexWord("1FA"), ConvertError, "''$'' is not a valid integer value");
  // A control character is named by its code, so that a NUL cannot cut the message short.
  EXPECT_THROW_MSG(HexDigitValue('\0'), ConvertError, "''$#0'' is not a valid integer value");
  EXPECT_THROW_MSG(HexByte(" 1"), ConvertError, "''$ '' is not a valid integer value");
}

// Files on disk: the toolchain's own output, and the operating system's refusals.
std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(PICUPLOAD_FIXTURES) / name;
}

// The (address, word) pairs of a table, in its order.
std::vector<std::pair<std::uint16_t, std::uint16_t>> Words(const CodeTable& table) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> words;
  for (const auto& e : table) words.emplace_back(e.address, WordValue(e));
  return words;
}

TEST(HexReaderFiles, BothToolchainFormsGiveBlinksProgramWordsOnly) {
  for (const char* name : {"blink.inhx32.hex", "blink.inhx8m.hex"}) {
    SCOPED_TRACE(name);
    const CodeTable table = ReadHexFile(Fixture(name), true);
    // The configuration word and the EEPROM data are dropped.
    EXPECT_THAT(Words(table), testing::ElementsAreArray(support::kBlinkWords));
    // gpasm writes records of up to 8 words.
    std::string keys;
    for (const auto& e : table)
      if (e.startsRecord) keys += Hex4(e.address) + "(" + std::to_string(e.recordWords) + ") ";
    EXPECT_EQ(keys, "0000(8) 0008(8) 0010(6) 0100(8) 0108(3) ");
  }
}

// gpasm puts the configuration word and the EEPROM data beyond program memory: they are never
// sent, but must reach the note that says so, or the user believes the fuses were set.
TEST(HexReaderFiles, WordsBeyondProgramMemoryAreKeptForTheNote) {
  for (const char* name : {"blink.inhx32.hex", "blink.inhx8m.hex"}) {
    SCOPED_TRACE(name);
    const HexImage image = ReadHexImage(Fixture(name), true);
    EXPECT_THAT(Words(image.code), testing::ElementsAreArray(support::kBlinkWords));
    // blink.asm: __CONFIG ... gives 0x3F32; de "CALIB", 0x00 gives six bytes from 0x2100.
    EXPECT_EQ(UnwrittenWordsNote(image.beyondProgramMemory), support::kBlinkNoteText);
  }
  // A file with program words only has nothing to say.
  EXPECT_EQ(
      UnwrittenWordsNote(ReadHexImage(Fixture("erasedtop.inhx32.hex"), true).beyondProgramMemory),
      "");
}

struct Beyond {
  const char* name;
  std::vector<WordBeyondProgramMemory> words;
  std::string listed;   // what the note says the file holds
  std::string inShort;  // the status bar's few words
};

TEST(UnwrittenWords, NameEachKindOnceAndCountTheRest) {
  const Beyond cases[] = {
      {"Nothing", {}, "", ""},
      // ID words given twice (INHX32 and a later record) are still four words.
      {"IdWordsCountedOnce",
       {{0x2000, 1}, {0x2001, 2}, {0x2002, 3}, {0x2003, 4}, {0x2000, 1}},
       "4 ID words (0x2000 to 0x2003)",
       "ID not set"},
      // The last configuration word given is the one a programmer would write.
      {"LastConfigurationWins",
       {{0x2007, 0x3FFF}, {0x2100, 0x41}, {0x2007, 0x3F72}},
       "the configuration word 0x2007 = 0x3F72 and 1 byte of EEPROM data (0x2100 and up)",
       "Config/EEPROM not set"},
      {"AnythingElseIsCounted",
       {{0x2004, 0}, {0x2001, 0}, {0x40000, 0}},
       "1 ID word (0x2000 to 0x2003) and 2 other words above program memory",
       "ID/more not set"},
      // The status panel names two kinds; the sentence names them all.
      {"FourKindsInShort", support::kEveryKindBeyond,
       "the configuration word 0x2007 = 0x3F72, 1 ID word (0x2000 to 0x2003), 1 byte of EEPROM "
       "data (0x2100 and up) and 1 other word above program memory",
       "Config/EEPROM+ not set"},
  };
  for (const Beyond& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = UnwrittenWordsNote(c.words);
    EXPECT_EQ(UnwrittenWordsShortNote(c.words), c.inShort);
    if (c.listed.empty()) {
      EXPECT_EQ(note, "");
      continue;
    }
    EXPECT_EQ(note.substr(0, note.find(", which")), "This file also holds " + c.listed);
  }
}

TEST(HexReaderFiles, ToolchainCodeInTheBootloaderRegion) {
  for (const char* name : {"bootzone.inhx32.hex", "bootzone.inhx8m.hex"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW_MSG(ReadHexFile(Fixture(name), true), Error,
                     kFatal + "1FA3 code=0x0000" + kPartial);
    // The refusal names its address, for the plain-words line front ends put under it.
    try {
      ReadHexFile(Fixture(name), true);
    } catch (const BootloaderCodeRefused& e) {
      EXPECT_EQ(e.Address(), 0x1FA3);
      EXPECT_THAT(BootloaderRegionRefusalHelp(e.Address()),
                  testing::AllOf(testing::HasSubstr("code at 0x1FA3"),
                                 testing::HasSubstr("--erase-bootloader"),
                                 testing::HasSubstr("below 0x1FA0")));
    }
    EXPECT_THAT(Words(ReadHexFile(Fixture(name), false)),
                testing::ElementsAreArray(support::kBootzoneWords));
  }
  // Erased words there are accepted with the protection.
  EXPECT_THAT(Words(ReadHexFile(Fixture("erasedtop.inhx32.hex"), true)),
              testing::ElementsAreArray(support::kErasedtopWords));
}

TEST(HexReaderFiles, OpeningFailuresGiveTheInputOutputText) {
  const struct {
    std::filesystem::path path;
    std::string message;
  } cases[] = {
      {Fixture("none.hex"), "The specified file was not found"},
      {PICUPLOAD_FIXTURES, "File access denied"},  // a folder
#ifndef _WIN32
      {Fixture("blink.asm") / "x.hex", "The specified path is invalid"},
#endif
  };
  for (const auto& c : cases)
    EXPECT_THROW_MSG(ReadHexFile(c.path, true), IoError, c.message) << c.path;
#ifndef _WIN32
  if (geteuid() != 0) {  // root reads it all the same
    const support::TempDir dir;
    const auto locked = dir.Write("locked.hex", kEof + "\n");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_THROW_MSG(ReadHexFile(locked, true), IoError, "File access denied");
  }
#endif
}

#ifndef _WIN32
TEST(HexReaderFiles, OnlyRegularFilesOfASaneSizeAreRead) {
  support::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.hex").c_str(), 0600), 0);
  // Larger than any image could be: a whole record of padding beyond the 1 MB bound.
  const auto huge = dir.Write("huge.hex", std::string(1024 * 1024 + 1, '\n'));
  const struct {
    std::filesystem::path path;
    std::string message;
  } cases[] = {
      // Would block forever in open() waiting for a writer.
      {dir / "fifo.hex", (dir / "fifo.hex").string() + " is not a regular file !"},
      // Would grow without end.
      {"/dev/zero", "/dev/zero is not a regular file !"},
      {huge, huge.string() + " is too large for an HEX file (over 1 MB) !"},
  };
  for (const auto& c : cases) EXPECT_THROW_MSG(ReadHexFile(c.path, true), Error, c.message);
}

TEST(HexReaderFiles, ReadsWholeThroughInterruptedCallsAndShortReads) {
  const auto file = Fixture("blink.inhx32.hex");
  // Each open and read fails with EINTR once before it goes through, and reads bring 7 bytes.
  support::InjectedFaults faults({.interruptEachCall = true, .maxBytesPerCall = 7});
  EXPECT_THAT(Words(ReadHexFile(file, true)), testing::ElementsAreArray(support::kBlinkWords));
  // The reads of 7 bytes, and the one that finds the end.
  const int reads = static_cast<int>((std::filesystem::file_size(file) + 6) / 7) + 1;
  EXPECT_THAT(faults.Interruptions(),
              testing::ElementsAre(testing::Pair("open", 1), testing::Pair("read", reads)));
}
#endif

TEST(HexReaderFiles, PathsOutsideTheAnsiCodePageOpen) {
  support::TempDir temp;
  const auto dir = temp.Path() / std::filesystem::path(u8"picupload-\u03A9-\u6F22");
  std::filesystem::create_directories(dir);
  const auto file = dir / std::filesystem::path(u8"fw-\u0416.hex");
  std::filesystem::copy_file(Fixture("blink.inhx32.hex"), file);
  EXPECT_THAT(Words(ReadHexFile(file, true)), testing::ElementsAreArray(support::kBlinkWords));
  std::ofstream(file, std::ios::trunc) << ":0200000401\n";
  // The names in the message in UTF-8, whatever the system's code page.
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  EXPECT_THROW_MSG(ReadHexFile(file, true), Error,
                   temp.Path().string() + sep + "picupload-\xCE\xA9-\xE6\xBC\xA2" + sep +
                       "fw-\xD0\x96.hex is not an HEX file at line : 1");
}

}  // namespace
}  // namespace picupload::image
