#pragma once
// The virtual board as a process for the tests: picboot-sim --board behind a link in a folder
// of the test's, reset with SIGUSR1 as a hand on the button does it, its program memory dumped
// as a HEX file when SIGTERM ends it, and what a fresh board must hold after an upload.
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/code_table.h"
#include "tests/support/temp_dir.h"

namespace picupload::support {

inline constexpr unsigned kChipWords = 0x2000;
// Where the bootloader keeps a program's first block, the words 0x0000-0x0003 of its HEX file.
inline constexpr unsigned kAppBlock = 0x1FFC;
// The words the test images stay below, clear of the bootloader wherever it starts.
inline constexpr unsigned kTestImageEnd = 0x1F70;

using ChipMemory = std::array<unsigned, kChipWords>;
// Marks a word the HEX file does not give.
inline constexpr unsigned kAbsentWord = 0x10000;

// The program words of a HEX file; `absent` where it gives none.
ChipMemory MemoryOf(const std::filesystem::path& hex, unsigned absent = image::kErasedWord);

// A program started in the background, its output and errors in one file, stopped by a signal;
// killed when the object goes if it still runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  void Signal(int number) const;
  // Signals the program and waits up to 5 s for its exit status; -1 when it did not end (it is
  // killed then).
  int Stop(int number);

 private:
  pid_t pid_ = -1;
};

// picboot-sim --board, its device under a link in a directory of its own.
class VirtualBoard {
 public:
  // Waits until the board's device is there.
  explicit VirtualBoard(const std::vector<std::string>& extra = {});
  std::string Device() const { return (dir_ / "tty").string(); }
  const TempDir& Dir() const { return dir_; }
  // What the board printed (its resets, gpsim's lines).
  std::string Output() const;
  void PressReset() const { process_.Signal(SIGUSR1); }
  // Opens the board's line as a terminal would, presses reset and returns what the chip sent,
  // once it holds `until` or when `timeout` has passed.
  std::string ResetAndListen(const std::string& until, std::chrono::milliseconds timeout) const;
  // SIGTERM, as a user ends it; the dump is written on the way out. A board that does not end
  // cleanly fails the test.
  ChipMemory StopAndDump();

 private:
  std::vector<std::string> Arguments(const std::vector<std::string>& extra) const;
  TempDir dir_;
  BackgroundProcess process_;
};

// A fresh board as picboot-sim starts it: the bootloader as built, every other word erased.
ChipMemory FreshBoard();
// What a fresh board holds after one upload of `hex`: the upload's first poll erased the
// program's first block, and the file's words are written, its first four moved to kAppBlock.
ChipMemory FreshBoardAfter(const std::filesystem::path& hex);

// Word for word; the failure names the first ten words that differ.
::testing::AssertionResult SameWords(const ChipMemory& chip, const ChipMemory& expected);

// Waits until `text` is in the file a background program writes; false after `timeout`.
bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds timeout);

}  // namespace picupload::support
