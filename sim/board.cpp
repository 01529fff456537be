#include "sim/board.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/board_values.h"
#include "common/unique_handle.h"
#include "sim/board_chip.h"
#include "sim/board_frames.h"
#include "sim/com_port_server.h"
#include "sim/network_line.h"
#include "sim/pseudo_terminal.h"

namespace picboot::board {

extern const char kBootloaderHex[];
// The most words the bootloader takes in one frame: MAX_BYTES / 2 in firmware/bootloader.asm.
constexpr unsigned kBootloaderFrameWords = 48;

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_reset = 0;
void OnStop(int) {
  g_stop = 1;
}
void OnReset(int) {
  g_reset = 1;
}

const char kUsage[] =
    "Usage: picboot-sim --board [options]\n"
    "A virtual board: gpsim's PIC16F876A (20 MHz crystal) running picupload's own bootloader,\n"
    "its USART (RC6/TX, RC7/RX) joined to a pseudo-terminal at 115200 baud, simulated time\n"
    "paced to the wall clock. Prints the device path, then runs until interrupted.\n"
    "Reset the board as with its reset button: press Enter on this terminal, or send SIGUSR1\n"
    "(kill -USR1 PID). After a reset the bootloader waits about 0.65 s for a poll, then starts\n"
    "the uploaded program, whose serial output comes out of the pseudo-terminal.\n"
    "  --link PATH          also make PATH a symbolic link to the device\n"
    "  --listen HOST:PORT   serve the line as an RFC 2217 port on HOST only, instead of a\n"
    "                       pseudo-terminal, and print its name (rfc2217://HOST:PORT; port 0:\n"
    "                       one the system chooses); one client at a time, a second is told\n"
    "                       the line is in use. The line is fixed at 115200 8N1, and the\n"
    "                       client's DTR or RTS drives the chip's MCLR through a capacitor\n"
    "  --reset-line dtr|rts the line wired to MCLR (default dtr): its falling edge resets\n"
    "                       the chip, as when the host asserts it (an adapter's TTL pin)\n"
    "  --reset-invert       a rising edge resets instead: when the host releases the line\n"
    "                       (both lines start where such a host leaves them between pulses,\n"
    "                       and stay as each client leaves them)\n"
    "  --listen-raw HOST:PORT\n"
    "                       serve the line's bytes as they are over TCP (socket://HOST:PORT),\n"
    "                       without line settings or modem lines\n"
    "  --report FILE        write what was seen as JSON at exit\n"
    "  --dump FILE.hex      write the chip's whole program memory as Intel HEX at exit\n"
    "                       (SIGINT and SIGTERM included)\n"
    "  --line-noise N       flip the lowest bit of the Nth byte the host sends after each \"1K\"\n"
    "                       the chip answers (a frame with a bad checksum)\n"
    "Each frame the chip refuses (\"N\") is explained on standard error.\n";

struct Options {
  std::filesystem::path link;
  std::string report;
  std::string dump;
  int lineNoise = 0;
  std::optional<ListenAddress> listen;
  NetworkLine::Kind listenKind = NetworkLine::Kind::kRfc2217;
  ResetLine resetLine = ResetLine::kDtr;
  bool resetInvert = false;
};

// What the chip sends beyond this, while the host sends faster than 115200 baud takes, waits
// in the host's socket or pseudo-terminal instead of here.
constexpr std::size_t kMostWaitingToChip = 4096;

// Whether `change` is the wired line's resetting edge; its name for the terminal then.
std::optional<std::string> ResettingEdge(const Options& options, const LineChange& change) {
  if (change.line != options.resetLine || change.asserted == options.resetInvert)
    return std::nullopt;
  return std::string(picupload::ResetLineSignal(change.line)) +
         (change.asserted ? " asserted" : " released");
}

// A byte on standard input, when it is there: Enter on the board's terminal.
bool KeyPressed(bool& inputOpen) {
  if (!inputOpen) return false;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (::poll(&input, 1, 0) <= 0 || (input.revents & (POLLIN | POLLHUP)) == 0) return false;
  // In a background job the terminal is not ours to read: SIGTTIN is ignored, so the read fails
  // with EIO instead of stopping the board, and keys count again once it is in the foreground.
  if (::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return false;
  char bytes[64];
  const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
  if (got == 0 || (got < 0 && errno != EIO && errno != EINTR && errno != EAGAIN))
    inputOpen = false;  // end of input: no more keys, not a reset
  return got > 0;
}

struct Counters {
  int resets = 0;
  std::uint64_t bytesFromHost = 0;
  std::uint64_t bytesToHost = 0;
  int noisyBytes = 0;
  double maxLagMs = 0;  // the most simulated time fell behind the wall clock
};

std::string ReportJson(const Counters& counters, const Chip& chip, double simulatedSeconds) {
  std::ostringstream json;
  json << "{\"board\": \"PIC16F876A (gpsim)\", \"resets\": " << counters.resets
       << ", \"bytesFromHost\": " << counters.bytesFromHost
       << ", \"bytesToHost\": " << counters.bytesToHost
       << ", \"noisyBytes\": " << counters.noisyBytes
       << ", \"blocksWritten\": " << chip.BlocksWritten()
       << ", \"simulatedSeconds\": " << simulatedSeconds << ", \"maxLagMs\": " << counters.maxLagMs
       << "}";
  return json.str();
}

int Run(const Options& options) {
  // The host's end: the pseudo-terminal, or the network port that replaces it.
  std::optional<PseudoTerminal> terminal;
  std::unique_ptr<NetworkLine> network;
  if (options.listen) {
    network = std::make_unique<NetworkLine>(*options.listen, options.listenKind,
                                            options.resetInvert, options.resetInvert);
  } else {
    terminal = OpenPseudoTerminal(options.link);
  }
  Counters counters;
  // The host's bytes since the chip last answered "1K", for --line-noise.
  int sinceAnswer = -1;
  std::uint8_t lastToHost = 0;
  FrameWatcher frames(BootloaderStart(kBootloaderHex), kBootloaderFrameWords);
  // gpsim talks on standard output; ours carries only the device path, as picboot-sim's does.
  std::cout.flush();
  picupload::UniqueFd ourOutput(::dup(STDOUT_FILENO));
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  Chip chip([&](std::uint8_t byte) {
    ++counters.bytesToHost;
    if (lastToHost == '1' && byte == 'K') sinceAnswer = 0;
    lastToHost = byte;
    if (const auto why = frames.FromChip(byte)) std::cerr << "picboot-sim: " << *why << std::flush;
    // A host that is not there loses the byte, as on a real line.
    if (network) {
      network->FromChip(byte);
      return;
    }
    [[maybe_unused]] const ssize_t ignored = ::write(terminal->master.Get(), &byte, 1);
  });
  chip.Program(kBootloaderHex);
  const std::string pathLine = (network ? network->Address() : terminal->slavePath) + "\n";
  if (::write(ourOutput.Get(), pathLine.data(), pathLine.size()) < 0)
    throw std::system_error(errno, std::generic_category(), "cannot print the device path");

  constexpr std::uint64_t kTickCycles = static_cast<std::uint64_t>(kInstructionHz / 1000);
  bool inputOpen = true;
  auto wallStart = Clock::now();
  std::uint64_t cyclesAtStart = 0;
  std::uint64_t cycles = 0;
  // What reset the chip, when its reset line did.
  std::optional<std::string> lineReset;
  while (true) {
    chip.Run(kTickCycles, [&](std::uint64_t now) {
      cycles = now;
      const std::size_t room =
          kMostWaitingToChip - std::min(kMostWaitingToChip, chip.WaitingToChip());
      std::vector<std::uint8_t> fromHost;
      if (network) {
        LineService service = network->Serve(room);
        for (const std::string& note : service.notes) std::cerr << "picboot-sim: " << note << "\n";
        if (service.purgeToChip) chip.DiscardWaitingToChip();
        fromHost = std::move(service.toChip);
        for (const LineChange& change : service.lineChanges)
          if (!lineReset) lineReset = ResettingEdge(options, change);
      } else if (room > 0) {
        std::uint8_t bytes[512];
        const ssize_t got = ::read(terminal->master.Get(), bytes, std::min(room, sizeof bytes));
        if (got > 0) fromHost.assign(bytes, bytes + got);
      }
      if (!fromHost.empty()) {
        for (auto& byte : fromHost) {
          if (sinceAnswer >= 0 && ++sinceAnswer == options.lineNoise) {
            byte ^= 1;
            ++counters.noisyBytes;
          }
          frames.FromHost(byte);
        }
        counters.bytesFromHost += fromHost.size();
        chip.SendToChip(fromHost);
      }
      if (KeyPressed(inputOpen)) g_reset = 1;
      if (g_stop || g_reset || lineReset) return false;
      // Simulated time follows the wall clock: ahead, wait; more than 5 ms behind (a busy
      // machine), go on from now rather than rush, so that neither the bootloader's wait nor the
      // time it takes to answer a frame shrinks on the wall clock.
      const auto due =
          wallStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                          static_cast<double>(now - cyclesAtStart) / kInstructionHz));
      const auto wallNow = Clock::now();
      if (due > wallNow) {
        std::this_thread::sleep_until(due);
      } else {
        const double lagMs = std::chrono::duration<double, std::milli>(wallNow - due).count();
        if (lagMs > counters.maxLagMs) counters.maxLagMs = lagMs;
        if (lagMs > 5) {
          wallStart = wallNow;
          cyclesAtStart = now;
        }
      }
      return true;
    });
    if (g_stop) break;
    if (g_reset || lineReset) {
      g_reset = 0;
      ++counters.resets;
      chip.Reset();
      frames.Reset();
      // A reset button gives no sign of its own: the terminal that pressed it says it took.
      std::cerr << "picboot-sim: reset " << counters.resets << ": "
                << (lineReset ? *lineReset + "; " : "")
                << "the bootloader waits about 0.65 s for a poll, then starts the program\n";
      lineReset.reset();
    }
  }
  const double simulatedSeconds = static_cast<double>(cycles) / kInstructionHz;
  if (!options.report.empty())
    std::ofstream(options.report) << ReportJson(counters, chip, simulatedSeconds) << "\n";
  if (!options.dump.empty())
    std::ofstream(options.dump) << ProgramMemoryHex([&](unsigned a) { return chip.Word(a); });
  if (!options.link.empty()) {
    std::error_code ignored;
    std::filesystem::remove(options.link, ignored);
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  Options options;
  bool resetGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "picboot-sim: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--board") {
      continue;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--link") {
      options.link = value();
    } else if (arg == "--report") {
      options.report = value();
    } else if (arg == "--dump") {
      options.dump = value();
    } else if (arg == "--line-noise") {
      options.lineNoise = NumberArgument(value());
    } else if (arg == "--listen" || arg == "--listen-raw") {
      const char* text = value();
      options.listen = ParseListenAddress(text);
      options.listenKind =
          arg == "--listen" ? NetworkLine::Kind::kRfc2217 : NetworkLine::Kind::kRaw;
      if (!options.listen) {
        std::cerr << "picboot-sim: " << arg << " takes HOST:PORT ([ADDRESS]:PORT for IPv6, "
                  << "PORT 0 to 65535), not '" << text << "'\n";
        return 2;
      }
    } else if (arg == "--reset-line") {
      const char* text = value();
      const auto line = picupload::ReadResetLine(text, picupload::ValueSpelling::kCommandLine);
      if (!line || *line == ResetLine::kNone) {
        std::cerr << "picboot-sim: --reset-line takes dtr or rts, not '" << text << "'\n";
        return 2;
      }
      options.resetLine = *line;
      resetGiven = true;
    } else if (arg == "--reset-invert") {
      options.resetInvert = true;
      resetGiven = true;
    } else {
      std::cerr << "picboot-sim: unknown option for --board: " << arg << "\n" << kUsage;
      return 2;
    }
  }
  // A board on the network has no pseudo-terminal to link, and only RFC 2217 carries the lines.
  if (options.listen && !options.link.empty()) {
    std::cerr << "picboot-sim: --link names the pseudo-terminal, which --listen replaces\n";
    return 2;
  }
  if (resetGiven && (!options.listen || options.listenKind != NetworkLine::Kind::kRfc2217)) {
    std::cerr << "picboot-sim: --reset-line and --reset-invert wire a line of --listen's RFC "
                 "2217 port; a pseudo-terminal and --listen-raw have no modem lines\n";
    return 2;
  }
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  std::signal(SIGUSR1, OnReset);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTTIN, SIG_IGN);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "picboot-sim: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace picboot::board
