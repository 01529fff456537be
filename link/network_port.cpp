#include "link/network_port.h"

#include <algorithm>
#include <cctype>

namespace picupload::link {

namespace {

class NetworkErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "picupload-network"; }
  std::string message(int value) const override {
    switch (static_cast<NetworkFailure>(value)) {
      case NetworkFailure::kBadAddress:
        return "not a network port name of the form rfc2217://HOST:PORT or socket://HOST:PORT";
      case NetworkFailure::kUnknownHost:
        return "unknown host name";
      case NetworkFailure::kServerClosed:
        return "the server closed the connection";
      case NetworkFailure::kNotRfc2217:
        return "the server does not speak RFC 2217";
      case NetworkFailure::kNegotiationStalled:
        return "the server did not finish the telnet negotiation";
      case NetworkFailure::kSettingsRefused:
        return "the server did not take 115200 8N1 without flow control";
      case NetworkFailure::kFixedSpeed:
        return "a raw TCP port has no line settings";
      case NetworkFailure::kProtocol:
        return "the server broke the telnet rules";
    }
    return "network failure " + std::to_string(value);
  }
};

namespace comport = telnet::comport;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr char kRfc2217Scheme[] = "rfc2217://";
constexpr char kRawTcpScheme[] = "socket://";
// What the line may hold unread; a peer that sends more while nothing reads loses the rest.
constexpr std::size_t kMaxQueued = std::size_t{1} << 16;
// A speed request is sent again when the answer does not report it: ser2net takes a request
// after SET-MODEMSTATE-MASK for part of that one and never answers it.
constexpr int kSpeedRequests = 3;
// Round trips added to each wait: a reply crosses the network and comes back.
constexpr int kRoundTripsPerWait = 2;
constexpr milliseconds kMostRoundTripAdded{2000};

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

const char* LineName(ResetLine line) {
  return line == ResetLine::kDtr ? "DTR" : "RTS";
}

}  // namespace

const std::error_category& NetworkCategory() noexcept {
  static const NetworkErrorCategory category;
  return category;
}

std::error_code make_error_code(NetworkFailure failure) noexcept {
  return {static_cast<int>(failure), NetworkCategory()};
}

bool IsNetworkDevice(const std::string& device) {
  return StartsWithNoCase(device, kRfc2217Scheme) || StartsWithNoCase(device, kRawTcpScheme);
}

std::optional<HostAndPort> ParseHostAndPort(const std::string& text) {
  HostAndPort parsed;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    parsed.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    if (parsed.host.find(':') == std::string::npos) return std::nullopt;  // brackets: IPv6 only
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    parsed.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    // An IPv6 address must be in brackets, or its last group would be taken for the port.
    if (parsed.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (parsed.host.empty() || portText.empty() || portText.size() > 5) return std::nullopt;
  for (const char c : parsed.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']' || c == 0x7F)
      return std::nullopt;
  unsigned port = 0;
  for (const char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  parsed.port = static_cast<std::uint16_t>(port);
  return parsed;
}

std::optional<NetworkDevice> ParseNetworkDevice(const std::string& device) {
  NetworkDevice parsed;
  std::string rest;
  if (StartsWithNoCase(device, kRfc2217Scheme)) {
    parsed.kind = NetworkDevice::Kind::kRfc2217;
    rest = device.substr(sizeof kRfc2217Scheme - 1);
  } else if (StartsWithNoCase(device, kRawTcpScheme)) {
    parsed.kind = NetworkDevice::Kind::kRawTcp;
    rest = device.substr(sizeof kRawTcpScheme - 1);
  } else {
    return std::nullopt;
  }
  const std::optional<HostAndPort> where = ParseHostAndPort(rest);
  // A client connects to a port; 0 is a listener's "any".
  if (!where || where->port == 0) return std::nullopt;
  parsed.host = where->host;
  parsed.port = where->port;
  return parsed;
}

std::vector<PortInfo> MappedNetworkPorts(const DeviceMap& devices) {
  std::vector<PortInfo> ports;
  for (const auto& entry : devices) {
    const std::string& device = entry.second;
    if (!IsNetworkDevice(device)) continue;
    const std::optional<NetworkDevice> parsed = ParseNetworkDevice(device);
    const bool listed = std::any_of(ports.begin(), ports.end(),
                                    [&](const PortInfo& port) { return port.device == device; });
    if (listed) continue;
    PortInfo port;
    port.device = device;
    port.transport = PortTransport::kOther;
    // A name that is not HOST:PORT is listed too, so that the mapping is seen where it is
    // chosen; opening it says what is wrong with it.
    port.product = !parsed                                         ? "not a valid HOST:PORT name"
                   : parsed->kind == NetworkDevice::Kind::kRfc2217 ? "RFC 2217 server"
                                                                   : "raw TCP server";
    ports.push_back(std::move(port));
  }
  return ports;
}

NetworkPort::NetworkPort(std::string device, NetworkDevice::Kind kind,
                         std::unique_ptr<TcpConnection> connection, LinkTimeouts base,
                         const NetworkTimings& timings, microseconds connectTime)
    : device_(std::move(device)),
      telnet_(kind == NetworkDevice::Kind::kRfc2217),
      connection_(std::move(connection)),
      base_(base),
      timeouts_(base),
      timings_(timings),
      // We send the line's bytes in binary and ask the port's settings; the server may send in
      // binary, suppress go-ahead, and offer COM-PORT-OPTION itself (pyserial's server does).
      negotiator_({telnet::kBinary, telnet::kSuppressGoAhead, telnet::kComPortOption},
                  {telnet::kBinary, telnet::kSuppressGoAhead, telnet::kComPortOption}) {
  // Connecting took one round trip.
  AddRoundTrip(connectTime);
}

NetworkPort::~NetworkPort() {
  try {
    Close();
  } catch (const PortError&) {
  }
}

void NetworkPort::AddRoundTrip(microseconds sample) {
  roundTrip_ = std::max(roundTrip_, sample);
  const milliseconds added =
      std::min(kMostRoundTripAdded, duration_cast<milliseconds>(roundTrip_ * kRoundTripsPerWait +
                                                                milliseconds(1) - microseconds(1)));
  timeouts_ = {base_.readConstant + added, base_.writeConstant + added};
}

void NetworkPort::FailOpen(NetworkFailure failure) const {
  throw PortOpenError(device_, make_error_code(failure));
}

void NetworkPort::SendProtocol(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  connection_->Send(bytes, timeouts_.writeConstant);
}

void NetworkPort::Handle(const telnet::Event& event) {
  sawTelnet_ = true;
  switch (event.kind) {
    case telnet::Event::Kind::kNegotiation:
      SendProtocol(negotiator_.Receive(event.verb, event.option));
      break;
    case telnet::Event::Kind::kSubnegotiation:
      if (event.option != telnet::kComPortOption) break;
      // Answers are kept by command; NOTIFY-LINESTATE and NOTIFY-MODEMSTATE are counted and
      // set aside, as nothing here uses the line's state.
      if (const auto reply = comport::ParseReply(event.payload)) {
        ++answers_[reply->command];
        lastAnswer_[reply->command] = reply->value;
      }
      break;
    case telnet::Event::Kind::kCommand:
      break;
  }
}

std::size_t NetworkPort::Pump(milliseconds timeout) {
  std::uint8_t chunk[4096];
  const std::size_t got = connection_->Receive(chunk, timeout);
  if (got == 0) return 0;
  std::vector<std::uint8_t> data;
  if (telnet_) {
    std::vector<telnet::Event> events;
    try {
      decoder_.Feed({chunk, got}, data, events);
    } catch (const telnet::ProtocolError& e) {
      throw PortError(device_ + ": " + e.what(), make_error_code(NetworkFailure::kProtocol));
    }
    for (const telnet::Event& event : events) Handle(event);
  } else {
    data.assign(chunk, chunk + got);
  }
  for (const std::uint8_t byte : data) {
    if (input_.size() == kMaxQueued) {
      input_.pop_front();
      ++dropped_;
    }
    input_.push_back(byte);
  }
  return data.size();
}

template <typename Done>
bool NetworkPort::PumpUntil(Done done, SteadyClock::time_point deadline) {
  while (!done()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds(0)) return done();
    Pump(left);
  }
  return true;
}

bool NetworkPort::ComPortAgreed() const {
  // Either end may start COM-PORT-OPTION: our WILL answered DO, or the server's WILL.
  return negotiator_.WeDo(telnet::kComPortOption) || negotiator_.PeerDoes(telnet::kComPortOption);
}

void NetworkPort::Negotiate(int baud) {
  if (!telnet_) return;
  const auto deadline = SteadyClock::now() + timings_.negotiation;
  try {
    std::vector<std::uint8_t> asks;
    for (const auto& bytes :
         {negotiator_.Offer(telnet::kComPortOption), negotiator_.Offer(telnet::kBinary),
          negotiator_.AskPeer(telnet::kBinary), negotiator_.Offer(telnet::kSuppressGoAhead),
          negotiator_.AskPeer(telnet::kSuppressGoAhead)})
      asks.insert(asks.end(), bytes.begin(), bytes.end());
    // The first telnet answer measures the round trip: the network's and the server's own
    // turnaround, which every answer of the chip also takes. The line settings' answers are not
    // used for it, as a server may take its time to set its device up.
    const auto askedAt = SteadyClock::now();
    SendProtocol(asks);
    PumpUntil([&] { return sawTelnet_; }, deadline);
    if (sawTelnet_) AddRoundTrip(duration_cast<microseconds>(SteadyClock::now() - askedAt));
    const auto binaryDecided = [&] {
      return (negotiator_.WeDo(telnet::kBinary) || negotiator_.WeWereRefused(telnet::kBinary)) &&
             (negotiator_.PeerDoes(telnet::kBinary) || negotiator_.PeerRefused(telnet::kBinary));
    };
    const auto comPortDecided = [&] {
      return ComPortAgreed() || (negotiator_.WeWereRefused(telnet::kComPortOption) &&
                                 !negotiator_.PeerDoes(telnet::kComPortOption));
    };
    if (!PumpUntil([&] { return binaryDecided() && comPortDecided(); }, deadline)) {
      // Nothing telnet came back at all: a raw TCP port, or another service.
      if (!sawTelnet_ || !ComPortAgreed()) FailOpen(NetworkFailure::kNotRfc2217);
      FailOpen(NetworkFailure::kNegotiationStalled);
    }
    // Without binary both ways, 0xFF and CR bytes of the frames would not arrive as sent.
    if (!ComPortAgreed() || !negotiator_.WeDo(telnet::kBinary) ||
        !negotiator_.PeerDoes(telnet::kBinary))
      FailOpen(NetworkFailure::kNotRfc2217);

    // The line: each setting is checked in the server's answer. The answers to a request sent
    // now are those counted from here on.
    const std::uint32_t speedBefore = Answers(comport::kSetBaudRate);
    const std::uint32_t sizeBefore = Answers(comport::kSetDataSize);
    const std::uint32_t parityBefore = Answers(comport::kSetParity);
    const std::uint32_t stopBefore = Answers(comport::kSetStopSize);
    const std::uint32_t controlBefore = Answers(comport::kSetControl);
    const std::uint8_t eight[] = {8}, none[] = {comport::kParityNone},
                       one[] = {comport::kStopBitsOne}, noFlow[] = {comport::kControlNoFlowControl},
                       received[] = {comport::kPurgeReceived};
    std::vector<std::uint8_t> settings;
    for (const auto& bytes :
         {comport::BaudRateRequest(static_cast<std::uint32_t>(baud)),
          comport::Request(comport::kSetDataSize, eight),
          comport::Request(comport::kSetParity, none), comport::Request(comport::kSetStopSize, one),
          comport::Request(comport::kSetControl, noFlow),
          // What the server's port received before now is not for us.
          comport::Request(comport::kPurgeData, received)})
      settings.insert(settings.end(), bytes.begin(), bytes.end());
    SendProtocol(settings);
    const auto answerDeadline = [&] {
      return std::min(deadline,
                      SteadyClock::now() + timings_.answer + roundTrip_ * kRoundTripsPerWait);
    };
    const auto speedTook = [&] {
      return Answers(comport::kSetBaudRate) > speedBefore &&
             comport::BaudRateOf({comport::kSetBaudRate, lastAnswer_[comport::kSetBaudRate]}) ==
                 static_cast<std::uint32_t>(baud);
    };
    const auto othersAnswered = [&] {
      return Answers(comport::kSetDataSize) > sizeBefore &&
             Answers(comport::kSetParity) > parityBefore &&
             Answers(comport::kSetStopSize) > stopBefore;
    };
    PumpUntil([&] { return speedTook() && othersAnswered(); }, answerDeadline());
    for (int request = 1; request < kSpeedRequests && !speedTook(); ++request) {
      const std::uint32_t answered = Answers(comport::kSetBaudRate);
      SendProtocol(comport::BaudRateRequest(static_cast<std::uint32_t>(baud)));
      PumpUntil([&] { return Answers(comport::kSetBaudRate) > answered && speedTook(); },
                answerDeadline());
    }
    if (!speedTook() || !othersAnswered()) FailOpen(NetworkFailure::kSettingsRefused);
    if (lastAnswer_[comport::kSetDataSize] != std::vector<std::uint8_t>{8} ||
        lastAnswer_[comport::kSetParity] != std::vector<std::uint8_t>{comport::kParityNone} ||
        lastAnswer_[comport::kSetStopSize] != std::vector<std::uint8_t>{comport::kStopBitsOne})
      FailOpen(NetworkFailure::kSettingsRefused);
    // Flow control: a server whose device refuses the request may leave it unanswered; an
    // answer that names another kind of flow control is a refusal.
    if (Answers(comport::kSetControl) > controlBefore &&
        lastAnswer_[comport::kSetControl] !=
            std::vector<std::uint8_t>{comport::kControlNoFlowControl})
      FailOpen(NetworkFailure::kSettingsRefused);
  } catch (const PortError& e) {
    throw PortOpenError(device_, e.Code());
  }
}

void NetworkPort::SetLine(ResetLine line, bool asserted) {
  if (line == ResetLine::kNone) return;
  if (!connection_)
    throw PortError(device_ + ": the port is closed",
                    std::make_error_code(std::errc::bad_file_descriptor));
  if (!telnet_)
    throw PortError(device_ +
                        " carries the line's bytes only, without the modem control lines; "
                        "use rfc2217:// for a reset line",
                    std::make_error_code(std::errc::not_supported));
  const std::uint8_t value = line == ResetLine::kDtr
                                 ? (asserted ? comport::kControlDtrOn : comport::kControlDtrOff)
                                 : (asserted ? comport::kControlRtsOn : comport::kControlRtsOff);
  const std::uint32_t before = Answers(comport::kSetControl);
  const std::uint8_t request[] = {value};
  SendProtocol(comport::Request(comport::kSetControl, request));
  // A server whose device has no modem lines may never answer (ser2net serving a
  // pseudo-terminal): the line did nothing, which the caller tells and goes on.
  const auto deadline = SteadyClock::now() + timings_.answer + roundTrip_ * kRoundTripsPerWait;
  if (!PumpUntil([&] { return Answers(comport::kSetControl) > before; }, deadline))
    throw PortError(std::string("the server of ") + device_ + " did not confirm " +
                        (asserted ? "asserting " : "releasing ") + LineName(line) +
                        " (its serial device may have no modem lines)",
                    std::make_error_code(std::errc::not_supported));
  if (lastAnswer_[comport::kSetControl] != std::vector<std::uint8_t>{value})
    throw PortError(std::string("the server of ") + device_ + " did not " +
                        (asserted ? "assert " : "release ") + LineName(line),
                    std::make_error_code(std::errc::not_supported));
}

void NetworkPort::Flush() {
  if (!connection_) return;
  // With Nagle's delay off, what was written is on its way; this waits for the server's
  // acknowledgement of it, where the system tells.
  const milliseconds bound = timeouts_.writeConstant + timeouts_.readConstant;
  if (!connection_->WaitSent(bound))
    throw PortError("Unable to flush " + device_ +
                        ": the server did not take what was written within " +
                        std::to_string(bound.count()) + " ms",
                    std::make_error_code(std::errc::timed_out));
}

std::size_t NetworkPort::DiscardInput() {
  if (!connection_) return 0;
  // Read, not purged at the server: a byte the server had received but not yet passed on
  // would vanish uncounted, and a count of zero is taken as proof that nothing more came.
  std::size_t dropped = input_.size() + dropped_;
  input_.clear();
  dropped_ = 0;
  while (dropped < kMaxQueued && connection_->Available() > 0) {
    const std::size_t got = Pump(milliseconds(0));
    dropped += input_.size() + dropped_;
    input_.clear();
    dropped_ = 0;
    if (got == 0 && connection_->Available() == 0) break;
  }
  return dropped;
}

void NetworkPort::Write(std::span<const std::uint8_t> bytes) {
  if (!connection_)
    throw PortError("Unable to write to " + device_ + ": the port is closed",
                    std::make_error_code(std::errc::bad_file_descriptor));
  if (!telnet_) {
    connection_->Send(bytes, timeouts_.writeConstant);
    return;
  }
  std::vector<std::uint8_t> escaped;
  escaped.reserve(bytes.size() + 8);
  telnet::AppendEscaped(bytes, escaped);
  connection_->Send(escaped, timeouts_.writeConstant);
}

std::size_t NetworkPort::Read(std::span<std::uint8_t> buffer) {
  const auto deadline = SteadyClock::now() + timeouts_.readConstant;
  std::size_t got = 0;
  while (connection_) {
    while (got < buffer.size() && !input_.empty()) {
      buffer[got++] = input_.front();
      input_.pop_front();
    }
    if (got == buffer.size()) break;
    const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds(0)) break;
    try {
      Pump(left);
    } catch (const PortError&) {
      // The bytes that came are given first; the next read tells the failure.
      if (got != 0) break;
      throw;
    }
  }
  return got;
}

void NetworkPort::Close() {
  if (!connection_) return;
  connection_->Close();
  connection_.reset();
}

std::unique_ptr<NetworkPort> OpenNetworkPort(const std::string& device, bool bluetooth, int baud,
                                             const NetworkTimings& timings) {
  const std::optional<NetworkDevice> parsed = ParseNetworkDevice(device);
  if (!parsed) throw PortOpenError(device, make_error_code(NetworkFailure::kBadAddress));
  // A raw TCP port has no line settings: the server's speed is the only one.
  if (parsed->kind == NetworkDevice::Kind::kRawTcp && baud != kLinkBaud)
    throw PortOpenError(device, make_error_code(NetworkFailure::kFixedSpeed));
  if (baud <= 0) throw PortOpenError(device, std::make_error_code(std::errc::invalid_argument));
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<TcpConnection> connection;
  try {
    connection = ConnectTcp(parsed->host, parsed->port, timings.connect, device);
  } catch (const std::system_error& e) {
    throw PortOpenError(device, e.code());
  }
  const auto connectTime = duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
  // The board's own link, behind the server, adds a latency no negotiation can measure (a USB
  // adapter's latency timer there, which only that machine can lower): network ports start from
  // the Bluetooth link's timeouts, and add the network's measured round trip.
  (void)bluetooth;
  auto port = std::make_unique<NetworkPort>(device, parsed->kind, std::move(connection),
                                            TimeoutsFor(true), timings, connectTime);
  port->Negotiate(baud);
  return port;
}

}  // namespace picupload::link
