// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <thread>

#include "link/address_lookup.h"
#include "link/serial_port.h"
#include "link/tcp_connection.h"

namespace picupload::link {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Winsock is started once, for the whole program, and stays until it ends.
class WinsockSession {
 public:
  // Asks for Winsock 2.2 and remembers whether it started, so that cleanup is paired only with a
  // successful start.
  WinsockSession() {
    WSADATA data{};
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  // Runs at program exit, because the only instance is the function-local static in
  // EnsureSocketsReady.
  ~WinsockSession() {
    if (started_) ::WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;

 private:
  bool started_ = false;
};

// Winsock's codes as the portable ones where there is one, so that one set of hints serves
// both systems.
std::error_code WinsockCode(int error) {
  // A code with no portable counterpart keeps its Winsock value in the system category, so its
  // message still comes from the system.
  switch (error) {
    case WSAECONNREFUSED:
      return std::make_error_code(std::errc::connection_refused);
    case WSAETIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return std::make_error_code(std::errc::host_unreachable);
    case WSAENETUNREACH:
      return std::make_error_code(std::errc::network_unreachable);
    case WSAENETDOWN:
      return std::make_error_code(std::errc::network_down);
    case WSAECONNRESET:
      return std::make_error_code(std::errc::connection_reset);
    case WSAECONNABORTED:
      return std::make_error_code(std::errc::connection_aborted);
    default:
      return {error, std::system_category()};
  }
}

// The time left in microseconds, clamped at zero, so an overdue deadline gives a zero timeval and
// select only checks readiness without waiting.
long RemainingUs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

// Waits until the socket can be read (or written) or `deadline`; true when it can, or failed.
bool WaitFor(SOCKET socket, bool write, SteadyClock::time_point deadline) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  const long left = RemainingUs(deadline);
  // Splits the microseconds for timeval: 2500000 µs becomes 2 s and 500000 µs.
  timeval timeout{left / 1000000, left % 1000000};
  // Winsock ignores select's first argument. The failure set is watched as well, so an error on
  // the socket also ends the wait, and the caller's next send or recv reports it.
  return ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &timeout) > 0;
}

class Win32TcpConnection final : public TcpConnection {
 public:
  Win32TcpConnection(SOCKET socket, std::string device)
      : socket_(socket), device_(std::move(device)) {}
  ~Win32TcpConnection() override { Close(); }

  // The socket is non-blocking from ConnectOne, so send takes what fits and reports WSAEWOULDBLOCK
  // when the buffer is full. Unlike the POSIX side, there is no signal to suppress and no EINTR to
  // retry.
  void Send(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (socket_ == INVALID_SOCKET)
        throw PortError("Unable to write to " + device_ + ": the connection is closed",
                        std::make_error_code(std::errc::bad_file_descriptor));
      const int n = ::send(socket_, reinterpret_cast<const char*>(bytes.data() + done),
                           static_cast<int>(bytes.size() - done), 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) Fail("Unable to write to " + device_, error);
      if (RemainingUs(deadline) == 0)
        throw PortError("Only " + std::to_string(done) + " of " + std::to_string(bytes.size()) +
                            " bytes reached " + device_ + " within " +
                            std::to_string(timeout.count()) + " ms",
                        std::make_error_code(std::errc::timed_out));
      // Whether the wait ended by readiness or by timeout, the loop retries send and then checks
      // the deadline, so the wait's result need not be examined.
      WaitFor(socket_, true, deadline);
    }
  }

  // Returns whatever one recv yields, even a single byte. It returns zero only after the deadline
  // passes with nothing received, because a recv of 0 means the server shut the connection down.
  std::size_t Receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      if (socket_ == INVALID_SOCKET)
        throw PortError("Unable to read from " + device_ + ": the connection is closed",
                        std::make_error_code(std::errc::bad_file_descriptor));
      const int n = ::recv(socket_, reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(buffer.size()), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0)
        throw PortError(device_ + ": the server closed the connection",
                        make_error_code(NetworkFailure::kServerClosed));
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) Fail("Unable to read from " + device_, error);
      if (RemainingUs(deadline) == 0) return 0;
      WaitFor(socket_, false, deadline);
    }
  }

  std::size_t Available() override {
    u_long queued = 0;
    if (socket_ == INVALID_SOCKET || ::ioctlsocket(socket_, FIONREAD, &queued) != 0) return 0;
    // u_long is unsigned, so unlike the POSIX side no negative count has to be guarded against.
    return queued;
  }

  // Winsock does not tell what the peer has acknowledged; with Nagle's delay off, what send()
  // took is already on its way.
  bool WaitSent(std::chrono::milliseconds) override { return true; }

  // Setting the socket to INVALID_SOCKET makes a second Close do nothing and makes later Send and
  // Receive calls throw bad_file_descriptor.
  void Close() noexcept override {
    if (socket_ == INVALID_SOCKET) return;
    ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  [[noreturn]] static void Fail(const std::string& what, int error) {
    const std::error_code code = WinsockCode(error);
    throw PortError(what + ": " + code.message(), code);
  }

  SOCKET socket_;
  std::string device_;
};

// Returns a connected non-blocking socket, or INVALID_SOCKET with `error` set. Every failure after
// the socket exists goes through `fail`, which closes it, so only a returned socket outlives this
// call, and the caller owns it.
SOCKET ConnectOne(const addrinfo& address, SteadyClock::time_point deadline, int& error) {
  const SOCKET socket = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (socket == INVALID_SOCKET) {
    error = ::WSAGetLastError();
    return INVALID_SOCKET;
  }
  const auto fail = [&](int code) {
    error = code;
    ::closesocket(socket);
    return INVALID_SOCKET;
  };
  u_long nonBlocking = 1;
  // Non-blocking mode must be set before connect, or connect could block past the deadline; if it
  // cannot be set, this address is abandoned.
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) return fail(::WSAGetLastError());
  const BOOL on = TRUE;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
  if (::connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return socket;
  // WSAEWOULDBLOCK means the connection is under way; any other code ends the attempt on this
  // address.
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(::WSAGetLastError());
  // A refused connection shows in the exception set, a made one in the write set.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  const long left = RemainingUs(deadline);
  timeval timeout{left / 1000000, left % 1000000};
  // One select covers the whole wait. A result of zero or an error is reported as WSAETIMEDOUT.
  if (::select(0, nullptr, &writable, &failed, &timeout) <= 0) return fail(WSAETIMEDOUT);
  int result = 0;
  int length = sizeof result;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &length) != 0)
    result = ::WSAGetLastError();
  if (result != 0) return fail(result);
  // A socket found in the exception set while SO_ERROR is still zero is counted as refused.
  if (FD_ISSET(socket, &failed)) return fail(WSAECONNREFUSED);
  return socket;
}

}  // namespace

void EnsureSocketsReady() {
  // The function-local static starts Winsock on the first call only, and C++ guarantees that this
  // initialization happens once, even across threads.
  static WinsockSession session;
}

std::unique_ptr<TcpConnection> ConnectTcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout,
                                          const std::string& device) {
  // Called here as well, so connecting works even when no one called EnsureSocketsReady
  // beforehand.
  EnsureSocketsReady();
  const auto deadline = SteadyClock::now() + timeout;
  const std::shared_ptr<addrinfo> addresses = LookUpAddresses(host, port, timeout);
  // WSAETIMEDOUT is the reason reported when no address gets tried.
  int error = WSAETIMEDOUT;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    int failed = 0;
    const SOCKET socket = ConnectOne(*address, deadline, failed);
    if (socket != INVALID_SOCKET) return std::make_unique<Win32TcpConnection>(socket, device);
    // Only the last address's failure is thrown. Once the shared deadline has passed, the
    // remaining addresses are skipped.
    error = failed;
    if (RemainingUs(deadline) == 0) break;
  }
  throw std::system_error(WinsockCode(error));
}

}  // namespace picupload::link
