/*
 * Runs the virtual board for the tests and builds the memory a test expects of it. A forked child
 * runs the simulator with stdin from /dev/null and its output and errors in one file. The board
 * object waits for its device link, signals it to reset or end, and reads program memory back from
 * the HEX dump written on exit. Expected memories come from HEX files, with an image's first four
 * words moved to kAppBlock, and are compared word by word. dir_ is declared before process_, so
 * the folder exists before the arguments name files in it.
 */
#include "tests/board/board_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "image/hex_reader.h"
#include "link/clock.h"
#include "link/serial_port.h"
#include "tests/support/process.h"

namespace picupload::support {

using namespace std::chrono_literals;

// Every word starts as `absent`, so words the file does not give can be told apart; a later record
// at the same address overwrites an earlier one.
ChipMemory MemoryOf(const std::filesystem::path& hex, unsigned absent) {
  ChipMemory memory;
  memory.fill(absent);
  for (const auto& word : image::ReadHexFile(hex, false))
    memory[word.address] = image::WordValue(word);
  return memory;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::filesystem::path& output) {
  // On fork failure pid_ is -1, so the destructor, Signal and Stop all do nothing.
  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) KillAndReap(pid_);
}

void BackgroundProcess::Signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

int BackgroundProcess::Stop(int number) {
  if (pid_ <= 0) return -1;
  Signal(number);
  int status = 0;
  // 500 polls of 10 ms give the 5 s limit; a reaped child sets pid_ to -1, so the destructor does
  // not kill it again.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return ExitStatus(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  KillAndReap(pid_);
  pid_ = -1;
  return -1;
}

VirtualBoard::VirtualBoard(const std::vector<std::string>& extra)
    : process_(Arguments(extra), dir_ / "board.out") {
  // Gives up after 500 polls of 10 ms without failing, so a missing device shows only in later
  // steps.
  for (int i = 0; i < 500 && !std::filesystem::exists(Device()); ++i)
    std::this_thread::sleep_for(10ms);
}

std::vector<std::string> VirtualBoard::Arguments(const std::vector<std::string>& extra) const {
  std::vector<std::string> argv{PICBOOT_SIM, "--board", "--link",
                                Device(),    "--dump",  (dir_ / "dump.hex").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string VirtualBoard::Output() const {
  return ReadText(dir_ / "board.out");
}

std::string VirtualBoard::ResetAndListen(const std::string& until,
                                         std::chrono::milliseconds timeout) const {
  link::SystemClock clock;
  const auto port = link::OpenSerialDevice(Device(), false, clock);
  PressReset();
  std::string received;
  std::array<std::uint8_t, 64> buffer{};
  const auto end = std::chrono::steady_clock::now() + timeout;
  // A Read may return fewer than 64 bytes or none; since the whole text is searched, the result
  // can hold bytes after `until`.
  while (received.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    const std::size_t count = port->Read(buffer);
    received.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  }
  port->Close();
  return received;
}

ChipMemory VirtualBoard::StopAndDump() {
  // The dump is read even when the stop fails, so later comparisons still report.
  EXPECT_EQ(process_.Stop(SIGTERM), 0) << Output();
  return MemoryOf(dir_ / "dump.hex");
}

ChipMemory FreshBoard() {
  return MemoryOf(PICUPLOAD_BOOTLOADER_HEX);
}

ChipMemory FreshBoardAfter(const std::filesystem::path& hex) {
  ChipMemory expected = FreshBoard();
  // The upload's first poll erases these four words, so they read as erased unless the image gives
  // them.
  for (unsigned word = 0; word < 4; ++word) expected[kAppBlock + word] = image::kErasedWord;
  const ChipMemory wanted = MemoryOf(hex, kAbsentWord);
  for (unsigned address = 0; address < kChipWords; ++address) {
    if (wanted[address] == kAbsentWord) continue;
    // Image words 0-3 land at kAppBlock upward; word 2, for example, goes to 0x1FFE.
    expected[address < 4 ? kAppBlock + address : address] = wanted[address];
  }
  return expected;
}

::testing::AssertionResult SameWords(const ChipMemory& chip, const ChipMemory& expected) {
  std::ostringstream wrong;
  int count = 0;
  for (unsigned address = 0; address < kChipWords; ++address) {
    if (chip[address] == expected[address]) continue;
    // Every differing word is counted, but only the first ten are listed.
    if (++count <= 10)
      wrong << std::hex << "\n  word 0x" << address << ": 0x" << chip[address] << ", expected 0x"
            << expected[address];
  }
  if (count == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << count << " words differ:" << wrong.str();
}

bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Text that appears by the last poll still counts, because the search comes before the deadline
  // check.
  while (ReadText(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace picupload::support
