#include "tests/cli/in_process.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "cli/cli_options.h"
#include "cli/upload_command.h"
#include "link/programming_worker.h"

namespace picupload::support {

std::size_t FakeBoardPort::DiscardInput() {
  const std::size_t waiting = pending_.size();
  pending_.clear();
  return waiting;
}

void FakeBoardPort::Write(std::span<const std::uint8_t> bytes) {
  // The opening frame, sent once before the first poll, is not answered.
  if (++writes_ == 1) return;
  if (answered_) {
    pending_.push_back('K');
    return;
  }
  if (bytes.size() != 1 || bytes[0] != 0xC1) return;
  ++polls_;
  if (board_.answerOn > 0 && polls_ == board_.answerOn) {
    answered_ = true;
    pending_.insert(pending_.end(), {'1', 'K'});
    return;
  }
  pending_.insert(pending_.end(), board_.chatter.begin(), board_.chatter.end());
}

std::size_t FakeBoardPort::Read(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size() && !pending_.empty()) {
    buffer[got++] = pending_.front();
    pending_.pop_front();
  }
  if (got < buffer.size()) clock_.Sleep(timeouts_.readConstant);
  return got;
}

namespace {

// A stream whose text is read back once the run ended.
class CapturedStream {
 public:
  CapturedStream() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("no temporary file for a stream");
  }
  ~CapturedStream() { std::fclose(file_); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* File() { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text.append(chunk, n);
    return text;
  }

 private:
  std::FILE* file_;
};

}  // namespace

InProcessResult RunInProcess(const std::vector<std::string>& args, const InProcessSystem& system) {
  std::vector<const char*> argv = {"picupload-cli"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  const cli::Options options = cli::ParseArguments(static_cast<int>(argv.size()), argv.data());
  CapturedStream out, err;
  SharedVirtualClock clock;
  cli::CommandEnvironment env{
      .out = out.File(),
      .err = err.File(),
      .cancelRequested = [] { return false; },
      .catchCancelSignals = [] {},
      .startWorker = [](link::ProgrammingWorker& worker) { worker.Start(); },
      .askOverlap = [] { return false; },
      .loadDevices = [] { return link::DeviceMap{}; },
      .loadSavedPort = [] { return std::optional<SavedPort>(); },
      .settingsName = system.settingsName,
      .isSettingsFile = [](const std::filesystem::path&) { return false; },
      .clock = &clock,
      .openDevice = [&](const std::string& device,
                        bool bluetooth) -> std::unique_ptr<link::SerialPort> {
        const auto board = system.boards.find(device);
        if (board == system.boards.end())
          throw link::PortOpenError(device,
                                    std::make_error_code(std::errc::no_such_file_or_directory));
        return std::make_unique<FakeBoardPort>(board->second, clock, bluetooth);
      },
      .latencyNote = [&](const std::string&) { return system.latencyNote; },
      .listPorts = [] { return std::vector<link::PortInfo>{}; }};
  InProcessResult result;
  result.status = cli::RunCommand(options, env);
  result.out = out.Text();
  result.err = err.Text();
  return result;
}

}  // namespace picupload::support
