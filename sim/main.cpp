// picboot-sim: the chip's bootloader on a pseudo-terminal, for tests and demos without hardware.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "sim/pseudo_terminal.h"
#include "sim/simulator.h"
#ifdef PICBOOT_HAS_BOARD
#include "sim/board.h"
#endif

namespace {

// Set only by OnSignal and polled by the main loop every 20 ms. Being a volatile sig_atomic_t, the
// write made inside the handler is seen by the loop.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

// Printed to stdout for --help and to stderr after an unknown option. The --swap-pause default it
// states is set in main before the options are read.
const char kUsage[] =
    "Usage: picboot-sim [options]\n"
    "Plays a PIC16F876A serial bootloader on a pseudo-terminal and prints its device path.\n"
    "  --link PATH          also make PATH a symbolic link to the device\n"
    "  --answer-on N        answer \"1K\" to the Nth poll (default 1, 0 = never)\n"
    "  --noise N            reply N garbage bytes to each unanswered poll\n"
    "  --poll-reply TEXT    what the answered poll gets (default 1K)\n"
    "  --reply-delay MS     send the answer MS milliseconds after its poll (a slow link)\n"
    "  --answer-every-poll  answer polls that follow the answer again, instead of taking\n"
    "                       them as frame data\n"
    "  --chatter TEXT       text the chip's program writes at each unanswered poll\n"
    "  --ack-delay MS       delay every acknowledgement by MS milliseconds\n"
    "  --nak-frame K        answer \"N\" to frame K\n"
    "  --silent-frame K     never answer frame K\n"
    "  --repeat-answer K    answer frame K twice (noise that reads \"K\", a link that repeats)\n"
    "  --repeat-answer-ms MS\n"
    "                       the second answer MS milliseconds after the first (default 0)\n"
    "  --hang-up-after K    hang up the line after K acknowledged frames, then serve a new\n"
    "                       pseudo-terminal (exit status 1 when none can be made)\n"
    "  --hang-up-after-boards N\n"
    "                       hang up the line once N boards were swapped (see --boards), when\n"
    "                       the next would come: an adapter unplugged while the host waits\n"
    "                       for the next board\n"
    "  --echo               give back every byte sent, as a loop-back plug does\n"
    "  --baud B             pace every byte at B baud, 10 bits a byte\n"
    "  --flash-write-us US  model US microseconds of flash write per 4 words\n"
    "  --reply-latency MS   send every reply MS milliseconds late (a slow link)\n"
    "  --usb-latency-timer MS\n"
    "                       model a USB adapter: a reply shorter than its 62-byte packet\n"
    "                       reaches the host MS milliseconds after its last byte\n"
    "  --bluetooth-delay MS model a Bluetooth link: bytes take MS milliseconds each way\n"
    "  --boards N           serve N boards one after another: a board that stays quiet for\n"
    "                       300 ms after its last acknowledged frame is swapped for an erased one\n"
    "  --swap-pause MS      the next board answers polls only MS milliseconds after the swap\n"
    "                       (default 3000, about as long as a person takes; picupload-cli\n"
    "                       --repeat takes a board that answers within 1 s for the last one)\n"
    "  --say-after TEXT     the new program's output: send TEXT once after the upload, to the\n"
    "                       host that then has the line open (\\n and \\r end lines)\n"
    "  --say-after-ms MS    that long after the last acknowledged frame (default 1000)\n"
    "  --sessions N         exit after N host sessions (default: run until interrupted)\n"
    "  --report FILE        write what was seen as JSON at exit\n"
    "  --dump FILE.hex      write the written memory (the last board's) as Intel HEX at exit\n"
    "  --board              a virtual board instead: gpsim's PIC16F876A running a real\n"
    "                       bootloader, reset by Enter or SIGUSR1, or served as an RFC 2217\n"
    "                       port whose DTR or RTS resets it (--board --help for more)\n";

using picboot::NumberArgument;

// "\\n", "\\r" and "\\\\" in TEXT, which a shell cannot easily type raw.
std::string Unescaped(const std::string& text) {
  // Each backslash takes the character after it. "n" and "r" become a newline and a carriage
  // return, and any other character stands as itself. So "a\\nb" gives 'a', newline, 'b', and
  // "\\\\" gives one backslash. A backslash that ends the text is kept as it is.
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    const char next = text[++i];
    plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return plain;
}

}  // namespace

// Exits with 0 after help, 2 for a usage error, and 1 when serving fails or anything throws.
int main(int argc, char** argv) {
  // --board anywhere on the line hands the whole of argv to the board's Main before any other
  // option is read. So "--help --board" shows the board's help, and options meant for this
  // simulator are left for the board to judge.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--board") continue;
#ifdef PICBOOT_HAS_BOARD
    return picboot::board::Main(argc, argv);
#else
    std::cerr << "picboot-sim: built without the virtual board (gpsim-dev and gputils)\n";
    return 2;
#endif
  }
  picboot::SimOptions options;
  // A person takes seconds to swap boards. A next board that answered at once would be taken for
  // the one just done by a host that waits for the line to fall quiet between boards.
  options.swapPause = std::chrono::milliseconds(3000);
  std::string report, dump;
  int sessions = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value by advancing the loop's i, so the outer loop
    // does not read the value as an option. A missing value ends the process with status 2 from
    // inside the lambda.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "picboot-sim: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    // Returns at once: options after it are never checked, while an unknown option before it has
    // already ended the run with status 2.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--link") {
      options.link = value();
    } else if (arg == "--answer-on") {
      options.answerOn = NumberArgument(value());
    } else if (arg == "--noise") {
      options.noiseBytes = NumberArgument(value());
    } else if (arg == "--poll-reply") {
      options.pollReply = value();
    } else if (arg == "--reply-delay") {
      options.replyDelay = std::chrono::milliseconds(NumberArgument(value()));
    } else if (arg == "--answer-every-poll") {
      options.answerEveryPoll = true;
    } else if (arg == "--chatter") {
      options.chatter = value();
    } else if (arg == "--ack-delay") {
      options.ackDelay = std::chrono::milliseconds(NumberArgument(value()));
    } else if (arg == "--nak-frame") {
      options.nakFrame = NumberArgument(value());
    } else if (arg == "--silent-frame") {
      options.silentFrame = NumberArgument(value());
    } else if (arg == "--repeat-answer") {
      options.repeatAnswerFrame = NumberArgument(value());
    } else if (arg == "--repeat-answer-ms") {
      options.repeatAnswerAfter = std::chrono::milliseconds(NumberArgument(value()));
    } else if (arg == "--hang-up-after-boards") {
      options.hangUpAfterBoards = NumberArgument(value());
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--hang-up-after") {
      options.hangUpAfter = NumberArgument(value());
    } else if (arg == "--baud") {
      options.baud = NumberArgument(value());
    } else if (arg == "--flash-write-us") {
      options.flashWritePer4Words = std::chrono::microseconds(NumberArgument(value()));
    } else if (arg == "--reply-latency") {
      options.replyLatency = std::chrono::milliseconds(NumberArgument(value()));
    } else if (arg == "--usb-latency-timer") {
      options.usbLatencyTimer = std::chrono::milliseconds(NumberArgument(value()));
    } else if (arg == "--bluetooth-delay") {
      options.bluetoothDelay = std::chrono::milliseconds(NumberArgument(value()));
    } else if (arg == "--boards") {
      options.boards = NumberArgument(value());
    } else if (arg == "--swap-pause") {
      options.swapPause = std::chrono::milliseconds(NumberArgument(value()));
    } else if (arg == "--say-after") {
      options.sayAfterUpload = Unescaped(value());
    } else if (arg == "--say-after-ms") {
      options.sayAfterUploadDelay = std::chrono::milliseconds(NumberArgument(value()));
    } else if (arg == "--sessions") {
      // 0 (the default) means no limit, so only a signal or a serving failure ends the loop.
      sessions = NumberArgument(value());
    } else if (arg == "--report") {
      report = value();
    } else if (arg == "--dump") {
      dump = value();
    } else {
      std::cerr << "picboot-sim: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }

  // The handlers are installed only after parsing, so an interrupt during parsing still kills the
  // process outright. With SIGPIPE ignored, a write to a peer that has gone away gives an error to
  // handle instead of ending the process.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Built inside the try, so a failure while setting up the line is reported like any other and
    // exits with 1.
    picboot::Simulator sim(options);
    // The flush from std::endl lets a script that reads stdout learn the device path while the
    // simulator keeps running.
    std::cout << sim.SlavePath() << std::endl;
    std::string failure;
    while (!g_stop) {
      // Counts the host sessions the simulator has recorded so far; the limit is checked before
      // each 20 ms sleep.
      if (sessions > 0 && sim.Sessions().size() >= static_cast<std::size_t>(sessions)) break;
      failure = sim.ServingFailure();
      if (!failure.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The simulator is stopped before its report and dump are read. This also happens after a
    // serving failure, since that failure breaks out of the loop rather than throwing.
    sim.Stop();
    // What was seen up to a failure is still written: it tells what the host did.
    if (!report.empty()) std::ofstream(report) << sim.ReportJson() << "\n";
    // Written even when empty of data; an unopenable path fails silently here, as it does for the
    // report.
    if (!dump.empty()) std::ofstream(dump) << sim.DumpHex();
    if (!failure.empty()) {
      std::cerr << "picboot-sim: " << failure << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "picboot-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
