// The virtual board's network line in-process, without the chip: the host's own rfc2217:// port
// against it on a loopback socket (settings, modem lines, the line's bytes both ways), a second
// client and a hostile one, and the server's answers request by request.
#include "sim/network_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "link/network_port.h"
#include "tests/support/expect_throw.h"

namespace picboot::board {
namespace {

using Bytes = std::vector<std::uint8_t>;
using picupload::ResetLine;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
namespace telnet = picupload::link::telnet;
namespace comport = telnet::comport;

// The line served by a thread of its own, as the board's loop serves it; with `loopBack`, what
// the client sends comes back as if the chip had sent it.
class ServedLine {
 public:
  explicit ServedLine(NetworkLine::Kind kind = NetworkLine::Kind::kRfc2217, bool loopBack = true)
      : line_({"127.0.0.1", 0}, kind, false, false), loopBack_(loopBack) {
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          const std::lock_guard lock(mutex_);
          LineService service = line_.Serve(4096);
          toChip_.insert(toChip_.end(), service.toChip.begin(), service.toChip.end());
          changes_.insert(changes_.end(), service.lineChanges.begin(), service.lineChanges.end());
          notes_.insert(notes_.end(), service.notes.begin(), service.notes.end());
          purges_ += service.purgeToChip ? 1 : 0;
          if (loopBack_)
            for (const std::uint8_t byte : service.toChip) line_.FromChip(byte);
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  ~ServedLine() {
    stop_ = true;
    thread_.join();
  }
  std::string Address() const { return line_.Address(); }
  std::uint16_t Port() const {
    return static_cast<std::uint16_t>(std::stoi(Address().substr(Address().rfind(':') + 1)));
  }
  Bytes ToChip() const {
    const std::lock_guard lock(mutex_);
    return toChip_;
  }
  std::vector<LineChange> Changes() const {
    const std::lock_guard lock(mutex_);
    return changes_;
  }
  int Purges() const {
    const std::lock_guard lock(mutex_);
    return purges_;
  }
  bool Asserted(ResetLine which) const {
    const std::lock_guard lock(mutex_);
    return line_.Asserted(which);
  }
  // Waits up to a second for a note that contains `text`.
  bool WaitForNote(const std::string& text) const {
    const auto end = SteadyClock::now() + milliseconds(1000);
    while (SteadyClock::now() < end) {
      {
        const std::lock_guard lock(mutex_);
        for (const auto& note : notes_)
          if (note.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  NetworkLine line_;
  bool loopBack_;
  Bytes toChip_;
  std::vector<LineChange> changes_;
  std::vector<std::string> notes_;
  int purges_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A plain TCP client, for what the host's port would never send.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port)
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to 127.0.0.1");
  }
  void Send(const Bytes& bytes) const {
    (void)::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // What arrives within `wait`, up to the server's close.
  std::string ReceiveFor(milliseconds wait, bool* closed = nullptr) const {
    std::string got;
    const auto end = SteadyClock::now() + wait;
    while (SteadyClock::now() < end) {
      pollfd ready{socket_.Get(), POLLIN, 0};
      if (::poll(&ready, 1, 5) <= 0) continue;
      char bytes[512];
      const ssize_t n = ::recv(socket_.Get(), bytes, sizeof bytes, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      got.append(bytes, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  picupload::UniqueFd socket_;
};

// The host's own port opens the board's line: the telnet options, 115200 8N1 checked in the
// answers, each modem line confirmed, and every byte value both ways (0xFF doubled on the wire,
// CR and NUL kept: binary both ways).
TEST(BoardNetworkLine, TheHostsPortOpensItAndSetsTheLines) {
  ServedLine line;
  auto port = picupload::link::OpenNetworkPort(line.Address(), false);
  EXPECT_EQ(line.Purges(), 0);  // the host purges only what the server received from the chip
  port->SetLine(ResetLine::kDtr, true);
  port->SetLine(ResetLine::kDtr, true);  // no edge: the line is there already
  port->SetLine(ResetLine::kRts, true);
  port->SetLine(ResetLine::kDtr, false);
  const std::vector<LineChange> expected{
      {ResetLine::kDtr, true}, {ResetLine::kRts, true}, {ResetLine::kDtr, false}};
  EXPECT_EQ(line.Changes(), expected);
  Bytes every(256);
  for (unsigned value = 0; value < 256; ++value) every[value] = static_cast<std::uint8_t>(value);
  port->Write(every);
  Bytes back;
  for (int i = 0; i < 50 && back.size() < every.size(); ++i) {
    std::uint8_t chunk[512];
    back.insert(back.end(), chunk, chunk + port->Read(chunk));
  }
  EXPECT_EQ(back, every);
  EXPECT_EQ(line.ToChip(), every);
  port->Close();
  // The lines stay as the client left them, for the next one.
  EXPECT_TRUE(line.WaitForNote("disconnected"));
  EXPECT_FALSE(line.Asserted(ResetLine::kDtr));
  EXPECT_TRUE(line.Asserted(ResetLine::kRts));
}

// The board's speed is its crystal's and its bootloader's: a host that asks for another is told
// the speed the line has, and refuses the port in its own words.
TEST(BoardNetworkLine, AnotherSpeedIsRefused) {
  ServedLine line;
  try {
    // Short bounds: the host asks for the speed three times before it gives up.
    picupload::link::OpenNetworkPort(line.Address(), false, 9600,
                                     {milliseconds(1000), milliseconds(600), milliseconds(200)});
    ADD_FAILURE() << "opened at 9600 baud";
  } catch (const picupload::link::PortOpenError& e) {
    EXPECT_EQ(e.Code(), make_error_code(picupload::link::NetworkFailure::kSettingsRefused));
  }
}

// One client has the line; a second is told so in plain words and closed, and the first goes on.
TEST(BoardNetworkLine, ASecondClientIsRefusedPlainly) {
  ServedLine line;
  auto first = picupload::link::OpenNetworkPort(line.Address(), false);
  RawClient second(line.Port());
  bool closed = false;
  EXPECT_EQ(second.ReceiveFor(milliseconds(1000), &closed),
            "picboot-sim: the board's line is in use by another client\r\n");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(line.WaitForNote("refused: the line is in use by 127.0.0.1:"));
  const Bytes poll{0xC1};
  first->Write(poll);
  std::uint8_t byte = 0;
  EXPECT_EQ(first->Read({&byte, 1}), 1u);
  EXPECT_EQ(byte, 0xC1);
}

// A client whose subnegotiation never ends is dropped once it passes the codec's bound, and the
// line takes the next client.
TEST(BoardNetworkLine, AnEndlessSubnegotiationDropsTheClient) {
  ServedLine line;
  {
    RawClient hostile(line.Port());
    Bytes endless{telnet::kIac, telnet::kSb, telnet::kComPortOption};
    endless.resize(endless.size() + telnet::kMaxSubnegotiation + 10, 'x');
    hostile.Send(endless);
    bool closed = false;
    hostile.ReceiveFor(milliseconds(1000), &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(line.WaitForNote("dropped: it sent a telnet subnegotiation longer than 256 bytes"));
  EXPECT_TRUE(line.ToChip().empty());
  EXPECT_NO_THROW(picupload::link::OpenNetworkPort(line.Address(), false));
}

// socket://: the bytes as they are, 0xFF single, and the host's raw port takes it.
TEST(BoardNetworkLine, RawLineCarriesTheBytesAsTheyAre) {
  ServedLine line(NetworkLine::Kind::kRaw);
  ASSERT_EQ(line.Address().rfind("socket://127.0.0.1:", 0), 0u) << line.Address();
  RawClient client(line.Port());
  client.Send({0xFF, 0x41, 0xFF});
  EXPECT_EQ(client.ReceiveFor(milliseconds(300)), std::string("\xFF\x41\xFF"));
  EXPECT_EQ(line.ToChip(), (Bytes{0xFF, 0x41, 0xFF}));
}

Bytes Sub(const Bytes& payload) {
  return telnet::Subnegotiation(telnet::kComPortOption, payload);
}

struct RequestCase {
  const char* name;
  Bytes request;  // what the client sends
  Bytes answer;   // what the server answers (empty: nothing)
  Bytes toChip = {};
  std::vector<LineChange> changes = {};
  bool purgeToChip = false;
  bool purgeToClient = false;
};

class ComPortRequestTest : public testing::TestWithParam<RequestCase> {};

// Each request answered as a real server would, with the fixed line's settings: a client that
// asked for another setting reads the one in force, and a server that echoed the request would
// let a host believe its 9600 baud or its hardware flow control were taken.
TEST_P(ComPortRequestTest, IsAnsweredWithTheLineAsItIs) {
  ComPortServer server(false, false);
  const ClientRequests requests = server.FromClient(GetParam().request);
  EXPECT_EQ(requests.toClient, GetParam().answer);
  EXPECT_EQ(requests.toChip, GetParam().toChip);
  EXPECT_EQ(requests.lineChanges, GetParam().changes);
  EXPECT_EQ(requests.purgeToChip, GetParam().purgeToChip);
  EXPECT_EQ(requests.purgeToClient, GetParam().purgeToClient);
}

constexpr std::uint8_t kIac = telnet::kIac;
const std::string kOurSignature = "picboot-sim virtual board (PIC16F876A, gpsim)";

INSTANTIATE_TEST_SUITE_P(
    BoardNetworkLine, ComPortRequestTest,
    testing::Values(
        RequestCase{"speed_9600_reads_115200", comport::BaudRateRequest(9600),
                    Sub({101, 0x00, 0x01, 0xC2, 0x00})},
        RequestCase{"speed_query", comport::BaudRateRequest(0), Sub({101, 0x00, 0x01, 0xC2, 0x00})},
        RequestCase{"seven_bits_read_eight", Sub({2, 7}), Sub({102, 8})},
        RequestCase{"even_parity_reads_none", Sub({3, 3}), Sub({103, 1})},
        RequestCase{"two_stop_bits_read_one", Sub({4, 2}), Sub({104, 1})},
        RequestCase{"hardware_flow_reads_none", Sub({5, 3}), Sub({105, 1})},
        RequestCase{"inbound_flow_reads_none", Sub({5, 16}), Sub({105, 14})},
        RequestCase{"break_is_never_on", Sub({5, 5}), Sub({105, 6})},
        RequestCase{"dtr_query_reads_off", Sub({5, 7}), Sub({105, 9})},
        RequestCase{"dtr_on", Sub({5, 8}), Sub({105, 8}), {}, {{ResetLine::kDtr, true}}},
        RequestCase{"rts_off_is_no_edge", Sub({5, 12}), Sub({105, 12})},
        RequestCase{"rts_on_then_off_in_one_read",
                    [] {
                      Bytes both = Sub({5, 11});
                      const Bytes off = Sub({5, 12});
                      both.insert(both.end(), off.begin(), off.end());
                      return both;
                    }(),
                    [] {
                      Bytes both = Sub({105, 11});
                      const Bytes off = Sub({105, 12});
                      both.insert(both.end(), off.begin(), off.end());
                      return both;
                    }(),
                    {},
                    {{ResetLine::kRts, true}, {ResetLine::kRts, false}}},
        RequestCase{"unknown_control_value_unanswered", Sub({5, 20}), {}},
        RequestCase{"masks_read_empty", Sub({10, 0xFF}), Sub({110, 0})},
        RequestCase{"purge_received", Sub({12, 1}), Sub({112, 1}), {}, {}, false, true},
        RequestCase{"purge_transmitted", Sub({12, 2}), Sub({112, 2}), {}, {}, true, false},
        RequestCase{"purge_both", Sub({12, 3}), Sub({112, 3}), {}, {}, true, true},
        RequestCase{"purge_of_nothing_unanswered", Sub({12, 4}), {}},
        RequestCase{"signature_asked", Sub({0}),
                    [] {
                      Bytes payload{100};
                      payload.insert(payload.end(), kOurSignature.begin(), kOurSignature.end());
                      return Sub(payload);
                    }()},
        RequestCase{"signature_told_unanswered", Sub({0, 'p', 'y'}), {}},
        RequestCase{"server_notification_set_aside", Sub({106, 0}), {}},
        RequestCase{"data_iac_iac_is_one_0xff", {0x41, kIac, kIac, 0x42}, {}, {0x41, 0xFF, 0x42}},
        RequestCase{"other_option_refused", telnet::Negotiation(telnet::kWill, 24),
                    telnet::Negotiation(telnet::kDont, 24)}),
    [](const auto& param) { return std::string(param.param.name); });

// A request cut anywhere is answered once it is whole, and data around it goes to the chip.
TEST(BoardNetworkLine, ARequestCutAnywhereIsAnsweredWhole) {
  Bytes input{0x10};
  const Bytes request = Sub({5, 8});
  input.insert(input.end(), request.begin(), request.end());
  input.push_back(0x20);
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    ComPortServer server(false, false);
    ClientRequests first = server.FromClient({input.data(), cut});
    ClientRequests second = server.FromClient({input.data() + cut, input.size() - cut});
    first.toChip.insert(first.toChip.end(), second.toChip.begin(), second.toChip.end());
    first.toClient.insert(first.toClient.end(), second.toClient.begin(), second.toClient.end());
    EXPECT_EQ(first.toChip, (Bytes{0x10, 0x20})) << "cut at " << cut;
    EXPECT_EQ(first.toClient, Sub({105, 8})) << "cut at " << cut;
    EXPECT_TRUE(server.Asserted(ResetLine::kDtr)) << "cut at " << cut;
  }
}

struct AddressCase {
  const char* text;
  std::optional<ListenAddress> parsed;
};

// Where the board listens is given whole: a missing host would bind every interface.
TEST(BoardNetworkLine, ListenAddresses) {
  const AddressCase cases[] = {
      {"127.0.0.1:0", ListenAddress{"127.0.0.1", 0}},
      {"localhost:2217", ListenAddress{"localhost", 2217}},
      {"[::1]:65535", ListenAddress{"::1", 65535}},
      {":2217", std::nullopt},      // no host: not "everywhere"
      {"127.0.0.1", std::nullopt},  // no port
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"::1:2217", std::nullopt},  // IPv6 without brackets
      {"[127.0.0.1]:2217", std::nullopt},
      {"a b:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseListenAddress(c.text), c.parsed) << c.text;
}

}  // namespace
}  // namespace picboot::board
