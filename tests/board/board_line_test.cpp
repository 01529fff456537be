// The virtual board's reset line, end to end: picboot-sim --board --listen serves the line as an
// RFC 2217 port with DTR or RTS wired to MCLR through the reset capacitor, and the built
// picupload-cli resets the chip over it with --reset, with no hand on the board. Each case starts
// from a board that runs a program (hello, which ignores the polls), so that only a reset that
// took lets the bootloader answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "image/code_table.h"
#include "image/hex_reader.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using picupload::support::TempDir;
using namespace std::chrono_literals;

constexpr unsigned kWords = 0x2000;
constexpr unsigned kAbsent = 0x10000;  // not in the HEX file
using Memory = std::array<unsigned, kWords>;

const std::string kSuccess = "Programmation complete and successful, please do OFF/ON cycle !!";
const std::string kHello = "Hello from the PIC16F876A";

Memory MemoryOf(const std::filesystem::path& hex, unsigned absent) {
  Memory memory;
  memory.fill(absent);
  for (const auto& word : picupload::image::ReadHexFile(hex, false))
    memory[word.address] = picupload::image::WordValue(word);
  return memory;
}

std::filesystem::path Hello() {
  return std::filesystem::path(PICUPLOAD_FIXTURES) / "hello.inhx32.hex";
}

// picboot-sim --board --listen 127.0.0.1:0, its address read from what it prints first.
class NetworkBoard {
 public:
  explicit NetworkBoard(const std::vector<std::string>& extra,
                        const std::string& listen = "--listen") {
    std::vector<std::string> argv{PICBOOT_SIM,   "--board", listen,
                                  "127.0.0.1:0", "--dump",  Dump().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const picupload::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const picupload::UniqueFd out(
        ::open((dir_ / "board.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const picupload::UniqueFd err(
        ::open((dir_ / "board.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    pid_ =
        picupload::support::StartChild(argv, {.in = in.Get(), .out = out.Get(), .err = err.Get()});
    for (int i = 0; i < 500 && address_.empty(); ++i) {
      const std::string printed = picupload::support::ReadText(dir_ / "board.out");
      if (printed.find('\n') != std::string::npos) address_ = printed.substr(0, printed.find('\n'));
      std::this_thread::sleep_for(10ms);
    }
  }
  ~NetworkBoard() {
    if (pid_ > 0) picupload::support::KillAndReap(pid_);
  }
  NetworkBoard(const NetworkBoard&) = delete;
  NetworkBoard& operator=(const NetworkBoard&) = delete;

  const std::string& Address() const { return address_; }
  std::string Said() const { return picupload::support::ReadText(dir_ / "board.err"); }
  void PressReset() const { ::kill(pid_, SIGUSR1); }
  // SIGTERM, as a user ends it; the dump is written on the way out.
  Memory StopAndDump() {
    ::kill(pid_, SIGTERM);
    const auto status = picupload::support::WaitForChild(pid_, 5s, "picboot-sim");
    pid_ = -1;
    EXPECT_EQ(status, 0) << Said();
    return MemoryOf(Dump(), picupload::image::kErasedWord);
  }
  const TempDir& Dir() const { return dir_; }

 private:
  std::filesystem::path Dump() const { return dir_ / "dump.hex"; }
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

picupload::support::ProcessResult Upload(const NetworkBoard& board,
                                         const std::vector<std::string>& options) {
  std::vector<std::string> argv{PICUPLOAD_CLI, "--device", board.Address(), "--log",
                                (board.Dir() / "test.log").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(Hello().string());
  return picupload::support::RunProcess(argv);
}

// What the board prints after `from` as a client of its line, within `wait`: a plain TCP client
// that leaves the telnet offers unanswered and reads the line's bytes among them.
std::string ListenWhile(const NetworkBoard& board, const std::function<void()>& meanwhile,
                        std::chrono::milliseconds wait) {
  const std::string script =
      "import socket,sys,time\n"
      "h,p=sys.argv[1][len('rfc2217://'):].rsplit(':',1)\n"
      "s=socket.create_connection((h,int(p)));s.settimeout(0.05)\n"
      "print('connected',flush=True)\n"
      "end=time.time()+float(sys.argv[2]);got=b''\n"
      "while time.time()<end and b'" +
      kHello +
      "' not in got:\n"
      "  try: got+=s.recv(512)\n"
      "  except socket.timeout: pass\n"
      "sys.stdout.write(got.decode('latin-1'))\n";
  const auto out = board.Dir() / "listen.out";
  const picupload::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const picupload::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const pid_t pid =
      picupload::support::StartChild({"/usr/bin/python3", "-c", script, board.Address(),
                                      std::to_string(static_cast<double>(wait.count()) / 1000)},
                                     {.in = in.Get(), .out = fd.Get(), .err = fd.Get()});
  for (int i = 0;
       i < 300 && picupload::support::ReadText(out).find("connected") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  meanwhile();
  if (!picupload::support::WaitForChild(pid, wait + 5s, "python3"))
    picupload::support::KillAndReap(pid);
  return picupload::support::ReadText(out);
}

// A board that runs hello: uploaded into the fresh chip, whose bootloader answers without a
// reset, then started with the board's reset button, and seen printing its line.
void RunHello(const NetworkBoard& board) {
  const auto first = Upload(board, {"--quiet"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string seen = ListenWhile(
      board, [&] { board.PressReset(); }, 3000ms);
  ASSERT_NE(seen.find(kHello), std::string::npos) << seen << board.Said();
}

// The chip holds `image` below the bootloader, and its first four words where the bootloader
// keeps them, an aligned block within its own region: whatever the bootloader's layout, the
// image is all there and nothing else below the bootloader was written.
void ExpectHolds(const Memory& chip, const std::filesystem::path& image) {
  const Memory bootloader = MemoryOf(PICUPLOAD_BOOTLOADER_HEX, kAbsent);
  unsigned bootStart = 4;
  while (bootStart < kWords && bootloader[bootStart] == kAbsent) ++bootStart;
  ASSERT_LT(bootStart, kWords);
  const Memory wanted = MemoryOf(image, picupload::image::kErasedWord);
  int wrong = 0;
  for (unsigned address = 4; address < bootStart && wrong < 10; ++address) {
    if (chip[address] == wanted[address]) continue;
    ++wrong;
    ADD_FAILURE() << std::hex << "word 0x" << address << ": 0x" << chip[address] << ", expected 0x"
                  << wanted[address];
  }
  bool entryFound = false;
  for (unsigned block = bootStart & ~3u; block < kWords && !entryFound; block += 4)
    entryFound = std::equal(wanted.begin(), wanted.begin() + 4, chip.begin() + block);
  EXPECT_TRUE(entryFound)
      << "the image's words 0x0000-0x0003 are nowhere in the bootloader's region";
}

struct ResetCase {
  const char* name;
  std::vector<std::string> board;  // the board's wiring
  std::vector<std::string> host;   // the host's reset strategy
  const char* edge;                // the edge that reset the chip, as the board names it
};

// Named by its case, not its bytes, in the test runner's list.
void PrintTo(const ResetCase& resetCase, std::ostream* out) {
  *out << resetCase.name;
}

class HandsFreeTest : public testing::TestWithParam<ResetCase> {};

// The line the host pulses reaches MCLR: the running program is reset by the line alone, the
// bootloader answers, and the chip holds the image. A capacitor passes one edge of the pulse
// and the diode takes the other, so a polarity set on one side only still resets the chip, on
// the pulse's return rather than its start: what a user of that circuit sees. A host that left
// the line where its pulse put it, or pulsed another line, would fail here.
TEST_P(HandsFreeTest, UploadsWithNoHandOnTheBoard) {
  NetworkBoard board(GetParam().board);
  ASSERT_FALSE(board.Address().empty()) << board.Said();
  RunHello(board);
  std::vector<std::string> options{"--reset"};
  options.insert(options.end(), GetParam().host.begin(), GetParam().host.end());
  const auto result = Upload(board, options);
  EXPECT_EQ(result.status, 0) << result.out << result.err << board.Said();
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), kSuccess) << result.out;
  const std::string said = board.Said();
  EXPECT_NE(said.find("picboot-sim: reset 2: " + std::string(GetParam().edge) + ";"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("picboot-sim: reset 3:"), std::string::npos) << said;
  ExpectHolds(board.StopAndDump(), Hello());
}

INSTANTIATE_TEST_SUITE_P(
    VirtualBoardLine, HandsFreeTest,
    testing::Values(
        ResetCase{"dtr", {}, {"dtr"}, "DTR asserted"},
        ResetCase{"rts", {"--reset-line", "rts"}, {"rts"}, "RTS asserted"},
        ResetCase{"both_inverted", {"--reset-invert"}, {"dtr", "--reset-invert"}, "DTR released"},
        ResetCase{"host_inverted_only", {}, {"dtr", "--reset-invert"}, "DTR asserted"},
        ResetCase{"board_inverted_only", {"--reset-invert"}, {"dtr"}, "DTR released"}),
    [](const auto& param) { return std::string(param.param.name); });

// The wrong line is pulsed: the chip is never reset, its program goes on ignoring the polls,
// and the failure's words say which line was pulsed and that the other line, the other
// polarity or a hand on the board may be what it takes. About 30 s: the attempts run out.
TEST(VirtualBoardLine, TheWrongLineNeverResetsTheBoard) {
  NetworkBoard board({});
  ASSERT_FALSE(board.Address().empty()) << board.Said();
  RunHello(board);
  const auto result = Upload(board, {"--reset", "rts"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(result.out.find(kSuccess), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("Boot loader not ready ?!"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(
                "The RTS line was pulsed during the attempts: if the board still did "
                "not reset, try the other line (--reset dtr) or --reset-invert, or reset it by "
                "hand."),
            std::string::npos)
      << result.err;
  EXPECT_EQ(board.Said().find("picboot-sim: reset 2:"), std::string::npos) << board.Said();
}

// --run --monitor: after the success the line is pulsed once more, the new program starts with
// no hand on the board, and what it prints follows the exact success text on standard output
// until the board goes away.
TEST(VirtualBoardLine, RunAfterUploadStartsTheProgramAndTheMonitorShowsItsLine) {
  NetworkBoard board({});
  ASSERT_FALSE(board.Address().empty()) << board.Said();
  RunHello(board);
  const auto out = board.Dir() / "cli.out";
  const auto err = board.Dir() / "cli.err";
  const picupload::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const picupload::UniqueFd outFd(
      ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const picupload::UniqueFd errFd(
      ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const pid_t cli = picupload::support::StartChild(
      {PICUPLOAD_CLI, "--device", board.Address(), "--log", (board.Dir() / "test.log").string(),
       "--reset", "dtr", "--run", "--monitor", Hello().string()},
      {.in = in.Get(), .out = outFd.Get(), .err = errFd.Get()});
  const auto seen = [&] {
    return picupload::support::ReadText(out).find(kHello) != std::string::npos;
  };
  for (int i = 0; i < 200 && !seen(); ++i) std::this_thread::sleep_for(100ms);
  // Still monitoring once the line is there: the program's line ended nothing.
  ASSERT_FALSE(picupload::support::WaitForChild(cli, 200ms, "picupload-cli"))
      << picupload::support::ReadText(out) << picupload::support::ReadText(err) << board.Said();
  // The board switched off: the monitor ends, saying the server closed, with status 0.
  const std::string said = board.Said();
  const Memory chip = board.StopAndDump();
  const auto status = picupload::support::WaitForChild(cli, 5s, "picupload-cli");
  if (!status) picupload::support::KillAndReap(cli);
  EXPECT_EQ(status, 0);
  const std::string printed = picupload::support::ReadText(out);
  EXPECT_EQ(printed.rfind(kSuccess + "\n" + kHello, 0), 0u)
      << printed << picupload::support::ReadText(err) << said;
  EXPECT_NE(picupload::support::ReadText(err).find(
                "the connection to the port's server closed; monitor ended"),
            std::string::npos)
      << picupload::support::ReadText(err);
  // One reset for the upload, one to start the program after it.
  EXPECT_NE(said.find("picboot-sim: reset 3: DTR asserted;"), std::string::npos) << said;
  EXPECT_EQ(said.find("picboot-sim: reset 4:"), std::string::npos) << said;
  ExpectHolds(chip, Hello());
}

// socket://: the line's bytes as they are, no telnet around them, carry a whole upload.
TEST(VirtualBoardLine, RawPortCarriesAnUpload) {
  NetworkBoard board({}, "--listen-raw");
  ASSERT_EQ(board.Address().rfind("socket://127.0.0.1:", 0), 0u) << board.Address() << board.Said();
  const auto result = Upload(board, {"--quiet"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), kSuccess) << result.out;
  ExpectHolds(board.StopAndDump(), Hello());
}

}  // namespace
