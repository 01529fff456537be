#pragma once
// Child processes for the tests, started and waited for in one place: a program of ours run
// with its output captured, at a terminal, or as another user.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace picupload::support {

// How the child is set up between fork and exec.
struct ChildSetup {
  // Descriptors that become its standard input, output and error.
  int in = -1, out = -1, err = -1;
  // Its own session, with `in` (a pseudo-terminal's slave) as the controlling terminal.
  bool sessionOnTerminal = false;
  // The signals as a shell leaves them (SIGPIPE by default, none blocked), whatever the test
  // runner set.
  bool defaultSignals = false;
  // Runs as this user and group, with no supplementary groups; the exit status is 125 when
  // that fails.
  std::optional<std::pair<uid_t, gid_t>> user = std::nullopt;
};

// Starts `argv[0]` with the arguments; the exit status is 127 when it cannot be run. Throws
// std::runtime_error when the fork fails.
pid_t StartChild(const std::vector<std::string>& argv, const ChildSetup& setup);

// Waits for the child to end: its exit status (or 128 + the signal), or nothing when it still
// runs after `timeout`. `meanwhile`, when given, runs between looks (reading what the child
// prints, so that it never blocks on a full pipe); a short sleep follows when it returns false.
// Throws std::runtime_error naming `program` when the child cannot be waited for.
std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds timeout,
                                const std::string& program,
                                const std::function<bool()>& meanwhile = {});

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Long enough for any run of ours; a program still running then is stuck.
inline constexpr std::chrono::seconds kProcessTimeout{60};

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments; standard input is /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Kills the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Waits for the exit. Throws std::runtime_error, naming the program, when it still runs after
  // `timeout` (it is killed) or cannot be waited for.
  ProcessResult Wait(std::chrono::milliseconds timeout = kProcessTimeout);

 private:
  std::string program_;
  TempDir dir_;  // what it prints
  pid_t pid_ = -1;
};

// The exit status of a waitpid() status, or 128 + the signal that ended the program.
int ExitStatus(int waitStatus);
// Kills the program and reaps it, so that no zombie outlives a failed test.
void KillAndReap(pid_t pid) noexcept;

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = kProcessTimeout);

}  // namespace picupload::support
