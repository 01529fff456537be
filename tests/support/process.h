#pragma once
// Runs a program of ours as a child process, capturing what it prints.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace picupload::support {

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
