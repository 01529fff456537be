// rfc2217:// and socket:// ports against servers scripted here, on a loopback socket: the telnet
// negotiation however a server orders it, the line settings checked in its answers, the line's
// bytes exact both ways (0xFF included), the port contract's timing, and each failure in its
// words within its bound.
#include "link/network_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "link/address_lookup.h"
#include "link/clock.h"
#include "link/port_doctor.h"

namespace picupload::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
namespace comport = telnet::comport;

// Short bounds, so that each failure is seen quickly.
constexpr NetworkTimings kTestTimings{milliseconds(1000), milliseconds(600), milliseconds(200)};

struct Request {
  std::uint8_t command;
  Bytes value;
  bool operator==(const Request&) const = default;
};

// How the scripted server behaves; the defaults are a well-behaved RFC 2217 server that waits
// to be asked (as ser2net does).
struct Behaviour {
  bool telnet = true;         // false: a raw TCP server that says nothing
  bool offerComPort = false;  // sends WILL COM-PORT-OPTION first and ignores ours (pyserial)
  bool refuseComPort = false;
  bool refuseBinary = false;
  int swallowSpeedRequests = 0;  // the first N SET-BAUDRATE requests go unanswered (ser2net)
  std::optional<std::uint32_t> keepsSpeed =
      std::nullopt;           // answers every speed request with this one
  bool answerControl = true;  // false: SET-CONTROL is never answered (ser2net)
  // Once asked for the line settings, starts a subnegotiation that never ends.
  bool endlessSubnegotiation = false;
  // Agrees to COM-PORT-OPTION, never answers about binary, and toggles an option for ever.
  bool endlessNegotiation = false;
};

// One connection at a time on 127.0.0.1, played by a thread; the test reads what came and adds
// what goes.
class ScriptedServer {
 public:
  explicit ScriptedServer(Behaviour behaviour = {}) : behaviour_(behaviour) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.Valid() ||
        ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.Get(), 4) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }

  std::string Url(const char* scheme = "rfc2217") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Raw bytes to the client, as they are.
  void Send(const Bytes& bytes) {
    const std::lock_guard lock(mutex_);
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  }
  void Hangup() { hangup_ = true; }
  // The line's bytes that came, telnet undone (raw: as they came).
  Bytes Received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  Bytes Raw() const {
    const std::lock_guard lock(mutex_);
    return raw_;
  }
  std::vector<Request> Requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits up to a second for `count` line bytes.
  Bytes WaitForReceived(std::size_t count) const {
    const auto end = SteadyClock::now() + milliseconds(1000);
    while (SteadyClock::now() < end && Received().size() < count)
      std::this_thread::sleep_for(milliseconds(1));
    return Received();
  }

 private:
  void SendNow(int fd, const Bytes& bytes) {
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void Answer(int fd, const telnet::Event& event) {
    using namespace telnet;
    if (event.kind == Event::Kind::kNegotiation) {
      const std::uint8_t option = event.option;
      const bool comPort = option == kComPortOption;
      if (comPort && behaviour_.offerComPort) return;  // pyserial: our WILL is never answered
      if (option == kBinary && behaviour_.endlessNegotiation) return;
      const bool refused = (comPort && behaviour_.refuseComPort) ||
                           (option == kBinary && behaviour_.refuseBinary) ||
                           (option != kBinary && option != kSuppressGoAhead && !comPort);
      if (event.verb == kWill) SendNow(fd, Negotiation(refused ? kDont : kDo, option));
      if (event.verb == kDo) SendNow(fd, Negotiation(refused ? kWont : kWill, option));
      return;
    }
    if (event.kind != Event::Kind::kSubnegotiation || event.option != kComPortOption ||
        event.payload.empty())
      return;
    const std::uint8_t command = event.payload[0];
    if (behaviour_.endlessSubnegotiation) {
      if (!endless_) SendNow(fd, {kIac, kSb, kComPortOption});
      endless_ = true;
      return;
    }
    Bytes value(event.payload.begin() + 1, event.payload.end());
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back({command, value});
    }
    if (command == comport::kSetBaudRate) {
      if (swallowed_ < behaviour_.swallowSpeedRequests) {
        ++swallowed_;
        return;
      }
      if (behaviour_.keepsSpeed) {
        const std::uint32_t kept = *behaviour_.keepsSpeed;
        value = {static_cast<std::uint8_t>(kept >> 24), static_cast<std::uint8_t>(kept >> 16),
                 static_cast<std::uint8_t>(kept >> 8), static_cast<std::uint8_t>(kept)};
      }
    }
    if (command == comport::kSetControl && !behaviour_.answerControl) return;
    Bytes payload{static_cast<std::uint8_t>(command + comport::kServerOffset)};
    payload.insert(payload.end(), value.begin(), value.end());
    SendNow(fd, Subnegotiation(kComPortOption, payload));
  }

  void Serve() {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.Valid()) continue;
      ServeClient(client.Get());
    }
  }

  void ServeClient(int fd) {
    using namespace telnet;
    telnet::Decoder decoder;
    swallowed_ = 0;
    endless_ = false;
    if (behaviour_.telnet && behaviour_.offerComPort)
      SendNow(fd, Negotiation(kWill, kComPortOption));
    while (!stop_ && !hangup_) {
      Bytes pending;
      {
        const std::lock_guard lock(mutex_);
        pending.swap(outgoing_);
      }
      SendNow(fd, pending);
      if (endless_) SendNow(fd, Bytes(64, 0x41));
      if (behaviour_.endlessNegotiation) {
        SendNow(fd, Negotiation(kWill, 1));
        SendNow(fd, Negotiation(kWont, 1));
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2) <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      Bytes data;
      std::vector<Event> events;
      {
        const std::lock_guard lock(mutex_);
        raw_.insert(raw_.end(), chunk, chunk + n);
      }
      if (behaviour_.telnet) {
        decoder.Feed({chunk, static_cast<std::size_t>(n)}, data, events);
      } else {
        data.assign(chunk, chunk + n);
      }
      {
        const std::lock_guard lock(mutex_);
        received_.insert(received_.end(), data.begin(), data.end());
      }
      if (behaviour_.telnet)
        for (const Event& event : events) Answer(fd, event);
    }
    hangup_ = false;
  }

  Behaviour behaviour_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Bytes outgoing_, received_, raw_;
  std::vector<Request> requests_;
  int swallowed_ = 0;
  bool endless_ = false;
  std::atomic<bool> stop_{false}, hangup_{false};
  std::thread thread_;
};

std::unique_ptr<NetworkPort> Open(const ScriptedServer& server, const char* scheme = "rfc2217") {
  return OpenNetworkPort(server.Url(scheme), false, kLinkBaud, kTestTimings);
}

// The failure's code and how long it took to come.
struct OpenFailure {
  std::error_code code;
  std::string message;
  milliseconds took{0};
};
OpenFailure FailToOpen(const std::string& device, int baud = kLinkBaud) {
  const auto start = SteadyClock::now();
  try {
    OpenNetworkPort(device, false, baud, kTestTimings);
  } catch (const PortOpenError& e) {
    return {e.Code(), e.what(),
            std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start)};
  }
  ADD_FAILURE() << device << " opened";
  return {};
}

TEST(NetworkDeviceNames, AreReadAsHostAndPort) {
  using Kind = NetworkDevice::Kind;
  struct Case {
    const char* name;
    std::optional<NetworkDevice> parsed;
  } cases[] = {
      {"rfc2217://bench-pi:3001", NetworkDevice{Kind::kRfc2217, "bench-pi", 3001}},
      {"RFC2217://127.0.0.1:1", NetworkDevice{Kind::kRfc2217, "127.0.0.1", 1}},
      {"socket://[::1]:65535", NetworkDevice{Kind::kRawTcp, "::1", 65535}},
      {"socket://host.example:4000", NetworkDevice{Kind::kRawTcp, "host.example", 4000}},
      // An IPv6 address without brackets: its last group would pass for the port.
      {"rfc2217://::1:3001", std::nullopt},
      {"rfc2217://[bench-pi]:3001", std::nullopt},
      {"rfc2217://bench-pi", std::nullopt},
      {"rfc2217://bench-pi:", std::nullopt},
      {"rfc2217://:3001", std::nullopt},
      {"rfc2217://bench-pi:0", std::nullopt},
      {"rfc2217://bench-pi:65536", std::nullopt},
      {"rfc2217://bench-pi:30x1", std::nullopt},
      {"rfc2217://bench pi:3001", std::nullopt},
      {"rfc2217://bench-pi:3001/", std::nullopt},
      {"/dev/ttyUSB0", std::nullopt},
      {"telnet://bench-pi:3001", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNetworkDevice(c.name), c.parsed) << c.name;
  EXPECT_TRUE(IsNetworkDevice("Socket://x"));
  EXPECT_FALSE(IsNetworkDevice("/dev/rfc2217"));
  EXPECT_EQ(FailToOpen("rfc2217://bench-pi").code, make_error_code(NetworkFailure::kBadAddress));
}

TEST(Rfc2217Port, SetsTheLineAndChecksWhatEachServerAnswers) {
  // The two servers' orders: one waits to be asked, the other offers COM-PORT-OPTION itself and
  // never answers our offer; and ser2net's lost speed request, which must be asked again.
  struct Case {
    const char* server;
    Behaviour behaviour;
    std::size_t speedRequests;
  } cases[] = {
      {"waits to be asked", {}, 1},
      {"offers COM-PORT-OPTION itself", {.offerComPort = true}, 1},
      {"swallows the first speed request", {.swallowSpeedRequests = 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ScriptedServer server(c.behaviour);
    const auto port = Open(server);
    const std::vector<Request> requests = server.Requests();
    const Request speed{comport::kSetBaudRate, {0x00, 0x01, 0xC2, 0x00}};
    EXPECT_EQ(static_cast<std::size_t>(std::count(requests.begin(), requests.end(), speed)),
              c.speedRequests);
    for (const Request& wanted :
         {Request{comport::kSetDataSize, {8}}, Request{comport::kSetParity, {comport::kParityNone}},
          Request{comport::kSetStopSize, {comport::kStopBitsOne}},
          Request{comport::kSetControl, {comport::kControlNoFlowControl}},
          Request{comport::kPurgeData, {comport::kPurgeReceived}}})
      EXPECT_THAT(requests, testing::Contains(wanted));
    // The round trip was measured and added to the Bluetooth link's timeouts.
    EXPECT_GT(port->RoundTrip().count(), 0);
    EXPECT_GE(port->Timeouts().readConstant, milliseconds(201));
    EXPECT_LE(port->Timeouts().readConstant, milliseconds(300));
    EXPECT_GE(port->Timeouts().writeConstant, milliseconds(151));
  }
}

TEST(Rfc2217Port, FailsToOpenInPlainWordsWithinItsBound) {
  struct Case {
    const char* server;
    Behaviour behaviour;
    NetworkFailure failure;
  } cases[] = {
      {"a raw TCP port that says nothing", {.telnet = false}, NetworkFailure::kNotRfc2217},
      {"refuses COM-PORT-OPTION", {.refuseComPort = true}, NetworkFailure::kNotRfc2217},
      {"refuses binary", {.refuseBinary = true}, NetworkFailure::kNotRfc2217},
      {"keeps 9600 baud", {.keepsSpeed = 9600}, NetworkFailure::kSettingsRefused},
      {"never answers a speed request",
       {.swallowSpeedRequests = 99},
       NetworkFailure::kSettingsRefused},
      {"sends a subnegotiation that never ends",
       {.endlessSubnegotiation = true},
       NetworkFailure::kProtocol},
      {"negotiates for ever", {.endlessNegotiation = true}, NetworkFailure::kNegotiationStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ScriptedServer server(c.behaviour);
    const OpenFailure failure = FailToOpen(server.Url());
    EXPECT_EQ(failure.message, "Unable to open COM PORT #" + server.Url() + " !!");
    EXPECT_EQ(failure.code, make_error_code(c.failure)) << failure.code.message();
    // The negotiation's bound, plus the line settings' retries.
    EXPECT_LT(failure.took, milliseconds(1500));
  }
}

TEST(NetworkPort, NamesWhyNothingAnsweredAtThatAddress) {
  // A port nothing listens on: a listener closed again leaves its number free.
  std::uint16_t freePort = 0;
  {
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    freePort = ntohs(address.sin_port);
  }
  const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(freePort);
  const OpenFailure failure = FailToOpen(refused);
  EXPECT_EQ(failure.code, std::errc::connection_refused);
  EXPECT_LT(failure.took, milliseconds(500));
  EXPECT_EQ(FailToOpen("socket://[::1]:" + std::to_string(freePort)).code,
            std::errc::connection_refused);
  // A name that cannot exist is answered at once, without a query leaving this machine.
  const OpenFailure unknown = FailToOpen("rfc2217://no-such-board.invalid:3001");
  EXPECT_EQ(unknown.code, make_error_code(NetworkFailure::kUnknownHost)) << unknown.code.message();
  EXPECT_LT(unknown.took, milliseconds(100));
  for (const char* name : {"x.invalid", "X.INVALID.", "invalid"}) EXPECT_TRUE(IsInvalidName(name));
  for (const char* name : {"invalid.example", "xinvalid", "bench-pi"})
    EXPECT_FALSE(IsInvalidName(name)) << name;
  // No other speed than the server's on a raw port.
  ScriptedServer raw({.telnet = false});
  EXPECT_EQ(FailToOpen(raw.Url("socket"), 9600).code, make_error_code(NetworkFailure::kFixedSpeed));
}

TEST(Rfc2217Port, CarriesTheLinesBytesExactlyAndNoTelnetAsData) {
  ScriptedServer server;
  const auto port = Open(server);
  EXPECT_EQ(port->DiscardInput(), 0u);
  // An erased word's bytes go out doubled and arrive as sent.
  const Bytes frame{0x00, 0x10, 0x04, 0xFF, 0x3F, 0xFF, 0xFF, 0x3E};
  port->Write(frame);
  port->Flush();
  EXPECT_EQ(server.WaitForReceived(frame.size()), frame);
  const Bytes raw = server.Raw();
  const Bytes doubled{0x00, 0x10, 0x04, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0x3E};
  EXPECT_TRUE(std::search(raw.begin(), raw.end(), doubled.begin(), doubled.end()) != raw.end());

  // A notification and a NOP between the answer's bytes; "1" alone, then the rest.
  using namespace telnet;
  server.Send({0x31, kIac, kSb, kComPortOption, 107, 0x30, kIac, kSe, kIac, 241, 0x4B, kIac, kIac});
  std::uint8_t reply[3] = {};
  EXPECT_EQ(port->Read(reply), 3u);
  EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{0x31, 0x4B, 0xFF}));

  // A short count after the read timeout, not before it.
  server.Send({kIac, kSb, kComPortOption, 106, 0x60, kIac, kSe, 0x4B});
  const auto start = SteadyClock::now();
  EXPECT_EQ(port->Read(reply), 1u);
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(reply[0], 0x4B);
  EXPECT_GE(took, port->Timeouts().readConstant);
  EXPECT_LT(took, port->Timeouts().readConstant + milliseconds(100));

  // What arrived unread is dropped and counted, an escaped 0xFF as the one byte it is.
  server.Send({0x4B, kIac, kIac, kIac, 241, 0x4E});
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(port->DiscardInput(), 3u);
  EXPECT_EQ(port->Read(reply), 0u);
}

TEST(Rfc2217Port, ResetLineThatTheServerNeverConfirmsIsToldNotFatal) {
  ScriptedServer answering;
  const auto port = Open(answering);
  port->SetLine(ResetLine::kDtr, true);
  port->SetLine(ResetLine::kDtr, false);
  port->SetLine(ResetLine::kRts, true);
  const std::vector<Request> requests = answering.Requests();
  EXPECT_THAT(requests, testing::Contains(Request{comport::kSetControl, {comport::kControlDtrOn}}));
  EXPECT_THAT(requests,
              testing::Contains(Request{comport::kSetControl, {comport::kControlDtrOff}}));
  EXPECT_THAT(requests, testing::Contains(Request{comport::kSetControl, {comport::kControlRtsOn}}));

  // ser2net serving a device without modem lines never answers: a PortError the upload notes.
  ScriptedServer silent({.answerControl = false});
  const auto quiet = Open(silent);
  const auto start = SteadyClock::now();
  try {
    quiet->SetLine(ResetLine::kDtr, true);
    ADD_FAILURE() << "no answer taken for a confirmation";
  } catch (const PortError& e) {
    EXPECT_EQ(std::string(e.what()), "the server of " + silent.Url() +
                                         " did not confirm asserting DTR (its serial device "
                                         "may have no modem lines)");
    EXPECT_EQ(e.Code(), std::errc::not_supported);
  }
  EXPECT_LT(SteadyClock::now() - start, milliseconds(400));
  // The port goes on working.
  const Bytes poll{0xC1};
  quiet->Write(poll);
  EXPECT_EQ(silent.WaitForReceived(1), poll);
}

TEST(NetworkPort, ServerThatClosesIsAVanishedDevice) {
  for (const char* scheme : {"rfc2217", "socket"}) {
    SCOPED_TRACE(scheme);
    ScriptedServer server({.telnet = std::string(scheme) == "rfc2217"});
    const auto port = Open(server, scheme);
    server.Send({0x4B});
    std::this_thread::sleep_for(milliseconds(20));
    server.Hangup();
    std::uint8_t reply[4];
    // The byte that came first is given, then the closing is told at once, not as a timeout.
    EXPECT_EQ(port->Read(reply), 1u);
    const auto start = SteadyClock::now();
    try {
      port->Read(reply);
      ADD_FAILURE() << "a closed connection read as silence";
    } catch (const PortError& e) {
      EXPECT_EQ(std::string(e.what()), server.Url(scheme) + ": the server closed the connection");
      EXPECT_EQ(e.Code(), make_error_code(NetworkFailure::kServerClosed));
    }
    EXPECT_LT(SteadyClock::now() - start, milliseconds(100));
  }
}

TEST(NetworkPort, EndlessSubnegotiationDuringTheUploadEndsIt) {
  ScriptedServer server;
  const auto port = Open(server);
  using namespace telnet;
  Bytes endless{kIac, kSb, kComPortOption};
  endless.resize(endless.size() + kMaxSubnegotiation + 1, 0x41);
  server.Send(endless);
  std::uint8_t reply[1];
  try {
    port->Read(reply);
    ADD_FAILURE() << "an endless subnegotiation read as silence";
  } catch (const PortError& e) {
    EXPECT_EQ(e.Code(), make_error_code(NetworkFailure::kProtocol));
    EXPECT_THAT(e.what(), testing::HasSubstr("subnegotiation longer than 256 bytes"));
  }
}

TEST(RawTcpPort, CarriesBytesAsTheyAreAndHasNoResetLine) {
  ScriptedServer server({.telnet = false});
  const auto port = Open(server, "socket");
  const Bytes frame{0xFF, 0xFF, 0x3F, 0xFA};
  port->Write(frame);
  port->Flush();
  EXPECT_EQ(server.WaitForReceived(frame.size()), frame);
  EXPECT_EQ(server.Raw(), frame);  // nothing but the bytes: no telnet, no doubling
  server.Send({0xFF, 0x4B});
  std::uint8_t reply[2];
  EXPECT_EQ(port->Read(reply), 2u);
  EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0xFF, 0x4B}));
  EXPECT_THROW(port->SetLine(ResetLine::kDtr, true), PortError);
}

TEST(NetworkPort, OpenedThroughTheSerialDeviceName) {
  // --device, --port through [Devices] and the window all open through these two.
  ScriptedServer server;
  SystemClock clock;
  auto port = OpenSerialDevice(server.Url(), false, clock);
  EXPECT_NE(dynamic_cast<NetworkPort*>(port.get()), nullptr);
  // What a failure of it is told as.
  EXPECT_EQ(port->Kind(), PortKind::kNetwork);
  port.reset();  // the server takes one connection at a time
  const auto mapped = OpenComPort(5, false, DeviceMap{{5, server.Url()}}, clock);
  EXPECT_NE(dynamic_cast<NetworkPort*>(mapped.get()), nullptr);
}

}  // namespace
}  // namespace picupload::link
