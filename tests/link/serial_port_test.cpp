#include "link/serial_port.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/unique_handle.h"
#include "link/port_doctor.h"
#include "tests/support/expect_throw.h"
#include "tests/support/process.h"
#include "tests/support/scripted_port.h"
#include "tests/support/temp_dir.h"

namespace picupload::link {
namespace {

using Steady = std::chrono::steady_clock;
using picupload::support::OpenDescriptorCount;
using picupload::support::TempDir;
// Opening sleeps only for a Bluetooth link's settle time; the tests count it on this clock.
using picupload::support::VirtualClock;

// The other end of a pseudo-terminal, standing in for the chip.
class Pty {
 public:
  Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_TRUE(master_.Valid());
    ::grantpt(master_.Get());
    ::unlockpt(master_.Get());
    slave_ = ::ptsname(master_.Get());
  }
  const std::string& Slave() const { return slave_; }
  int Master() const { return master_.Get(); }
  void HangUp() { master_.Reset(); }

 private:
  UniqueFd master_;
  std::string slave_;
};

double MsSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

TEST(PosixPort, CarriesRawBytesBothWays) {
  Pty pty;
  VirtualClock clock;
  auto port = OpenSerialDevice(pty.Slave(), false, clock);
  // Bytes a cooked terminal would translate or swallow.
  const std::uint8_t out[] = {0x1D, 0x02, 0x0D, 0x0A, 0x03, 0x11, 0x13, 0xFF, 0x00};
  port->Write(out);
  port->Flush();
  std::uint8_t seen[sizeof out] = {};
  std::size_t got = 0;
  const auto start = Steady::now();
  for (pollfd master{pty.Master(), POLLIN, 0}; got < sizeof out && MsSince(start) < 2000;) {
    if (::poll(&master, 1, 100) != 1) continue;
    const ssize_t n = ::read(pty.Master(), seen + got, sizeof out - got);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(got, sizeof out) << "bytes that reached the other end within 2 s";
  EXPECT_EQ(0, std::memcmp(seen, out, sizeof out));

  const std::uint8_t reply[] = {0x31, 0x4B, 0x0D};
  ASSERT_EQ(::write(pty.Master(), reply, sizeof reply), 3);
  std::uint8_t in[3] = {};
  const auto readStart = Steady::now();
  EXPECT_EQ(port->Read(in), 3u);
  EXPECT_LT(MsSince(readStart), 50);  // returns once the count arrived, not at the timeout
  EXPECT_EQ(0, std::memcmp(in, reply, 3));

  termios settings{};
  ASSERT_EQ(::tcgetattr(pty.Master(), &settings), 0);
  EXPECT_EQ(::cfgetospeed(&settings), B115200);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(settings.c_cflag & (PARENB | CSTOPB));
}

TEST(PosixPort, SilentReadsReturnNothingAfterTheLinkTimeout) {
  Pty pty;
  VirtualClock clock;
  for (const auto& [bluetooth, expectedMs] : {std::pair{false, 100.0}, std::pair{true, 200.0}}) {
    auto port = OpenSerialDevice(pty.Slave(), bluetooth, clock);
    std::uint8_t in[2];
    const auto start = Steady::now();
    EXPECT_EQ(port->Read(in), 0u);
    const double took = MsSince(start);
    EXPECT_GE(took, expectedMs - 5) << "bluetooth " << bluetooth;
    EXPECT_LT(took, expectedMs + 300) << "bluetooth " << bluetooth;
  }
}

TEST(PosixPort, BluetoothOpenWaitsASecond) {
  Pty pty;
  for (const auto& [bluetooth, settleMs] : {std::pair{false, 0}, std::pair{true, 1000}}) {
    VirtualClock clock;
    OpenSerialDevice(pty.Slave(), bluetooth, clock)->Close();
    EXPECT_EQ(clock.now, std::chrono::milliseconds(settleMs)) << "bluetooth " << bluetooth;
  }
}

TEST(PosixPort, SecondOpenOfAPortInUseFails) {
  Pty pty;
  VirtualClock clock;
  auto first = OpenSerialDevice(pty.Slave(), false, clock);
  EXPECT_THROW_MSG(OpenSerialDevice(pty.Slave(), false, clock), PortOpenError,
                   "Unable to open COM PORT #" + pty.Slave() + " !!");
  first->Close();
  EXPECT_NO_THROW(OpenSerialDevice(pty.Slave(), false, clock));
}

TEST(PosixPort, WhatIsNotASerialPortFailsAndLeavesNothingOpen) {
  TempDir dir;
  const std::string regular = dir.Write("plain.txt", "x").string();
  VirtualClock clock;
  const int before = OpenDescriptorCount();
  for (const std::string& device :
       {std::string("/dev/picupload-none"), regular, std::string("/dev/null")}) {
    EXPECT_THROW_MSG(OpenSerialDevice(device, false, clock), PortOpenError,
                     "Unable to open COM PORT #" + device + " !!");
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  // The system's reason is kept for the hint.
  EXPECT_SYSTEM_ERROR(OpenComPort(7, false, {{7, "/dev/picupload-none"}}, clock), PortOpenError,
                      std::error_code(ENOENT, std::generic_category()),
                      "Unable to open COM PORT #/dev/picupload-none !!");
}

// Names that can never open a port still get a reason in plain words, not a bare refusal.
TEST(PosixPort, NamesThatAreNoDeviceGetTheirOwnHint) {
  TempDir dir;
  const std::string loop = (dir.Path() / "loop").string();
  std::filesystem::create_symlink(loop, loop);
  struct Case {
    std::string device;
    std::string hint;
  };
  const Case cases[] = {
      {dir.Path().string(), " is a folder, not a serial device"},
      {loop, " is a symbolic link that leads back to itself"},
      {"/dev/" + std::string(5000, 'x'), "the device name is 5005 characters long"},
  };
  VirtualClock clock;
  const auto facts = LiveSystemFacts();
  for (const Case& c : cases) {
    try {
      OpenSerialDevice(c.device, false, clock);
      ADD_FAILURE() << c.device << " opened";
    } catch (const PortOpenError& e) {
      EXPECT_EQ(e.what(), "Unable to open COM PORT #" + c.device + " !!");
      EXPECT_THAT(PortDoctorText(e.Code(), c.device, *facts), testing::HasSubstr(c.hint));
    }
  }
  // Started from a script without a terminal, /dev/tty is no adapter that might be unplugged.
  EXPECT_THAT(PortDoctorText(std::error_code(ENXIO, std::generic_category()), "/dev/tty", *facts),
              testing::AllOf(testing::HasSubstr("this program's own terminal"),
                             testing::Not(testing::HasSubstr("plugged in"))));
}

// An unplugged adapter must not read as a chip gone silent, whose timeouts and retries are
// waited out: every read of a line that hung up says so at once, with the device and the
// system's reason.
TEST(PosixPort, HungUpLineIsReportedAtOnce) {
  Pty pty;
  VirtualClock clock;
  auto port = OpenSerialDevice(pty.Slave(), false, clock);
  pty.HangUp();
  const auto start = Steady::now();
  std::uint8_t in[1];
  for (int i = 0; i < 3; ++i)
    EXPECT_SYSTEM_ERROR(port->Read(in), PortError, std::error_code(EIO, std::generic_category()),
                        "Unable to read from " + pty.Slave() + ": Input/output error");
  EXPECT_LT(MsSince(start), 50);
  // A write to a line that is gone is reported, with the device and the system's reason.
  EXPECT_SYSTEM_ERROR(port->Write(in), PortError, std::error_code(EIO, std::generic_category()),
                      "Unable to write to " + pty.Slave() + ": Input/output error");
}

// The line settings as the terminal holds them, read from the other end: the port's exclusive
// hold on the slave does not stop that.
termios SettingsOf(const Pty& pty) {
  termios settings{};
  EXPECT_EQ(::tcgetattr(pty.Master(), &settings), 0);
  return settings;
}

TEST(PosixPort, TakesTheLineRawAt115200AndPutsBackWhatItFound) {
  Pty pty;
  {
    // A terminal as a shell leaves it: cooked, echoing, 9600 baud.
    UniqueFd fd(::open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios cooked{};
    ASSERT_EQ(::tcgetattr(fd.Get(), &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL | IXON | IXOFF;
    cooked.c_cflag |= CRTSCTS;
    ::cfsetispeed(&cooked, B9600);
    ::cfsetospeed(&cooked, B9600);
    ASSERT_EQ(::tcsetattr(fd.Get(), TCSANOW, &cooked), 0);
  }
  VirtualClock clock;
  auto port = OpenSerialDevice(pty.Slave(), false, clock);
  const termios open = SettingsOf(pty);
  EXPECT_EQ(::cfgetospeed(&open), static_cast<speed_t>(B115200));
  EXPECT_EQ(open.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(open.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(open.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(open.c_iflag & ICRNL, 0u);
  // No flow control: the board has no handshake lines, and XON/XOFF would eat 0x11 and 0x13.
  EXPECT_EQ(open.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(open.c_iflag & (IXON | IXOFF), 0u);

  port->Close();
  const termios closed = SettingsOf(pty);
  EXPECT_EQ(::cfgetospeed(&closed), static_cast<speed_t>(B9600));
  EXPECT_EQ(closed.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
  EXPECT_EQ(closed.c_iflag & (ICRNL | IXON | IXOFF), static_cast<tcflag_t>(ICRNL | IXON | IXOFF));
  EXPECT_EQ(closed.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS));
}

TEST(PosixPort, DiscardInputDropsWhatArrivedUnread) {
  Pty pty;
  // Taken before the port's exclusive open: a view of the terminal's input queue.
  const UniqueFd watcher(::open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(watcher.Valid());
  VirtualClock clock;
  auto port = OpenSerialDevice(pty.Slave(), false, clock);
  const std::uint8_t stale[] = {'1', 'K', 'K'};
  ASSERT_EQ(::write(pty.Master(), stale, sizeof stale), 3);
  int queued = 0;
  for (const auto start = Steady::now(); queued < 3 && MsSince(start) < 2000; ::usleep(1000))
    ASSERT_EQ(::ioctl(watcher.Get(), FIONREAD, &queued), 0);
  ASSERT_EQ(queued, 3) << "bytes that crossed the terminal within 2 s";
  port->DiscardInput();
  std::uint8_t byte = 0;
  EXPECT_EQ(port->Read({&byte, 1}), 0u);
  // What comes after the discard is read as usual.
  ASSERT_EQ(::write(pty.Master(), "K", 1), 1);
  EXPECT_EQ(port->Read({&byte, 1}), 1u);
  EXPECT_EQ(byte, 'K');
}

// A byte that arrives while the discard runs must be counted or left for the next read, never
// dropped unseen: the worker takes a count of zero as proof that the chip said nothing beyond its
// answer, and a refusal lost that way would let the upload report success.
TEST(PosixPort, DiscardInputCountsEveryByteItDrops) {
  Pty pty;
  VirtualClock clock;
  auto port = OpenSerialDevice(pty.Slave(), false, clock);
  constexpr std::size_t kBytes = 20000;
  std::thread chip([&] {
    const std::uint8_t drip[] = {'N', 'K', 'N'};
    for (std::size_t sent = 0; sent < kBytes; sent += sizeof drip) {
      ASSERT_EQ(::write(pty.Master(), drip, sizeof drip), static_cast<ssize_t>(sizeof drip));
      if (sent % 64 == 0) ::usleep(50);
    }
  });
  const std::size_t expected = (kBytes + 2) / 3 * 3;
  std::size_t seen = 0;
  // Ends as soon as every byte is accounted for; a lost one keeps it going until the bound.
  for (const auto start = Steady::now(); seen < expected && MsSince(start) < 10000;) {
    seen += port->DiscardInput();
    std::uint8_t byte = 0;
    seen += port->Read({&byte, 1});
  }
  chip.join();
  EXPECT_EQ(seen, expected) << "bytes the discard dropped without counting them";
}

// Runs `body` as an ordinary user, who unlike root is held to a terminal's exclusive flag: as
// this process when it is one, else in a child that becomes nobody. What `body` returns (empty
// when all went well), or nothing when this process can neither be nor become an ordinary user.
std::optional<std::string> AsOrdinaryUser(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const UniqueFd reader(report[0]);
  UniqueFd writer(report[1]);
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(125);
    std::string said;
    try {
      said = body();
    } catch (const std::exception& e) {
      said = std::string("threw: ") + e.what();
    }
    for (std::size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(writer.Get(), said.data() + done, said.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  writer.Reset();
  std::string said;
  const auto readSome = [&] {
    pollfd p{reader.Get(), POLLIN, 0};
    char chunk[512];
    if (::poll(&p, 1, 5) != 1) return false;
    const ssize_t n = ::read(reader.Get(), chunk, sizeof chunk);
    if (n > 0) said.append(chunk, static_cast<std::size_t>(n));
    return n > 0;
  };
  const std::optional<int> status =
      support::WaitForChild(child, std::chrono::seconds(30), "the test as nobody", readSome);
  if (!status) {
    support::KillAndReap(child);
    return "still running after 30 s";
  }
  while (readSome()) {
  }
  if (*status == 125) return std::nullopt;
  if (*status != 0) return "ended with status " + std::to_string(*status) + ": " + said;
  return said;
}

// Sleeping, the Bluetooth settle time, fails: an open that fails after the port was taken.
class FailingClock final : public Clock {
 public:
  void Sleep(std::chrono::milliseconds) override { throw std::runtime_error("no sleep"); }
  std::chrono::milliseconds Now() override { return {}; }
};

// Guards against a terminal's exclusive flag left set after the port is let go: on a
// pseudo-terminal it outlives the close while the other side stays open, and an ordinary user
// (root ignores it) could open the simulator's or a bridge's terminal once only. Every way of
// letting the port go (Close, dropping it unclosed, an open that fails after taking it) is
// followed by another open; while the port is held, other opens are still refused.
TEST(PosixPort, AnOrdinaryUserOpensOnePseudoTerminalAgainAndAgain) {
  const auto said = AsOrdinaryUser([] {
    std::string failures;
    Pty pty;  // made by this user, who may open its slave
    VirtualClock clock;
    const auto check = [&](const std::string& what, const std::function<void()>& step) {
      try {
        step();
      } catch (const std::exception& e) {
        failures += what + ": " + e.what() + "\n";
      }
    };
    for (int use = 1; use <= 3; ++use) {
      check("open " + std::to_string(use), [&] {
        auto port = OpenSerialDevice(pty.Slave(), false, clock);
        const UniqueFd other(::open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (other.Valid() || errno != EBUSY)
          failures += "a second open while the port is held was not refused as busy\n";
        const std::uint8_t pollByte[] = {0xC1};
        port->Write(pollByte);
        port->Close();
      });
    }
    check("open after one dropped unclosed", [&] {
      OpenSerialDevice(pty.Slave(), false, clock);
      OpenSerialDevice(pty.Slave(), false, clock)->Close();
    });
    FailingClock failing;
    try {
      OpenSerialDevice(pty.Slave(), true, failing);
      failures += "the open with a failing settle time did not fail\n";
    } catch (const std::runtime_error&) {
    }
    check("open after an open that failed",
          [&] { OpenSerialDevice(pty.Slave(), false, clock)->Close(); });
    return failures;
  });
  if (!said) GTEST_SKIP() << "runs as root and cannot become the user nobody (65534)";
  EXPECT_EQ(*said, "");
}

}  // namespace
}  // namespace picupload::link
