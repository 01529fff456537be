// Uploads through the real servers a board on another machine is served by: Debian's ser2net
// (RFC 2217 and raw TCP) and pyserial's RFC 2217 server, started here on 127.0.0.1 with their own
// configuration, serving the simulator's pseudo-terminal. The chip's memory afterwards is
// compared with the image, word for word.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "image/hex_reader.h"
#include "link/network_port.h"
#include "link/programming_worker.h"
#include "sim/simulator.h"
#include "tests/support/fixture_words.h"
#include "tests/support/process.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"

namespace picupload {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr char kSer2net[] = "/usr/sbin/ser2net";
constexpr char kPython[] = "/usr/bin/python3";

std::filesystem::path Fixture(const char* name) {
  return std::filesystem::path(PICUPLOAD_FIXTURES) / name;
}

// A TCP port on 127.0.0.1 that nothing listens on now.
std::uint16_t FreeTcpPort() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free TCP port on 127.0.0.1");
  return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:`port`, from the kernel's table rather than by
// connecting: ser2net opens its device for every connection, and one closing while the next
// comes in is refused.
bool Listening(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned{port});
  const std::string table = support::ReadText("/proc/net/tcp");
  for (std::size_t at = table.find(local); at != std::string::npos;
       at = table.find(local, at + 1)) {
    // "sl local rem st": the state follows the remote address; 0A is LISTEN.
    const std::size_t state = table.find(' ', table.find(' ', at) + 1) + 1;
    if (table.compare(state, 2, "0A") == 0) return true;
  }
  return false;
}

// A server process of the test's own, killed at the end.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) support::KillAndReap(pid_);
  }

 protected:
  pid_t pid_ = -1;
  support::TempDir dir_;
};

// ser2net 4 in the foreground with a YAML configuration of its own: the device served as
// RFC 2217 on one port and as raw TCP on another.
class Ser2net final : public ServerProcess {
 public:
  explicit Ser2net(const std::string& device)
      : rfc2217Port_(FreeTcpPort()), rawPort_(FreeTcpPort()) {
    const std::string connector = "    connector: serialdev," + device + ",115200n81,local\n";
    const auto config =
        dir_.Write("ser2net.yaml",
                   "%YAML 1.1\n---\nconnection: &rfc2217\n    accepter: telnet(rfc2217),tcp,"
                   "127.0.0.1," +
                       std::to_string(rfc2217Port_) + "\n" + connector +
                       "connection: &raw\n    accepter: tcp,127.0.0.1," + std::to_string(rawPort_) +
                       "\n" + connector);
    const UniqueFd quiet(
        ::open((dir_ / "ser2net.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const UniqueFd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_ = support::StartChild(
        {kSer2net, "-n", "-u", "-P", (dir_ / "ser2net.pid").string(), "-c", config.string()},
        {.in = none.Get(), .out = quiet.Get(), .err = quiet.Get()});
    const auto end = SteadyClock::now() + std::chrono::seconds(5);
    while (!(Listening(rfc2217Port_) && Listening(rawPort_))) {
      if (SteadyClock::now() > end)
        throw std::runtime_error("ser2net did not listen: " +
                                 support::ReadText(dir_ / "ser2net.out"));
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  std::string Rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(rfc2217Port_); }
  std::string Raw() const { return "socket://127.0.0.1:" + std::to_string(rawPort_); }

 private:
  std::uint16_t rfc2217Port_, rawPort_;
};

// pyserial's RFC 2217 server (PortManager), started by rfc2217_server.py beside this test.
class PyserialServer final : public ServerProcess {
 public:
  explicit PyserialServer(const std::string& device) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const UniqueFd reader(out[0]), writer(out[1]);
    const UniqueFd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const UniqueFd errors(
        ::open((dir_ / "server.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    pid_ = support::StartChild({kPython, PICUPLOAD_RFC2217_SERVER, device},
                               {.in = none.Get(), .out = writer.Get(), .err = errors.Get()});
    // The first line is the TCP port it listens on.
    std::string line;
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    char c = 0;
    while (SteadyClock::now() < end) {
      pollfd p{reader.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::read(reader.Get(), &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    if (line.empty())
      throw std::runtime_error("pyserial's server did not start: " +
                               support::ReadText(dir_ / "server.err"));
    url_ = "rfc2217://127.0.0.1:" + line;
  }
  const std::string& Url() const { return url_; }

 private:
  std::string url_;
};

bool HavePyserial() {
  return std::filesystem::exists(kPython) &&
         support::RunProcess({kPython, "-c", "import serial.rfc2217"}).status == 0;
}

struct Uploaded {
  std::string box;
  std::vector<std::string> notes;
  link::Outcome outcome;
};

// One upload through `device`, as the window and picupload-cli make it.
Uploaded Upload(const std::string& device, const char* fixture, link::UploadOptions options = {}) {
  support::TempDir dir;
  support::RecordingHost host;
  link::SystemClock clock;
  auto worker = link::ProgrammingWorker::Create(
      options, image::ReadHexFile(Fixture(fixture), options.protectBootloader),
      {host, clock,
       [&](int, bool bluetooth) { return link::OpenSerialDevice(device, bluetooth, clock); },
       dir / "test.log", Fixture(fixture)});
  host.RunToEnd(*worker, std::chrono::seconds(30));
  return {host.box, host.notes, host.outcome};
}

#define SKIP_WITHOUT_SER2NET()                                                                 \
  if (!std::filesystem::exists(kSer2net))                                                      \
  GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net): the uploads through a " \
                  "real RFC 2217 server are not tested"

// Guards against 0xFF bytes (erased words, 0xFF low bytes) lost or doubled on the way, telnet
// taken for the chip's answers, and settings the server did not take: each image reaches the
// chip exactly, through both of ser2net's kinds of port.
TEST(RealServers, Ser2netCarriesUploadsExactlyOverRfc2217AndRawTcp) {
  SKIP_WITHOUT_SER2NET();
  struct Case {
    bool rfc2217;
    const char* fixture;
    support::FixtureWords words;
  } cases[] = {
      {true, "blink.inhx32.hex", support::kBlinkWords},
      {true, "erasedtop.inhx32.hex", support::kErasedtopWords},
      {false, "blink.inhx32.hex", support::kBlinkWords},
      {false, "erasedtop.inhx32.hex", support::kErasedtopWords},
  };
  for (const Case& c : cases) {
    picboot::Simulator sim;
    Ser2net server(sim.SlavePath());
    const std::string device = c.rfc2217 ? server.Rfc2217() : server.Raw();
    SCOPED_TRACE(device + " " + c.fixture);
    const Uploaded host = Upload(device, c.fixture);
    EXPECT_EQ(host.box, link::kSuccessText) << host.outcome.detail;
    ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
    EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(), c.words, true));
    EXPECT_EQ(sim.Sessions()[0].badSums, 0);
  }
}

TEST(RealServers, PyserialsServerCarriesAnUploadExactly) {
  if (!HavePyserial())
    GTEST_SKIP() << "python3-serial is not installed (apt-get install python3-serial): the "
                    "upload through pyserial's RFC 2217 server is not tested";
  picboot::Simulator sim;
  PyserialServer server(sim.SlavePath());
  const Uploaded host = Upload(server.Url(), "erasedtop.inhx32.hex");
  EXPECT_EQ(host.box, link::kSuccessText)
      << host.outcome.detail << " " << host.outcome.osError.message();
  EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(), support::kErasedtopWords, true));
}

// Three boards behind three servers, flashed at once, take about as long as one: nothing in a
// port waits for another.
TEST(RealServers, ThreeBoardsBehindThreeServersAtOnceInAboutTheTimeOfOne) {
  SKIP_WITHOUT_SER2NET();
  picboot::Simulator sims[3];
  std::vector<std::unique_ptr<Ser2net>> servers;
  for (picboot::Simulator& sim : sims)
    servers.push_back(std::make_unique<Ser2net>(sim.SlavePath()));
  auto start = SteadyClock::now();
  EXPECT_EQ(Upload(servers[0]->Rfc2217(), "blink.inhx32.hex").box, link::kSuccessText);
  const auto one = SteadyClock::now() - start;
  ASSERT_TRUE(sims[0].WaitForSessions(1, std::chrono::seconds(5)));

  std::vector<std::string> boxes(3);
  start = SteadyClock::now();
  {
    std::vector<std::jthread> boards;
    for (std::size_t i = 0; i < 3; ++i)
      boards.emplace_back(
          [&, i] { boxes[i] = Upload(servers[i]->Rfc2217(), "blink.inhx32.hex").box; });
  }
  const auto three = SteadyClock::now() - start;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(boxes[i], link::kSuccessText) << i;
    ASSERT_TRUE(sims[i].WaitForSessions(i == 0 ? 2 : 1, std::chrono::seconds(5)));
    EXPECT_EQ(sims[i].Sessions().back().badSums, 0);
  }
  EXPECT_LT(three, one * 2) << "one board: " << std::chrono::duration<double>(one).count()
                            << " s, three at once: " << std::chrono::duration<double>(three).count()
                            << " s";
}

// ser2net serving a device without modem lines never answers SET-CONTROL: the upload says the
// reset line did nothing and goes on. And a chip that answers late behind the server (a slow
// link: replies 120 ms late, past the wired link's 100 ms read timeout) is still heard: no late
// answer is taken for silence, and no poll sent meanwhile is taken by the chip for frame data.
TEST(RealServers, Ser2netResetLineWithoutModemLinesAndASlowLink) {
  SKIP_WITHOUT_SER2NET();
  picboot::SimOptions slow;
  slow.ackDelay = milliseconds(150);
  slow.replyLatency = milliseconds(120);
  picboot::Simulator sim(slow);
  Ser2net server(sim.SlavePath());
  const Uploaded host =
      Upload(server.Rfc2217(), "blink.inhx32.hex", {.reset = link::ResetLine::kDtr});
  EXPECT_EQ(host.box, link::kSuccessText) << host.outcome.detail;
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_EQ(host.notes[0], "No reset pulse: the server of " + server.Rfc2217() +
                               " did not confirm asserting DTR (its serial device may have no "
                               "modem lines); reset the board by hand while the attempts count");
  EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(), support::kBlinkWords, true));
}

// The board's line hangs up after three frames: ser2net closes the connection, and the upload
// ends at once as a vanished device, partly programmed, in a server's words.
TEST(RealServers, ServerThatClosesMidUploadEndsItAtOnce) {
  SKIP_WITHOUT_SER2NET();
  picboot::SimOptions hangingUp;
  hangingUp.hangUpAfter = 3;
  picboot::Simulator sim(hangingUp);
  Ser2net server(sim.SlavePath());
  const auto start = SteadyClock::now();
  const Uploaded host = Upload(server.Rfc2217(), "blink.inhx32.hex");
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(host.box, testing::MatchesRegex("Code Frame error at 0x[0-9A-F]{4} !!"));
  EXPECT_TRUE(host.outcome.deviceLost);
  EXPECT_TRUE(host.outcome.partlyProgrammed);
  // Told as a server's connection, with what to check there, not as an adapter to plug in.
  EXPECT_EQ(host.outcome.detail,
            "the connection to the port's server was lost (" + server.Rfc2217() +
                ": the server closed the connection); the chip is partly programmed; check that "
                "the server still runs on its machine and that the board's adapter is plugged in "
                "there, then upload again");
}

}  // namespace
}  // namespace picupload
