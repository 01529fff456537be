#pragma once
// picupload-cli's command line.
#include <optional>
#include <string>
#include <vector>

#include "link/programming_worker.h"

namespace picupload::cli {

enum class Mode { kUpload, kList, kDryRun, kListPorts, kHelp, kVersion };

struct Options {
  Mode mode = Mode::kUpload;
  int port = 1;
  // --port was given: otherwise the port is the window's saved one or the only adapter present.
  bool portGiven = false;
  std::string device;  // when set, opened instead of the port's device
  // Boards after the first, from --port or --device given again: each gets the same image, all
  // at the same time.
  std::vector<int> otherPorts;
  std::vector<std::string> otherDevices;
  bool bluetooth = false;
  bool protectBootloader = true;  // --erase-bootloader clears it
  bool yes = false;
  bool quiet = false;
  // Every port operation, with the bytes sent and received, timed, on standard error.
  bool trace = false;
  std::string logPath;
  std::string file;
  bool json = false;  // standard output carries one JSON event per line and nothing else
  // How long to wait for a missing port device to appear (a board whose own USB adapter is
  // being plugged in); 0: not at all.
  int waitPortSeconds = 0;
  link::ResetLine reset = link::ResetLine::kNone;
  bool resetInverted = false;
  int resetEveryPolls = kDefaultResetEveryPolls;
  // After a successful upload, pulse the reset line once so that the new program starts, as a
  // power cycle would; needs `reset`.
  bool run = false;
  // After a successful upload, print what the chip sends at this baud until Ctrl-C; 0: do not.
  int monitorBaud = 0;
  // 0: one frame per HEX record; 8 to 127: words that follow each other go in frames of up to
  // that many words.
  std::size_t mergedFrameWords = 0;
  // Board after board over one open port, until Ctrl-C or `boardCount` boards (0: no limit).
  bool repeat = false;
  int boardCount = 0;
};

// The worker's options for one board of this command line; the port is the first board's.
link::UploadOptions UploadOptionsFor(const Options& options);

// Throws std::invalid_argument with a one-line reason for bad usage. Options other than --port
// and --device take effect once and are refused when given twice.
Options ParseArguments(int argc, const char* const* argv);

// Why `--reset` cannot act on `device`: a raw TCP port passes the bytes only, no modem line.
// Empty when it can (or may: a local port is told at the pulse).
std::string ResetRefusedOn(const std::string& device);

// The help: every option of the table, with its lines, under its heading.
std::string UsageText();

// Every spelling of every option ("-p", "--port", ...), and those of the options that take a
// value: what a shell's completion must offer.
std::vector<std::string> OptionSpellings();
std::vector<std::string> OptionsTakingValues();

}  // namespace picupload::cli
