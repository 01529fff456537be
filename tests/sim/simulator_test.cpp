// The simulator's serving thread and its program, over the real pseudo-terminal.
#include "sim/simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "link/clock.h"
#include "link/serial_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace picboot {
namespace {

using picupload::support::ChildProcess;
using picupload::support::ReadText;
using picupload::support::TempDir;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads until `count` bytes arrived, for at most two seconds.
std::string Receive(picupload::link::SerialPort& port, std::size_t count) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::array<std::uint8_t, 8> buffer{};
    const std::size_t n = port.Read(std::span(buffer).first(count - got.size()));
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return got;
}

// Plays a host up to the hang-up of a chip told to hang up after one acknowledged frame: the
// poll, one frame that is acknowledged, and the frame the chip hangs up on.
void UploadUntilTheHangUp(const std::string& device) {
  picupload::link::SystemClock clock;
  const auto port = picupload::link::OpenSerialDevice(device, false, clock);
  port->Write(std::array<std::uint8_t, 1>{0xC1});
  ASSERT_EQ(Receive(*port, 2), "1K");
  // Two words at 0x0010, then the same at 0x0020; each frame's bytes sum to zero.
  port->Write(std::array<std::uint8_t, 8>{0x00, 0x10, 0x04, 0x8A, 0x01, 0xFF, 0x3F, 0x23});
  ASSERT_EQ(Receive(*port, 1), "K");
  port->Write(std::array<std::uint8_t, 8>{0x00, 0x20, 0x04, 0x8A, 0x01, 0xFF, 0x3F, 0x13});
}

// Guards against the serving thread throwing: after a hang-up the simulator makes a new terminal
// and links it; when that fails (here the link's folder is gone) it must stop serving and say
// why, not end the whole process.
TEST(Simulator, HangUpWithoutANewTerminalStopsServingAndSaysWhy) {
  TempDir dir;
  const auto folder = dir / "links";
  std::filesystem::create_directory(folder);
  SimOptions options;
  options.hangUpAfter = 1;
  options.link = folder / "tty";
  Simulator sim(options);
  std::filesystem::remove_all(folder);

  UploadUntilTheHangUp(sim.SlavePath());
  ASSERT_TRUE(WaitUntil([&] { return !sim.ServingFailure().empty(); }, 5s))
      << "the simulator still serves after the hang-up";
  EXPECT_THAT(sim.ServingFailure(), StartsWith("stopped serving: "));
  EXPECT_THAT(sim.ServingFailure(), HasSubstr((folder / "tty").string()));
  EXPECT_THAT(sim.ServingFailure(), HasSubstr(std::strerror(ENOENT)));

  const std::vector<SessionReport> sessions = sim.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].hungUp);
  ASSERT_EQ(sessions[0].frames.size(), 2u);
  EXPECT_EQ(sessions[0].frames[0].reply, 'K');
  EXPECT_EQ(sessions[0].frames[1].reply, 0);
  EXPECT_EQ(sim.Memory()[0x10], 0x018A);

  // No session can come any more: waiting for one ends at once instead of at its timeout.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sim.WaitForSessions(2, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  sim.Stop();
}

// Guards against the repeated answers the end-to-end fault cases rely on coming at a moment that
// races the host: a repeat at once must already be there when the host has read the answer, and
// one with the next frame must wait for that frame's first byte, then come before its answer.
TEST(Simulator, RepeatedAnswersComeWhereTheFaultCasesPutThem) {
  constexpr std::array<std::uint8_t, 8> kFrameAt10{0x00, 0x10, 0x04, 0x8A, 0x01, 0xFF, 0x3F, 0x23};
  constexpr std::array<std::uint8_t, 8> kFrameAt20{0x00, 0x20, 0x04, 0x8A, 0x01, 0xFF, 0x3F, 0x13};
  picupload::link::SystemClock clock;
  {
    SimOptions options;
    options.repeatAnswerFrame = 1;
    Simulator sim(options);
    const auto port = picupload::link::OpenSerialDevice(sim.SlavePath(), false, clock);
    port->Write(std::array<std::uint8_t, 1>{0xC1});
    ASSERT_EQ(Receive(*port, 2), "1K");
    port->Write(kFrameAt10);
    ASSERT_EQ(Receive(*port, 1), "K");
    EXPECT_EQ(port->DiscardInput(), 1u) << "the repeat did not come with the answer";
  }
  SimOptions options;
  options.repeatAnswerFrame = 1;
  options.repeatAnswerWithNextFrame = true;
  Simulator sim(options);
  const auto port = picupload::link::OpenSerialDevice(sim.SlavePath(), false, clock);
  port->Write(std::array<std::uint8_t, 1>{0xC1});
  ASSERT_EQ(Receive(*port, 2), "1K");
  port->Write(kFrameAt10);
  ASSERT_EQ(Receive(*port, 1), "K");
  std::array<std::uint8_t, 1> early{};
  EXPECT_EQ(port->Read(early), 0u) << "the repeat came before the next frame";
  port->Write(std::span(kFrameAt20).first(1));
  EXPECT_EQ(Receive(*port, 1), "K") << "no repeat as the next frame began";
  port->Write(std::span(kFrameAt20).subspan(1));
  EXPECT_EQ(Receive(*port, 1), "K");
  EXPECT_EQ(sim.Memory()[0x20], 0x018A);
}

// The program says why it stopped, keeps what it saw, and fails, so that a script notices.
TEST(SimulatorProgram, EndOfServingIsReportedWithExitStatusOne) {
  TempDir dir;
  const auto folder = dir / "links";
  std::filesystem::create_directory(folder);
  const auto link = folder / "tty";
  const auto report = dir / "report.json";
  ChildProcess sim(
      {PICBOOT_SIM, "--link", link.string(), "--hang-up-after", "1", "--report", report.string()});
  ASSERT_TRUE(WaitUntil(
      [&] { return std::filesystem::is_symlink(std::filesystem::symlink_status(link)); }, 5s))
      << "picboot-sim made no link at " << link;
  const std::string device = std::filesystem::read_symlink(link).string();
  std::filesystem::remove_all(folder);

  UploadUntilTheHangUp(device);
  const auto result = sim.Wait(10s);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, device + "\n");
  EXPECT_THAT(result.err, StartsWith("picboot-sim: stopped serving: "));
  EXPECT_THAT(result.err, EndsWith("\n"));
  EXPECT_THAT(ReadText(report), HasSubstr("\"hung_up\":true"));
}

}  // namespace
}  // namespace picboot
