#pragma once
// Serial ports on another machine: `rfc2217://HOST:PORT`, a telnet connection to an RFC 2217
// server (ser2net, pyserial's server) that sets the line and the modem lines as asked, and
// `socket://HOST:PORT`, the line's bytes as they are over TCP, at whatever the server set.
// Neither has authentication or encryption.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/port_list.h"
#include "link/serial_port.h"
#include "link/tcp_connection.h"
#include "link/telnet_codec.h"

namespace picupload::link {

struct NetworkDevice {
  enum class Kind { kRfc2217, kRawTcp };
  Kind kind = Kind::kRfc2217;
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 0;
  bool operator==(const NetworkDevice&) const = default;
};

// HOST:PORT, HOST a name, an IPv4 address or an IPv6 address in brackets (given back without
// them), PORT 0 to 65535; nullopt for anything else. Port 0 is for a listener: the system
// chooses.
struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostAndPort> ParseHostAndPort(const std::string& text);

// Whether `device` names a port on another machine (rfc2217:// or socket://, any case).
bool IsNetworkDevice(const std::string& device);
// The parts of such a name: HOST:PORT, HOST a name, an IPv4 address or an IPv6 address in
// brackets, PORT 1 to 65535. nullopt when it is not a network name or not of that form.
std::optional<NetworkDevice> ParseNetworkDevice(const std::string& device);

// The ports on other machines that [Devices] maps, as a port list shows them: transport
// "other", the product "RFC 2217 server" or "raw TCP server", or "not a valid HOST:PORT name"
// for an rfc2217:// or socket:// name of another form. Listing connects to none.
std::vector<PortInfo> MappedNetworkPorts(const DeviceMap& devices);

// The bounds of opening; each failure ends within its bound.
struct NetworkTimings {
  std::chrono::milliseconds connect{5000};      // name lookup and TCP connection
  std::chrono::milliseconds negotiation{3000};  // telnet options and line settings, in all
  std::chrono::milliseconds answer{1000};       // one COM-PORT-OPTION answer (a round trip)
};

class NetworkPort final : public SerialPort {
 public:
  NetworkPort(std::string device, NetworkDevice::Kind kind,
              std::unique_ptr<TcpConnection> connection, LinkTimeouts base,
              const NetworkTimings& timings, std::chrono::microseconds connectTime);
  ~NetworkPort() override;

  // Telnet options, then 115200 8N1 without flow control, each checked in the server's answer.
  // Throws PortOpenError.
  void Negotiate(int baud);

  PortKind Kind() const noexcept override { return PortKind::kNetwork; }
  void SetLine(ResetLine line, bool asserted) override;
  void Flush() override;
  std::size_t DiscardInput() override;
  void Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  void Close() override;

  // The link's timeouts with the round trip measured while connecting and negotiating added.
  LinkTimeouts Timeouts() const noexcept { return timeouts_; }
  std::chrono::microseconds RoundTrip() const noexcept { return roundTrip_; }

 private:
  using SteadyClock = std::chrono::steady_clock;
  // Receives once, waiting up to `timeout`; data goes to the input queue, telnet is answered or
  // set aside. Returns the data bytes it added. Throws PortError.
  std::size_t Pump(std::chrono::milliseconds timeout);
  void Handle(const telnet::Event& event);
  void SendProtocol(std::span<const std::uint8_t> bytes);
  // Pumps until `done()` or the deadline; returns done().
  template <typename Done>
  bool PumpUntil(Done done, SteadyClock::time_point deadline);
  std::uint32_t Answers(std::uint8_t command) const { return answers_[command]; }
  bool ComPortAgreed() const;
  void AddRoundTrip(std::chrono::microseconds sample);
  [[noreturn]] void FailOpen(NetworkFailure failure) const;

  std::string device_;
  bool telnet_;
  std::unique_ptr<TcpConnection> connection_;
  LinkTimeouts base_;
  LinkTimeouts timeouts_;
  NetworkTimings timings_;
  std::chrono::microseconds roundTrip_{0};
  telnet::Decoder decoder_;
  telnet::Negotiator negotiator_;
  // Bytes of the line received and not read yet, bounded: what a peer sends beyond it while no
  // one reads is dropped, and counted by the next DiscardInput.
  std::deque<std::uint8_t> input_;
  std::size_t dropped_ = 0;
  bool sawTelnet_ = false;
  // COM-PORT-OPTION answers by command: how many came, and the last one's value.
  std::uint32_t answers_[telnet::comport::kPurgeData + 1] = {};
  std::vector<std::uint8_t> lastAnswer_[telnet::comport::kPurgeData + 1];
};

// Connects to the server `device` names and sets up the line; throws PortOpenError with the
// reason (the system's, or a NetworkFailure) when it cannot. Every network port has the
// Bluetooth link's timeouts plus twice the round trip measured while connecting and
// negotiating, whatever `bluetooth` says: the board's link behind the server adds a latency
// that cannot be measured from here.
std::unique_ptr<NetworkPort> OpenNetworkPort(const std::string& device, bool bluetooth,
                                             int baud = kLinkBaud,
                                             const NetworkTimings& timings = {});

}  // namespace picupload::link
