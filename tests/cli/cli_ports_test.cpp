// Finding the board: picupload-cli --list-ports over devices umockdev makes up, the doctor's
// hints from a real system (a pseudo-terminal's group and mode, a process that holds it), and
// --wait-port for a device that appears late. The doctor from given facts: tests/link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/cli_options.h"
#include "cli/port_listing.h"
#include "cli/port_wait.h"
#include "link/network_port.h"
#include "link/port_doctor.h"
#include "link/programming_worker.h"
#include "tests/support/expect_throw.h"
#include "tests/support/sample_ports.h"
#include "tests/support/scripted_port.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/unique_handle.h"
#include "sim/simulator.h"
#include "tests/cli/terminal_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#endif

namespace picupload {
namespace {

namespace fs = std::filesystem;

// Prepends the program name as argv[0], as a real command line has it, so each test's list holds
// only the options; the vector keeps the pointers alive for the whole parse.
cli::Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "picupload-cli");
  return cli::ParseArguments(static_cast<int>(args.size()), args.data());
}

// The ports on other machines that [Devices] maps are listed with the numbers that open them, on
// Windows as on Linux; a Windows port whose number went to one of them says which opens now.
TEST(ListPorts, NetworkPortsAreListedWithTheNumbersThatOpenThem) {
  // COM5 and COM8 name the same server, so the listing is expected to show it once with both
  // numbers, while COM6 gets its own line.
  const link::DeviceMap devices{
      {5, "rfc2217://bench-pi:3001"}, {6, "socket://[::1]:3002"}, {8, "rfc2217://bench-pi:3001"}};
  // One system port, COM5, whose number [Devices] also maps, so its line must say that COM5 now
  // opens the server instead.
  std::vector<link::PortInfo> ports(1);
  ports[0].device = "COM5";
  ports[0].transport = link::PortTransport::kUsb;
  ports[0].friendlyName = "USB Serial Port (COM5)";
  // The network ports are appended after the system's port, and the expected text keeps that
  // order.
  const std::vector<link::PortInfo> network = link::MappedNetworkPorts(devices);
  ports.insert(ports.end(), network.begin(), network.end());
  // Each line gives device, transport and friendly name, then in parentheses either the numbers
  // that open the port or, for COM5, the mapping that took its number.
  EXPECT_EQ(cli::PortListText(ports, devices),
            "COM5  USB  USB Serial Port (COM5)  (COM5 opens rfc2217://bench-pi:3001 as [Devices] "
            "maps it)\n"
            "rfc2217://bench-pi:3001  other  RFC 2217 server  (COM5, COM8)\n"
            "socket://[::1]:3002  other  raw TCP server  (COM6)\n");
}

TEST(PortOptions, ListingNeedsNoFileAndWaitingIsBounded) {
  // --list-ports alone is a whole command: it needs no HEX file, and prints text unless --json is
  // given, in either order.
  const cli::Options list = Parse({"--list-ports"});
  EXPECT_EQ(list.mode, cli::Mode::kListPorts);
  EXPECT_FALSE(list.json);
  EXPECT_TRUE(Parse({"--json", "--list-ports"}).json);
  // --wait-port keeps the upload mode and only adds a bound in seconds; without it the value is 0,
  // meaning no waiting.
  const cli::Options wait = Parse({"--wait-port", "30", "--device", "/dev/ttyUSB0", "x.hex"});
  EXPECT_EQ(wait.mode, cli::Mode::kUpload);
  EXPECT_EQ(wait.waitPortSeconds, 30);
  EXPECT_EQ(Parse({"x.hex"}).waitPortSeconds, 0);

  // Each pair is an argument list and the exact message of the std::invalid_argument it must
  // raise: seconds outside 1 to 3600 are quoted back, a trailing --wait-port lacks its value, and
  // two devices leave the wait without its one board.
  const std::pair<std::vector<const char*>, const char*> refused[] = {
      {{"--list-ports", "x.hex"}, "--list-ports takes no HEX file and no other listing"},
      {{"--list-ports", "--list", "x.hex"}, "--list-ports takes no HEX file and no other listing"},
      {{"--wait-port", "0", "x.hex"},
       "--wait-port takes a number of seconds from 1 to 3600, not '0'"},
      {{"--wait-port", "3601", "x.hex"},
       "--wait-port takes a number of seconds from 1 to 3600, not '3601'"},
      {{"--wait-port", "-5", "x.hex"},
       "--wait-port takes a number of seconds from 1 to 3600, not '-5'"},
      {{"x.hex", "--wait-port"}, "--wait-port needs a value"},
      {{"--wait-port", "5", "--device", "/dev/a", "--device", "/dev/b", "x.hex"},
       "--wait-port waits for one board; give one --port or --device"},
  };
  // Not a structured binding: the macro's statement runs in a lambda, and clang 14 cannot
  // capture a binding.
  for (const auto& entry : refused) {
    EXPECT_THROW_MSG(Parse(entry.first), std::invalid_argument, entry.second);
  }
}

// Scripted causes of a failed open: no permission, a port another holds, and a device not there
// yet.
const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);
const std::error_code kBusy = std::make_error_code(std::errc::device_or_resource_busy);
const std::error_code kMissing = std::make_error_code(std::errc::no_such_file_or_directory);

// ---------------------------------------------------------------------------------------------
// Waiting for a port, in virtual time.

// Fails with each code in turn, then opens.
struct ScriptedOpens {
  // The failures are used front to back, one per call.
  explicit ScriptedOpens(std::vector<std::error_code> codes) : failures(std::move(codes)) {}
  std::vector<std::error_code> failures;
  // Counts every call, the successful one included, so a test can check how many opens were tried.
  int calls = 0;
  support::VirtualClock portClock;  // the opened port's own, never read
  std::unique_ptr<link::SerialPort> operator()() {
    // Post-increment makes `at` the zero-based index of this call: with three failures, calls 0 to
    // 2 throw and call 3 opens.
    const std::size_t at = static_cast<std::size_t>(calls++);
    // The error carries the fixed path and the scripted code, which the wait inspects to decide
    // whether trying again can help.
    if (at < failures.size()) throw link::PortOpenError("/dev/ttyUSB0", failures[at]);
    return std::make_unique<support::ScriptedPort>(support::ScriptedChip{}, portClock, false);
  }
};

TEST(PortWait, RetriesOnlyWhatTimeCanMend) {
  using std::chrono::milliseconds;
  // Five absences: a long enough wait sees the sixth call open, a short one runs out first.
  const std::vector<std::error_code> missingFive(5, kMissing);
  // More denials than any case reaches, so this opener never succeeds within the permissions cap.
  const std::vector<std::error_code> deniedForever(100, kDenied);
  // Each case gives the scripted failures and the patience, then the expected outcome: whether a
  // port opens, how many opens were tried, the virtual time slept and the lines said.
  struct Case {
    const char* what;
    std::vector<std::error_code> failures;
    milliseconds forDevice;
    bool opens;
    int calls;
    milliseconds slept;
    std::vector<std::string> said;
  };
  // The counts trace a 100 ms step: five absences sleep 500 ms over six calls; 300 ms of patience
  // gives four calls and 300 ms, announced rounded up to 1 s; permanent denial stops at 21 calls
  // after 2000 ms of its 10 s; a busy port or no patience makes one call and sleeps nothing.
  const Case cases[] = {
      {"no patience: the first failure stands",
       missingFive,
       milliseconds(0),
       false,
       1,
       milliseconds(0),
       {}},
      {"a device that appears within the time",
       missingFive,
       milliseconds(2000),
       true,
       6,
       milliseconds(500),
       {"waiting up to 2 s for /dev/ttyUSB0 to appear"}},
      {"a device that does not: bounded",
       missingFive,
       milliseconds(300),
       false,
       4,
       milliseconds(300),
       {"waiting up to 1 s for /dev/ttyUSB0 to appear"}},
      {"permissions that settle",
       {kMissing, kDenied, kDenied},
       milliseconds(5000),
       true,
       4,
       milliseconds(300),
       {"waiting up to 5 s for /dev/ttyUSB0 to appear",
        "waiting for the permissions of /dev/ttyUSB0 to settle"}},
      {"permissions that never settle: two seconds, not the whole wait",
       deniedForever,
       milliseconds(10000),
       false,
       21,
       milliseconds(2000),
       {"waiting for the permissions of /dev/ttyUSB0 to settle"}},
      {"a server on another machine that starts listening within the time",
       std::vector<std::error_code>(3, std::make_error_code(std::errc::connection_refused)),
       milliseconds(1000),
       true,
       4,
       milliseconds(300),
       {"waiting up to 1 s for /dev/ttyUSB0 to accept a connection"}},
      {"a busy port is not waited for",
       {kBusy},
       milliseconds(10000),
       false,
       1,
       milliseconds(0),
       {}},
#ifdef _WIN32
      {"Windows: a port another program holds is not waited for",
       {std::error_code(ERROR_ACCESS_DENIED, std::system_category())},
       milliseconds(10000),
       false,
       1,
       milliseconds(0),
       {}},
      {"Windows: a port still being plugged in",
       std::vector<std::error_code>(2,
                                    std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())),
       milliseconds(1000),
       true,
       3,
       milliseconds(200),
       {"waiting up to 1 s for /dev/ttyUSB0 to appear"}},
#endif
  };
  for (const Case& c : cases) {
    // A fresh opener and clock per case, so calls and time start from zero.
    ScriptedOpens opens{c.failures};
    support::VirtualClock clock;
    std::vector<std::string> said;
    std::unique_ptr<link::SerialPort> port;
    bool threw = false;
    try {
      // The cancel callback always answers false here, so every case ends by opening or by running
      // out; `said` collects each line the wait announces.
      port = cli::OpenWhenReady(
          "/dev/ttyUSB0", [&] { return opens(); }, {.forDevice = c.forDevice}, clock,
          [&](const std::string& text) { said.push_back(text); }, [] { return false; });
    } catch (const link::PortOpenError& e) {
      threw = true;
      // The thrown error is the last one met; in every failing case the scripted codes are all
      // alike, so back() equals the last call's code even when fewer calls were made than codes
      // scripted.
      EXPECT_EQ(e.Code(), c.failures.back()) << c.what;
    }
    EXPECT_EQ(port != nullptr, c.opens) << c.what;
    EXPECT_EQ(threw, !c.opens) << c.what;
    EXPECT_EQ(opens.calls, c.calls) << c.what;
    // The virtual clock moves only by the wait's sleeps, so its reading is the total time slept.
    EXPECT_EQ(clock.now, c.slept) << c.what;
    EXPECT_EQ(said, c.said) << c.what;
  }
}

TEST(PortWait, ACancelEndsTheWaitAsACancel) {
  // Enough absences to outlast the ten-second patience, so only the cancel can end the wait.
  ScriptedOpens opens{std::vector<std::error_code>(100, kMissing)};
  support::VirtualClock clock;
  // Counts the cancel queries; the third answers true.
  int asked = 0;
  // The worker's own cancel, which it reports as canceled; a port failure (link::PortOpenError)
  // would be reported as a failure instead.
  EXPECT_THROW(cli::OpenWhenReady(
                   "/dev/ttyUSB0", [&] { return opens(); }, {.forDevice = std::chrono::seconds(10)},
                   clock, [](const std::string&) {}, [&] { return ++asked == 3; }),
               link::UploadCanceled);
  // Three opens and 200 ms fit a query after each failed open, before its sleep: open, query,
  // sleep, open, query, sleep, open, query ends it.
  EXPECT_EQ(opens.calls, 3);
  EXPECT_EQ(clock.now, std::chrono::milliseconds(200));
}

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// The real system: pseudo-terminals, processes, umockdev.

using support::ReadText;
using support::RunProcess;
using support::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

// Paths given by the build: the CLI binary, the umockdev-run program (empty when not found) and
// the folder of device descriptions.
const std::string kCli = PICUPLOAD_CLI;
const std::string kUmockdevRun = PICUPLOAD_UMOCKDEV_RUN;
const std::string kDevices = PICUPLOAD_UMOCKDEV_FIXTURES;
// User and group ids given to the child that ProcessAsNobody starts.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string Fixture(const std::string& name) {
  return std::string(PICUPLOAD_FIXTURES) + "/" + name;
}

// A pseudo-terminal whose slave side nobody holds until a test opens it.
class PseudoTerminal {
 public:
  // The master is opened, granted and unlocked before ptsname_r gives the slave's path, since a
  // slave cannot be opened before unlockpt; O_NOCTTY keeps the test from taking it as its
  // controlling terminal, O_CLOEXEC keeps children from inheriting it.
  PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    // ptsname_r fails rather than truncating when the name does not fit, and the check turns that
    // into the exception.
    char name[128];
    if (!master_.Valid() || ::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0 ||
        ::ptsname_r(master_.Get(), name, sizeof name) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slave_ = name;
  }
  const std::string& Slave() const { return slave_; }

 private:
  // Held for the object's life: the slave device goes away once its master is closed, so the path
  // in slave_ is good only that long.
  UniqueFd master_;
  std::string slave_;
};

// A program run as the unprivileged user nobody, its standard error into the file `err` (its
// standard output is dropped). Its folder must be one nobody may read.
class ProcessAsNobody {
 public:
  ProcessAsNobody(const std::vector<std::string>& argv, const fs::path& err) {
    const UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // O_TRUNC empties the file on each run, so each case reads only its own output; 0666 is before
    // the umask.
    const UniqueFd errFile(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!in.Valid() || !out.Valid() || !errFile.Valid())
      throw std::runtime_error("cannot redirect the child");
    // The user pair makes the child run as nobody and nogroup, with the three descriptors as its
    // standard streams.
    pid_ = support::StartChild(argv, {.in = in.Get(),
                                      .out = out.Get(),
                                      .err = errFile.Get(),
                                      .user = std::make_pair(kNobody, kNogroup)});
  }
  // Ends a child still running when a test stops early, as on a failed assertion.
  ~ProcessAsNobody() { support::KillAndReap(pid_); }
  // Not copyable: two copies would each end and reap the same pid.
  ProcessAsNobody(const ProcessAsNobody&) = delete;
  ProcessAsNobody& operator=(const ProcessAsNobody&) = delete;
  // The exit status, 128 + the signal, or -1 when it still ran after `timeout` (it is killed).
  int Wait(std::chrono::milliseconds timeout) {
    const std::optional<int> status = support::WaitForChild(pid_, timeout, "the CLI as nobody");
    // A child still running after the timeout is killed and reaped here, and -1 is reported.
    if (!status) support::KillAndReap(pid_);
    // Cleared so the destructor does not end or reap this pid a second time.
    pid_ = -1;
    return status.value_or(-1);
  }

 private:
  pid_t pid_ = -1;
};

// A folder nobody may read, holding a copy of the CLI and of a HEX file, with a subfolder
// "out" that nobody may write to.
struct NobodysFolder {
  // Declared first, so the folder exists before the paths below are built from it.
  TempDir dir;
  fs::path program = dir / "picupload-cli";
  fs::path hex = dir / "blink.hex";
  fs::path out = dir / "out";
  NobodysFolder() {
    fs::copy_file(kCli, program);
    fs::copy_file(Fixture("blink.inhx32.hex"), hex);
    fs::create_directory(out);
    // 0755 on the folder lets nobody enter it and run the copied program, 0644 lets it read the
    // HEX file, and 0777 on out lets it write its log and standard error there.
    fs::permissions(dir.Path(), fs::perms(0755));
    fs::permissions(hex, fs::perms(0644));
    fs::permissions(out, fs::perms(0777));
  }
};

// A group that nobody is not in, for a device nobody may not open.
std::optional<std::pair<gid_t, std::string>> ForeignGroup() {
  // The first of these groups present on the system is taken; getgrnam's result is copied at once,
  // since the next lookup may reuse its storage.
  for (const char* name : {"dialout", "uucp", "tty", "disk"}) {
    if (const group* found = ::getgrnam(name)) return std::make_pair(found->gr_gid, name);
  }
  return std::nullopt;
}

TEST(PortDoctorLive, PermissionHintReadsTheGroupFromTheDevice) {
  // chown and chmod on the slave, and starting a child as another user, need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to open the device as another user";
  const auto foreign = ForeignGroup();
  ASSERT_TRUE(foreign) << "no group such as dialout on this system";
  NobodysFolder folder;
  struct Case {
    gid_t group;
    std::string groupName;
    mode_t mode;
    std::string said;
  };
  // The first case gives nobody no membership in a group with read and write; the second makes
  // nobody's own group the device's, but 0600 grants the group nothing. The hint shows the mode as
  // ls would: 0660 as crw-rw----, 0600 as crw-------.
  const Case cases[] = {
      {foreign->first, foreign->second, 0660,
       "(crw-rw----), and you are not in it\n  join it: sudo usermod -aG " + foreign->second +
           " $USER, then log out and in again (the group comes with a new login)\n"},
      // nogroup is nobody's own: being in it is not enough when the group may not use the port.
      {kNogroup, ::getgrgid(kNogroup) ? ::getgrgid(kNogroup)->gr_name : "65534", 0600,
       "(crw-------), which may not read and write it either\n"},
  };
  for (const Case& c : cases) {
    // A fresh terminal per case, so one case's owner and mode cannot reach the next.
    PseudoTerminal terminal;
    // Owner root, group from the case: the owner's bits never apply to nobody, so only the group
    // and other bits decide.
    ASSERT_EQ(::chown(terminal.Slave().c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(terminal.Slave().c_str(), c.mode), 0);
    const fs::path err = folder.out / "err.txt";
    // The copy in nobody's folder is run, that folder being readable by nobody; --log points into
    // out, where nobody may write.
    ProcessAsNobody upload({folder.program.string(), "--device", terminal.Slave(), "--quiet",
                            "--log", (folder.out / "t.log").string(), folder.hex.string()},
                           err);
    // Exit 1 is a failed open; on a mismatch the child's standard error is shown.
    ASSERT_EQ(upload.Wait(std::chrono::seconds(30)), 1) << ReadText(err);
    // The hint must name the group as read from the device itself, then the case's own ending.
    EXPECT_EQ(ReadText(err), "Unable to open COM PORT #" + terminal.Slave() +
                                 " !!\nhint: permission denied on " + terminal.Slave() +
                                 ": it belongs to the group " + c.groupName + " " + c.said);
  }
}

TEST(PortDoctorLive, BusyHintNamesTheProcessThatHoldsThePort) {
  PseudoTerminal terminal;
  // A pipe tells the parent when the child holds the lock, so the CLI does not start before the
  // port is taken.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const UniqueFd readyReader(ready[0]), readyWriter(ready[1]);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child names itself port-holder, the name the hint is expected to print beside its pid.
  if (holder == 0) {
    ::prctl(PR_SET_NAME, "port-holder", 0, 0, 0);
    const int fd = ::open(terminal.Slave().c_str(), O_RDWR | O_NOCTTY);
    // An exclusive flock, not just an open, marks the port as in use; _exit leaves without running
    // the forked copy's exit handlers.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    const char byte = 1;
    // One byte tells the parent the lock is held; the child then sleeps until killed, keeping the
    // descriptor and its lock.
    if (::write(readyWriter.Get(), &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  // The parent keeps its own copy of the write end, so a child that exits early never makes the
  // pipe readable; that shows as the 5 s timeout.
  pollfd wait{readyReader.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 5000), 1) << "the holder did not take the port within 5 s";

  TempDir dir;
  const auto result = RunProcess({kCli, "--device", terminal.Slave(), "--quiet", "--log",
                                  (dir / "t.log").string(), Fixture("blink.inhx32.hex")});
  // The holder is ended right after the CLI returns, before the checks, so it does not outlive
  // them.
  support::KillAndReap(holder);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Unable to open COM PORT #" + terminal.Slave() + " !!\nhint: " + terminal.Slave() +
                " is in use by another program: port-holder (pid " + std::to_string(holder) +
                ")\n  close it and try again. ModemManager probes a new adapter for a few "
                "seconds after it appears, and brltty (a braille display driver) may claim it\n");
}

TEST(PortWaitLive, TheCliWaitsForABoardPluggedInAfterIt) {
  TempDir dir;
  // The path does not exist when the CLI starts; the simulator creates it later.
  const fs::path board = dir / "board";
  support::TerminalProcess upload({kCli, "--device", board.string(), "--wait-port", "20", "--log",
                                   (dir / "t.log").string(), Fixture("blink.inhx32.hex")});
  // The CLI runs on a pseudo-terminal, as a user would see it, and must announce the wait before
  // anything appears.
  ASSERT_TRUE(
      upload.WaitForOutput("picupload-cli: waiting up to 20 s for " + board.string() + " to appear",
                           std::chrono::seconds(10)))
      << upload.Printed();
  // Still waiting a moment later: the board is not there yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 ms after the announcement the CLI has not given up on the absent path.
  EXPECT_THAT(upload.Printed(), testing::Not(HasSubstr("Unable to open")));
  picboot::SimOptions options;
  // The simulator puts its link at the awaited path, which is what makes the board appear to the
  // waiting CLI.
  options.link = board;
  picboot::Simulator sim(options);
  EXPECT_EQ(upload.WaitForExit(std::chrono::seconds(30)), 0) << upload.Printed();
  EXPECT_THAT(upload.Printed(),
              HasSubstr("Programmation complete and successful, please do OFF/ON cycle !!"));
  // The simulator must have served one session and had memory written.
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  EXPECT_TRUE(sim.Written().any());
}

TEST(PortWaitLive, TheWaitIsBoundedBySeconds) {
  TempDir dir;
  const fs::path board = dir / "never";
  // Wall time around the whole run checks the bound given by --wait-port 1.
  const auto start = std::chrono::steady_clock::now();
  const auto result = RunProcess({kCli, "--device", board.string(), "--wait-port", "1", "--quiet",
                                  "--log", (dir / "t.log").string(), Fixture("blink.inhx32.hex")});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, 1);
  // The error comes only after the wait; StartsWith leaves the rest of the missing-device hint
  // unchecked.
  EXPECT_THAT(result.err, StartsWith("picupload-cli: waiting up to 1 s for " + board.string() +
                                     " to appear\nUnable to open COM PORT #" + board.string() +
                                     " !!\nhint: no such device "));
  // At least the whole second was waited, and well under ten seconds in all.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(PortWaitLive, PermissionsOfANewDeviceSettle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to open the device as another user";
  NobodysFolder folder;
  picboot::Simulator sim;
  const std::string device = sim.SlavePath();
  // 0600 gives nobody no access, so its open fails with permission denied while the device exists.
  ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
  const fs::path err = folder.out / "err.txt";
  ProcessAsNobody upload({folder.program.string(), "--device", device, "--wait-port", "20",
                          "--quiet", "--log", (folder.out / "t.log").string(), folder.hex.string()},
                         err);
  // The device exists from the start, so only the permissions wait is announced, never the wait
  // for it to appear.
  const std::string waiting =
      "picupload-cli: waiting for the permissions of " + device + " to settle\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the child's standard error every 20 ms for up to 10 s, so the permissions change only
  // once the CLI is waiting.
  while (ReadText(err).find(waiting) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "no word of waiting for the permissions within 10 s: " << ReadText(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What udev does a moment after a device appears.
  ASSERT_EQ(::chmod(device.c_str(), 0666), 0);
  EXPECT_EQ(upload.Wait(std::chrono::seconds(30)), 0) << ReadText(err);
  // Nothing else reaches standard error, the run being --quiet and successful.
  EXPECT_EQ(ReadText(err), waiting);
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  EXPECT_TRUE(sim.Written().any());
}

// picupload-cli --list-ports in a umockdev testbed holding the given device descriptions, with
// `ini` as the settings file beside it.
support::ProcessResult ListPortsAmong(const std::vector<std::string>& descriptions,
                                      const std::string& ini, bool json) {
  // The CLI is copied into a fresh folder so that a picupload.ini written beside it is the
  // settings file it reads.
  TempDir dir;
  const fs::path program = dir / "picupload-cli";
  fs::copy_file(kCli, program);
  // An empty `ini` writes no file, so the run has no mapped numbers.
  if (!ini.empty()) dir.Write("picupload.ini", ini);
  // The sanitizers' runtime must come first among the libraries, umockdev preloads its own;
  // and what that library keeps until exit is not the program's leak.
  std::vector<std::string> argv = {
      "/usr/bin/env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", kUmockdevRun};
  // Each description goes to umockdev-run as a --device, to appear as a device in the testbed.
  for (const std::string& description : descriptions) {
    argv.push_back("--device");
    argv.push_back(kDevices + "/" + description);
  }
  // "--" ends umockdev-run's options; what follows is the command run inside the testbed.
  argv.insert(argv.end(), {"--", program.string(), "--list-ports"});
  if (json) argv.push_back("--json");
  return RunProcess(argv);
}

// Device descriptions in the fixtures folder; legacy_ttys adds ports the listing leaves out.
const std::vector<std::string> kAllDevices = {"ftdi_ft232r.umockdev", "ch340.umockdev",
                                              "rfcomm0.umockdev", "legacy_ttys.umockdev",
                                              "builtin_uart.umockdev"};
// COM3 names the FTDI adapter by its by-id link rather than its /dev name; COM4 and COM7 name
// devices directly.
const char kMappings[] =
    "[Devices]\nCOM3=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
    "COM4=/dev/ttyUSB10\nCOM7=/dev/rfcomm0\n";

TEST(ListPorts, JsonDescribesEveryPortTheSystemHas) {
  ASSERT_FALSE(kUmockdevRun.empty()) << "umockdev-run not found: install umockdev";
  const auto result = ListPortsAmong(kAllDevices, kMappings, true);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The legacy ttys are absent; /dev/ttyUSB2 shows COM3 though mapped by its by-id link, and
  // /dev/ttyS4 shows COM5 though kMappings has no COM5. Every key is present, null where the
  // device lacks the value.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"device": "/dev/ttyUSB2",
     "by_id": "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
     "by_path": "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
     "transport": "usb", "vendor_id": "0403", "product_id": "6001", "manufacturer": "FTDI",
     "product": "FT232R USB UART", "serial_number": "A50285BI", "driver": "ftdi_sio",
     "friendly_name": null, "instance_id": null, "opened_by": [3]},
    {"device": "/dev/ttyUSB10",
     "by_id": "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0",
     "by_path": "/dev/serial/by-path/pci-0000:00:1d.0-usb-0:1:1.0-port0",
     "transport": "usb", "vendor_id": "1a86", "product_id": "7523",
     "manufacturer": "QinHeng Electronics", "product": "USB Serial", "serial_number": null,
     "driver": "ch341-uart", "friendly_name": null, "instance_id": null, "opened_by": [4]},
    {"device": "/dev/rfcomm0", "by_id": null, "by_path": null, "transport": "bluetooth",
     "vendor_id": null, "product_id": null, "manufacturer": null, "product": null,
     "serial_number": null, "driver": null, "friendly_name": null, "instance_id": null,
     "opened_by": [7]},
    {"device": "/dev/ttyS4", "by_id": null, "by_path": null, "transport": "built-in",
     "vendor_id": null, "product_id": null, "manufacturer": null, "product": null,
     "serial_number": null, "driver": "serial", "friendly_name": null, "instance_id": null,
     "opened_by": [5]}
  ])");
  nlohmann::json listed;
  // Parsing must succeed; on failure the raw output is shown.
  ASSERT_NO_THROW(listed = nlohmann::json::parse(result.out)) << result.out;
  // nlohmann::json compares objects regardless of key order but arrays element by element, so the
  // order of the ports is checked too.
  EXPECT_EQ(listed, expected) << listed.dump(2);
}

TEST(ListPorts, TextPutsOnePortOnALineMostUsefulFirst) {
  ASSERT_FALSE(kUmockdevRun.empty()) << "umockdev-run not found: install umockdev";
  const auto result = ListPortsAmong(kAllDevices, kMappings, false);
  ASSERT_EQ(result.status, 0) << result.err;
  // A line starts with the by-id link when there is one, then the device; only the fields a device
  // has are printed, so /dev/rfcomm0 shows just its transport and number.
  EXPECT_EQ(result.out,
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0  /dev/ttyUSB2  USB "
            "0403:6001  FTDI  FT232R USB UART  serial A50285BI  (COM3)\n"
            "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0  /dev/ttyUSB10  USB 1a86:7523  "
            "QinHeng Electronics  USB Serial  (COM4)\n"
            "/dev/rfcomm0  Bluetooth  (COM7)\n"
            "/dev/ttyS4  built-in  (COM5)\n");
}

// The settings file's ports on other machines follow the system's, each with its numbers; the
// same under Wine is checked by scripts/windows-test.
TEST(ListPorts, MappedNetworkPortsFollowTheSystemsPorts) {
  ASSERT_FALSE(kUmockdevRun.empty()) << "umockdev-run not found: install umockdev";
  // COM3 maps the device by its /dev name here, and the line still shows COM3; COM5 maps a server,
  // listed after the system's ports.
  const char ini[] = "[Devices]\nCOM3=/dev/ttyUSB2\nCOM5=rfc2217://bench-pi:3001\n";
  const auto text = ListPortsAmong({"ftdi_ft232r.umockdev"}, ini, false);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0  /dev/ttyUSB2  USB "
            "0403:6001  FTDI  FT232R USB UART  serial A50285BI  (COM3)\n"
            "rfc2217://bench-pi:3001  other  RFC 2217 server  (COM5)\n");
  const auto json = ListPortsAmong({"ftdi_ft232r.umockdev"}, ini, true);
  ASSERT_EQ(json.status, 0) << json.err;
  nlohmann::json listed;
  ASSERT_NO_THROW(listed = nlohmann::json::parse(json.out)) << json.out;
  ASSERT_EQ(listed.size(), 2u) << json.out;
  // In JSON the server comes second, with the number that opens it.
  EXPECT_EQ(listed[1]["device"], "rfc2217://bench-pi:3001");
  EXPECT_EQ(listed[1]["opened_by"], nlohmann::json::array({5}));
}

TEST(ListPorts, LegacyPortsWithoutAUartAreLeftOutAndNoneIsNoFailure) {
  ASSERT_FALSE(kUmockdevRun.empty()) << "umockdev-run not found: install umockdev";
  // With only legacy ports nothing is listed, yet the status stays 0; JSON still prints an empty
  // array, text prints nothing, and both say so on standard error.
  const auto json = ListPortsAmong({"legacy_ttys.umockdev"}, "", true);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "picupload-cli: no serial port found\n");
  const auto text = ListPortsAmong({"legacy_ttys.umockdev"}, "", false);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "picupload-cli: no serial port found\n");
}

TEST(ListPorts, AMissingDeviceHintListsThePortsPresent) {
  ASSERT_FALSE(kUmockdevRun.empty()) << "umockdev-run not found: install umockdev";
  TempDir dir;
  const fs::path program = dir / "picupload-cli";
  fs::copy_file(kCli, program);
  // Runs inside a testbed with two devices, asking for /dev/ttyUSB7, which is not among them.
  const auto result = RunProcess(
      {"/usr/bin/env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", kUmockdevRun,
       "--device", kDevices + "/ftdi_ft232r.umockdev", "--device", kDevices + "/rfcomm0.umockdev",
       "--", program.string(), "--device", "/dev/ttyUSB7", "--quiet", "--log",
       (dir / "t.log").string(), Fixture("blink.inhx32.hex")});
  EXPECT_EQ(result.status, 1);
  // The hint lists the ports the testbed holds and gives the path of picupload.ini beside the
  // copied program, though no such file was written.
  EXPECT_EQ(result.err,
            "Unable to open COM PORT #/dev/ttyUSB7 !!\n"
            "hint: no such device /dev/ttyUSB7; check the adapter is plugged in, or map the port "
            "under [Devices] in picupload.ini (COM3=/dev/ttyUSB0)\n"
            "  serial ports present now:\n"
            "    /dev/ttyUSB2: FT232R USB UART (FTDI, 0403:6001, serial A50285BI)\n"
            "    /dev/rfcomm0: Bluetooth serial link\n"
            "  port numbers are mapped in " +
                (dir / "picupload.ini").string() +
                "; picupload-cli --list-ports lists the ports present, --device PATH opens one "
                "by its name\n");
}

#endif

}  // namespace
}  // namespace picupload
