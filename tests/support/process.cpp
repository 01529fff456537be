#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace picupload::support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : program_(argv.at(0)) {
  const std::string outPath = (dir_ / "out").string(), errPath = (dir_ / "err").string();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec: the test process has threads.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

int ExitStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

void KillAndReap(pid_t pid) noexcept {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

ChildProcess::~ChildProcess() {
  KillAndReap(pid_);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // ECHILD: someone else reaped it, or it is not our child; waiting again would never end.
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      throw std::runtime_error("cannot wait for " + program_ + ": " + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error(program_ + " still running after " +
                               std::to_string(timeout.count()) + " ms; killed");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  ProcessResult result;
  result.status = ExitStatus(status);
  result.out = ReadText(dir_ / "out");
  result.err = ReadText(dir_ / "err");
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return ChildProcess(argv).Wait(timeout);
}

}  // namespace picupload::support
