/*
 * Starts child processes with fork and execv and reaps them with waitpid. StartChild sets up the
 * child between fork and exec, and WaitForChild polls without blocking until the child exits or
 * the deadline passes. ChildProcess sends the child's output to files in its own temporary
 * directory; Wait collects the status and both files. Its destructor kills and reaps whatever pid_
 * still holds, so Wait clears pid_ once the child is reaped or can no longer be waited for.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/unique_handle.h"

namespace picupload::support {

pid_t StartChild(const std::vector<std::string>& argv, const ChildSetup& setup) {
  // The array is built before fork because allocating in the child of a threaded process is not
  // async-signal-safe; the trailing nullptr ends it for execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  // Only async-signal-safe calls until exec: the test process has threads.
  if (setup.defaultSignals) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  // setsid must come first: TIOCSCTTY takes a terminal as controlling only for a session leader
  // that has none. The exit codes 126, 125 and 127 tell which step failed.
  if (setup.sessionOnTerminal && (::setsid() < 0 || ::ioctl(setup.in, TIOCSCTTY, 0) != 0))
    ::_exit(126);
  if (setup.user && (::setgroups(0, nullptr) != 0 || ::setgid(setup.user->second) != 0 ||
                     ::setuid(setup.user->first) != 0))
    ::_exit(125);
  ::dup2(setup.in, 0);
  ::dup2(setup.out, 1);
  ::dup2(setup.err, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds timeout,
                                const std::string& program,
                                const std::function<bool()>& meanwhile) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child still runs.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return ExitStatus(status);
    // ECHILD: someone else reaped it, or it is not our child; waiting again would never end.
    if (done < 0 && errno != EINTR)
      throw std::runtime_error("cannot wait for " + program + ": " + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // When `meanwhile` reports work done, the loop looks again at once; otherwise it sleeps 5 ms.
    if (!meanwhile || !meanwhile()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : program_(argv.at(0)) {
  // O_CLOEXEC keeps these descriptors out of the new program; dup2 onto 0, 1 and 2 drops the flag
  // there, so only the standard descriptors pass. The parent's copies close when the constructor
  // ends.
  const UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd out(
      ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const UniqueFd err(
      ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!in.Valid() || !out.Valid() || !err.Valid())
    throw std::runtime_error("cannot redirect " + program_);
  pid_ = StartChild(argv, {.in = in.Get(), .out = out.Get(), .err = err.Get()});
}

int ExitStatus(int waitStatus) {
  // A child ended by SIGKILL (9) gives 137, as a shell reports it.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

void KillAndReap(pid_t pid) noexcept {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // Blocking waitpid reaps the child so no zombie stays; only EINTR repeats it.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

ChildProcess::~ChildProcess() {
  KillAndReap(pid_);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  std::optional<int> status;
  try {
    status = WaitForChild(pid_, timeout, program_);
  } catch (...) {
    // The child cannot be waited for, so the destructor must not kill and wait for it again.
    pid_ = -1;
    throw;
  }
  // On timeout pid_ stays set, so the destructor kills and reaps the child as the exception
  // leaves.
  if (!status)
    throw std::runtime_error(program_ + " still running after " + std::to_string(timeout.count()) +
                             " ms; killed");
  pid_ = -1;
  ProcessResult result;
  result.status = *status;
  result.out = ReadText(dir_ / "out");
  result.err = ReadText(dir_ / "err");
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // The temporary is destroyed after Wait returns or throws, killing a child that still runs.
  return ChildProcess(argv).Wait(timeout);
}

}  // namespace picupload::support
