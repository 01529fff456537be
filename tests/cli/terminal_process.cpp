#include "tests/cli/terminal_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "tests/support/process.h"

namespace picupload::support {

TerminalProcess::TerminalProcess(const std::vector<std::string>& argv, Output output)
    : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  if (!master_.Valid() || ::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0)
    throw std::runtime_error("no pseudo-terminal");
  char slaveName[128];
  if (::ptsname_r(master_.Get(), slaveName, sizeof slaveName) != 0)
    throw std::runtime_error("no pseudo-terminal name");
  // Opened here, so the terminal has its program side from the start: the master then reads
  // EIO only once the program and its children have let go of it.
  const UniqueFd slave(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.Valid()) throw std::runtime_error("cannot open the pseudo-terminal's slave");
  int outputFds[2] = {-1, -1};
  if (output == Output::kPipe) {
    if (::pipe2(outputFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pipe_.Reset(outputFds[0]);
  }
  const UniqueFd pipeWriter(outputFds[1]);
  const int out = output == Output::kPipe ? pipeWriter.Get() : slave.Get();
  // The program meets the signals as a shell starts it, whatever the test runner set.
  pid_ = StartChild(argv, {.in = slave.Get(),
                           .out = out,
                           .err = out,
                           .sessionOnTerminal = true,
                           .defaultSignals = true});
}

TerminalProcess::~TerminalProcess() {
  KillAndReap(pid_);
}

std::size_t TerminalProcess::ReadSome(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{ended_ ? -1 : master_.Get(), POLLIN, 0}, {pipe_.Get(), POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return 0;
  std::size_t total = 0;
  for (pollfd& fd : fds) {
    if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got > 0) {
      printed_.append(buffer, static_cast<std::size_t>(got));
      total += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      // End of the pipe, or EIO on the master: nobody holds the terminal any more.
      if (fd.fd == pipe_.Get()) {
        pipe_.Reset();
      } else {
        ended_ = true;
      }
    }
  }
  return total;
}

bool TerminalProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (printed_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (ended_ && !pipe_.Valid())) return false;
    ReadSome(left);
  }
  return true;
}

void TerminalProcess::CloseOutput() {
  pipe_.Reset();
}

void TerminalProcess::Type(const std::string& keys) {
  if (::write(master_.Get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    throw std::runtime_error("typing on the terminal failed");
}

void TerminalProcess::Signal(int signal) const {
  ::kill(pid_, signal);
}

int TerminalProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const std::optional<int> status = WaitForChild(
      pid_, timeout, "the program", [&] { return ReadSome(std::chrono::milliseconds(20)) > 0; });
  if (!status) return -1;
  pid_ = -1;
  // What it printed last may still wait in the terminal.
  while (ReadSome(std::chrono::milliseconds(0)) > 0) {
  }
  return *status;
}

}  // namespace picupload::support
