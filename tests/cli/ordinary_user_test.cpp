// picupload-cli run by an ordinary user, as most users run it: root passes where they fail (a
// terminal's exclusive flag, a file's permissions), so the test, which CI runs as root, becomes
// the user nobody for the CLI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "sim/simulator.h"
#include "tests/support/fixture_words.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

using support::ReadText;
using support::TempDir;
using testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kCli = PICUPLOAD_CLI;
const std::string kBlink = std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The CLI as an ordinary user: nobody when this test runs as root, else the user it runs as. Its
// standard output and error go into files of `dir` (a folder that user may write to).
class CliAsNobody {
 public:
  CliAsNobody(const std::filesystem::path& dir, std::vector<std::string> args)
      : out_(dir / "out.txt"), err_(dir / "err.txt") {
    args.insert(args.begin(), kCli);
    const UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    const UniqueFd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!in.Valid() || !out.Valid() || !err.Valid())
      throw std::runtime_error("cannot redirect the CLI");
    pid_ = support::StartChild(
        args, {.in = in.Get(),
               .out = out.Get(),
               .err = err.Get(),
               .user = ::geteuid() == 0 ? std::optional(std::make_pair(kNobody, kNogroup))
                                        : std::nullopt});
  }
  ~CliAsNobody() { support::KillAndReap(pid_); }
  CliAsNobody(const CliAsNobody&) = delete;
  CliAsNobody& operator=(const CliAsNobody&) = delete;

  // Whether standard error shows `text` within `timeout`.
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout) const {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (Printed().find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Signal(int signal) const { ::kill(pid_, signal); }
  // The exit status, or -1 when it still ran after `timeout` (it is killed).
  int Wait(std::chrono::milliseconds timeout) {
    const std::optional<int> status = support::WaitForChild(pid_, timeout, "the CLI as nobody");
    if (!status) support::KillAndReap(pid_);
    pid_ = -1;
    return status.value_or(-1);
  }
  std::string Printed() const { return ReadText(out_) + ReadText(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

// Guards against a port that an ordinary user can open once only (the exclusive flag of the
// simulator's pseudo-terminal left set by the first upload's close): three uploads in a row into
// one simulator, then an upload with --monitor, which opens the port again after it.
TEST(CliAsOrdinaryUser, UploadsInARowAndTheMonitorAfterAnUploadOpenThePortAgain) {
  picboot::SimOptions options;
  options.sayAfterUpload = "blink v1\r\n";
  picboot::Simulator sim(options);
  const std::string device = sim.SlavePath();
  // A terminal the simulator made is root's; one of nobody's own holds nobody as a user's does.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(device.c_str(), kNobody, kNogroup), 0);
  }
  TempDir dir;
  std::filesystem::permissions(dir.Path(), std::filesystem::perms(0777));
  const std::string log = (dir / "test.log").string();

  for (int upload = 1; upload <= 3; ++upload) {
    SCOPED_TRACE("upload " + std::to_string(upload));
    CliAsNobody cli(dir.Path(), {"--device", device, "--quiet", "--log", log, kBlink});
    const int status = cli.Wait(30s);
    if (status == 125) GTEST_SKIP() << "cannot become the user nobody (65534)";
    EXPECT_EQ(status, 0) << cli.Printed();
    EXPECT_THAT(cli.Printed(), HasSubstr(support::kSuccessBox));
    ASSERT_TRUE(sim.WaitForSessions(static_cast<std::size_t>(upload), 5s));
  }
  EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(), support::kBlinkWords, true));

  CliAsNobody monitor(dir.Path(), {"--device", device, "--log", log, "--monitor", kBlink});
  EXPECT_TRUE(monitor.WaitForError("blink v1\n", 30s)) << monitor.Printed();
  EXPECT_THAT(monitor.Printed(), HasSubstr("Monitoring " + device + " at 115200 baud"));
  EXPECT_THAT(monitor.Printed(), testing::Not(HasSubstr("cannot monitor the board")));
  monitor.Signal(SIGINT);
  EXPECT_EQ(monitor.Wait(10s), 0) << monitor.Printed();
}

}  // namespace
}  // namespace picupload
