#pragma once
// Runs a program of ours as a child process, capturing what it prints.
#include <sys/types.h>

#include <string>
#include <vector>

namespace picupload::support {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments; standard input is /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;
  ProcessResult Wait();

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
};

ProcessResult RunProcess(const std::vector<std::string>& argv);

}  // namespace picupload::support
