#pragma once
// Runs a program as a user at a terminal runs it: a fresh pseudo-terminal is its controlling
// terminal and its standard input; the test types on the master side and reads what the
// program prints. Standard output and error go to the terminal too, or into a pipe whose reading
// end the test may close.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/unique_handle.h"

namespace picupload::support {

class TerminalProcess {
 public:
  enum class Output { kTerminal, kPipe };
  explicit TerminalProcess(const std::vector<std::string>& argv, Output output = Output::kTerminal);
  // Kills the program if it still runs.
  ~TerminalProcess();
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // Reads until `text` has been printed; false when `timeout` passed first or the output ended.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Closes the reading end of the output pipe: every later write of the program fails.
  void CloseOutput();
  void Type(const std::string& keys);
  void Signal(int signal) const;
  // The exit status, or 128 + the signal that ended it, reading its output meanwhile so that
  // it never blocks on a full terminal; -1 when it was still running after `timeout`. Throws
  // std::runtime_error when it cannot be waited for.
  int WaitForExit(std::chrono::milliseconds timeout);
  // All that was read so far, terminal and pipe together.
  const std::string& Printed() const { return printed_; }

 private:
  // Reads what is available within `wait`; returns how many bytes came.
  std::size_t ReadSome(std::chrono::milliseconds wait);

  UniqueFd master_;
  UniqueFd pipe_;       // reading end, Output::kPipe only
  bool ended_ = false;  // the terminal read EIO: nothing holds its program side
  pid_t pid_ = -1;
  std::string printed_;
};

}  // namespace picupload::support
