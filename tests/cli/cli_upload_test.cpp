// picupload-cli as a user runs it, against the chip simulator on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "image/code_table.h"
#include "image/hex_reader.h"
#include "picupload_version.h"
#include "sim/simulator.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace picupload {
namespace {

using support::ChildProcess;
using support::ReadText;
using support::RunProcess;
using support::TempDir;
using testing::HasSubstr;

const std::string kCli = PICUPLOAD_CLI;

template <typename Change>
picboot::SimOptions Sim(Change change) {
  picboot::SimOptions options;
  change(options);
  return options;
}
std::string Fixture(const std::string& name) {
  return std::string(PICUPLOAD_FIXTURES) + "/" + name;
}

// What the chip's memory must hold after uploading the file.
void ExpectMemoryHolds(const picboot::Simulator& sim, const std::string& file,
                       bool keepBootloader) {
  image::TTCodeStruc table;
  image::ReadHexFile(file, keepBootloader, table);
  std::bitset<picboot::kMemoryWords> expectedWritten;
  std::array<std::uint16_t, picboot::kMemoryWords> expected;
  expected.fill(picboot::kErased);
  for (const auto& e : table) {
    if (keepBootloader && e.Adresse >= image::BootloaderStart) continue;
    expected[e.Adresse] = static_cast<std::uint16_t>(image::WordValue(e));
    expectedWritten.set(e.Adresse);
  }
  EXPECT_EQ(sim.Written(), expectedWritten);
  EXPECT_EQ(sim.Memory(), expected);
}

TEST(CliUpload, RealToolchainImageLandsInTheChipAndMatchesTheDryRun) {
  for (const char* name : {"blink.inhx32.hex", "blink.inhx8m.hex"}) {
    picboot::Simulator sim(Sim([](auto& o) { o.answerOn = 2; }));
    TempDir dir;
    const auto log = dir / "test.log";
    const auto result =
        RunProcess({kCli, "--device", sim.SlavePath(), "--log", log.string(), Fixture(name)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Programmation complete and successful, please do OFF/ON cycle !!\n");
    EXPECT_THAT(result.err, HasSubstr("Ok, Bootloader detected !"));
    ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
    ExpectMemoryHolds(sim, Fixture(name), true);
    EXPECT_EQ(sim.Sessions()[0].badSums, 0);

    // The dry run prints exactly the frame lines the log holds.
    const auto dry = RunProcess({kCli, "--dry-run", Fixture(name)});
    std::string framesOnly;
    std::istringstream logLines(ReadText(log));
    for (std::string line; std::getline(logLines, line);) {
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.back(), '\r');
      line.pop_back();
      if (line != "OK") framesOnly += line + "\n";
    }
    EXPECT_EQ(dry.out.substr(0, dry.out.rfind("checksum")), framesOnly);
  }
}

TEST(CliUpload, ListPrintsTheTableAndRejectionsExitWithTwo) {
  const auto list = RunProcess({kCli, "--list", Fixture("blink.inhx32.hex")});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out.substr(0, 14), "0000 2805 (8)\n");
  image::TTCodeStruc table;
  image::ReadHexFile(Fixture("blink.inhx32.hex"), true, table);
  char checksum[32];
  std::snprintf(checksum, sizeof checksum, "checksum 0x%04X\n", image::CodeChecksum(table));
  EXPECT_THAT(list.out, testing::EndsWith(checksum));

  const auto rejected = RunProcess({kCli, "--list", Fixture("bootzone.inhx32.hex")});
  EXPECT_EQ(rejected.status, 2);
  EXPECT_EQ(rejected.err,
            "Erreur fatale, code valide (<>0x3FFF) dans la section du bootloader, adresse : "
            "0x1FA3 code=0x0000, ceci peut aboutir \xC3\xA0 une programmation partielle de ce "
            "programme !!\n");
  EXPECT_EQ(RunProcess({kCli, "--list", "/nonexistent.hex"}).err,
            "The specified file was not found\n");
  EXPECT_EQ(RunProcess({kCli, "--port", "0", "x.hex"}).status, 2);
  EXPECT_EQ(RunProcess({kCli, "--version"}).out, "picupload-cli " PICUPLOAD_VERSION "\n");
}

TEST(CliUpload, FailuresExitWithOneAndTheirMessage) {
  const auto missing = RunProcess(
      {kCli, "--device", "/dev/picupload-none", "--log", "/dev/null", Fixture("blink.inhx32.hex")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, testing::StartsWith("Unable to open COM PORT #/dev/picupload-none !!\n"
                                               "hint: no such device"));

  // The chip refuses the second frame: the frame's first word is named.
  picboot::Simulator sim(Sim([](auto& o) { o.nakFrame = 2; }));
  TempDir dir;
  const auto nak = RunProcess({kCli, "--device", sim.SlavePath(), "--quiet", "--log",
                               (dir / "t.log").string(), Fixture("blink.inhx32.hex")});
  EXPECT_EQ(nak.status, 1);
  EXPECT_EQ(nak.err, "Code Frame error at 0x0008 !!\n");

  // A full disk under the log: nothing reaches the chip.
  picboot::Simulator quiet;
  const auto full = RunProcess({kCli, "--device", quiet.SlavePath(), "--quiet", "--log",
                                "/dev/full", Fixture("blink.inhx32.hex")});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Disk full\n");
  quiet.WaitForSessions(1, std::chrono::seconds(2));
  EXPECT_TRUE(quiet.Written().none());
}

TEST(CliUpload, InterruptCancelsTheUpload) {
  picboot::Simulator sim(Sim([](auto& o) { o.answerOn = 0; }));
  TempDir dir;
  ChildProcess cli({kCli, "--device", sim.SlavePath(), "--log", (dir / "t.log").string(),
                    Fixture("blink.inhx32.hex")});
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto start = std::chrono::steady_clock::now();
  cli.Signal(SIGINT);
  const auto result = cli.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(result.status, 130);
  EXPECT_THAT(result.err, testing::EndsWith("Programmation has been canceled !\n"));
}

TEST(CliUpload, BootloaderRegionNeedsConsent) {
  picboot::Simulator sim;
  TempDir dir;
  const auto log = (dir / "t.log").string();
  // No terminal to ask on: refused before any port is opened.
  const auto refused = RunProcess({kCli, "--device", sim.SlavePath(), "--erase-bootloader", "--log",
                                   log, Fixture("bootzone.inhx32.hex")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("--yes"));
  EXPECT_FALSE(std::filesystem::exists(log));

  const auto yes = RunProcess({kCli, "--device", sim.SlavePath(), "--erase-bootloader", "--yes",
                               "--log", log, Fixture("bootzone.inhx32.hex")});
  EXPECT_EQ(yes.status, 0) << yes.err;
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  ExpectMemoryHolds(sim, Fixture("bootzone.inhx32.hex"), false);
}

TEST(CliUpload, PortNumberOpensTheMappedDeviceAndLogsBesideTheProgram) {
  picboot::Simulator sim;
  TempDir dir;
  const auto exe = dir / "picupload-cli";
  std::filesystem::copy_file(kCli, exe);
  dir.Write("picupload.ini", "[COM]\nPort=1\n[devices]\ncom5=" + sim.SlavePath() + "\n");
  const auto result = RunProcess({exe.string(), "--port", "5", Fixture("erasedtop.inhx32.hex")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(ReadText(dir / "test.log"), testing::StartsWith(" $00 $00 $06"));
  const auto unmapped = RunProcess({exe.string(), "--port", "200", Fixture("blink.inhx32.hex")});
  EXPECT_THAT(unmapped.err, testing::StartsWith("Unable to open COM PORT #/dev/ttyS199 !!"));
}

}  // namespace
}  // namespace picupload
