#pragma once
// A TCP connection to a serial port server, with every wait bounded in time: POSIX sockets and
// Winsock each have a file of their own (tcp_connection_posix.cpp, tcp_connection_win32.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace picupload::link {

// Why a connection failed where the system has no code of its own for it. The codes the
// system does have (connection refused, no route, timed out, reset) are given as
// std::errc values on every system, so that one set of hints serves both.
enum class NetworkFailure {
  kBadAddress = 1,      // not HOST:PORT
  kUnknownHost,         // the name does not resolve
  kServerClosed,        // the server ended the connection
  kNotRfc2217,          // the server does not negotiate COM-PORT-OPTION
  kNegotiationStalled,  // the telnet negotiation did not finish in time
  kSettingsRefused,     // the server did not take 115200 8N1 without flow control
  kFixedSpeed,          // socket:// has no line settings, so no other speed than the server's
  kProtocol,            // the server broke the telnet rules (an endless subnegotiation, ...)
};
const std::error_category& NetworkCategory() noexcept;
std::error_code make_error_code(NetworkFailure failure) noexcept;

class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Sends every byte within `timeout`; throws PortError (timed_out) with bytes unsent, or when
  // the connection failed.
  virtual void Send(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) = 0;
  // Waits up to `timeout` for bytes and returns what arrived (0: none in that time). Throws
  // PortError when the connection failed or the server closed it.
  virtual std::size_t Receive(std::span<std::uint8_t> buffer,
                              std::chrono::milliseconds timeout) = 0;
  // Bytes that can be received now without waiting.
  virtual std::size_t Available() = 0;
  // Waits up to `timeout` until the peer has acknowledged everything sent, where the system
  // tells; returns false when bytes are still unacknowledged then.
  virtual bool WaitSent(std::chrono::milliseconds timeout) = 0;
  // Closes; a second call does nothing.
  virtual void Close() noexcept = 0;
};

// Starts the system's socket layer where it needs starting (Winsock), once for the program.
void EnsureSocketsReady();

// Connects to `host` (a name, an IPv4 address, or an IPv6 address without brackets) at `port`
// within `timeout`, trying each address the name resolves to, with Nagle's delay off: a frame
// must leave at once, not wait for the previous one's acknowledgement. Throws
// std::system_error with the reason (refused, unreachable, timed out, unknown host).
std::unique_ptr<TcpConnection> ConnectTcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout,
                                          const std::string& device);

}  // namespace picupload::link

namespace std {
template <>
struct is_error_code_enum<picupload::link::NetworkFailure> : true_type {};
}  // namespace std
