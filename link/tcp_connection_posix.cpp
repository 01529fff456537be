/*
 * Provides bounded TCP connections on POSIX sockets. ConnectTcp resolves the host, then ConnectOne
 * tries each address with a non-blocking connect against one deadline shared by all of them, and
 * the first socket that connects is wrapped in PosixTcpConnection. That class never blocks inside
 * a socket call: every send and recv uses MSG_DONTWAIT, and on EAGAIN it polls for at most the
 * time left, so each call's whole wait stays within its timeout. System failures become PortError
 * with a generic-category errno code, which compares equal to the matching std::errc values.
 */
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/unique_handle.h"
#include "link/address_lookup.h"
#include "link/poll_deadline.h"
#include "link/serial_port.h"
#include "link/tcp_connection.h"

namespace picupload::link {

namespace {

std::error_code Errno(int error) {
  return {error, std::generic_category()};
}

class PosixTcpConnection final : public TcpConnection {
 public:
  PosixTcpConnection(UniqueFd fd, std::string device)
      : fd_(std::move(fd)), device_(std::move(device)) {}
  ~PosixTcpConnection() override { Close(); }

  // Loops until every byte is taken, and a partial send advances `done`: a 10-byte span accepted
  // as 6 and then 4 returns after two sends. The deadline is fixed once, so the polls after
  // partial progress share the one timeout rather than each getting a full one.
  void Send(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (!fd_.Valid()) Fail("Unable to write to " + device_ + ": the connection is closed", EBADF);
      const ssize_t n =
          ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) Fail("Unable to write to " + device_, errno);
      // Reached on EAGAIN, when the socket's send buffer is full: the code waits for room unless
      // the deadline has passed.
      const int left = RemainingMs(deadline);
      if (left == 0)
        throw PortError("Only " + std::to_string(done) + " of " + std::to_string(bytes.size()) +
                            " bytes reached " + device_ + " within " +
                            std::to_string(timeout.count()) + " ms",
                        std::make_error_code(std::errc::timed_out));
      pollfd p{fd_.Get(), POLLOUT, 0};
      // A poll that ends by timeout or EINTR simply loops back; the next send attempt or the
      // deadline check decides what happens.
      if (::poll(&p, 1, left) < 0 && errno != EINTR) Fail("Unable to write to " + device_, errno);
    }
  }

  // Returns as soon as any bytes arrive, however few, and returns 0 only when nothing came before
  // the deadline. A recv of 0 means the peer shut the connection down, which is why that case
  // throws kServerClosed instead of returning 0.
  std::size_t Receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      if (!fd_.Valid())
        Fail("Unable to read from " + device_ + ": the connection is closed", EBADF);
      const ssize_t n = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0)
        throw PortError(device_ + ": the server closed the connection",
                        make_error_code(NetworkFailure::kServerClosed));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) Fail("Unable to read from " + device_, errno);
      const int left = RemainingMs(deadline);
      if (left == 0) return 0;
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, left) < 0 && errno != EINTR) Fail("Unable to read from " + device_, errno);
    }
  }

  std::size_t Available() override {
    int queued = 0;
    // A closed connection or a failed ioctl counts as nothing waiting.
    if (!fd_.Valid() || ::ioctl(fd_.Get(), FIONREAD, &queued) != 0) return 0;
    return queued > 0 ? static_cast<std::size_t>(queued) : 0;
  }

  bool WaitSent(std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      // Bytes sent and not yet acknowledged by the peer, or not sent at all.
      int unsent = 0;
      if (!fd_.Valid() || ::ioctl(fd_.Get(), SIOCOUTQ, &unsent) != 0) return true;
      if (unsent <= 0) return true;
      if (RemainingMs(deadline) == 0) return false;
      // Checks the queue every millisecond, since nothing signals when the peer's acknowledgement
      // arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Close() noexcept override { (void)fd_.Reset(); }

 private:
  [[noreturn]] static void Fail(const std::string& what, int error) {
    const std::error_code code = Errno(error);
    throw PortError(what + ": " + code.message(), code);
  }

  UniqueFd fd_;
  std::string device_;
};

// One address tried: the connected socket, or the reason it did not connect.
UniqueFd ConnectOne(const addrinfo& address, SteadyClock::time_point deadline, int& error) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking past the deadline;
  // SOCK_CLOEXEC keeps the socket out of child processes.
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       address.ai_protocol));
  if (!fd.Valid()) {
    error = errno;
    return {};
  }
  const int on = 1;
  (void)::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) {
    error = errno;
    return {};
  }
  for (;;) {
    const int left = RemainingMs(deadline);
    if (left == 0) {
      error = ETIMEDOUT;
      return {};
    }
    pollfd p{fd.Get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    int result = 0;
    socklen_t length = sizeof result;
    // Writability only means the attempt has finished; SO_ERROR tells whether it succeeded, for
    // example ECONNREFUSED when nothing listens on the port.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
    if (result == 0) return fd;
    error = result;
    return {};
  }
}

}  // namespace

void EnsureSocketsReady() {}

std::unique_ptr<TcpConnection> ConnectTcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout,
                                          const std::string& device) {
  const auto deadline = SteadyClock::now() + timeout;
  const std::shared_ptr<addrinfo> addresses = LookUpAddresses(host, port, timeout);
  // ETIMEDOUT is the reason reported when no address gets tried.
  int error = ETIMEDOUT;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    int failed = 0;
    UniqueFd fd = ConnectOne(*address, deadline, failed);
    if (fd.Valid()) return std::make_unique<PosixTcpConnection>(std::move(fd), device);
    // Each failure replaces the previous one: if addresses A and B are both refused, the error
    // thrown is B's.
    error = failed;
    // Once the shared deadline has passed, the remaining addresses are not tried, since each would
    // time out at once.
    if (RemainingMs(deadline) == 0) break;
  }
  throw std::system_error(Errno(error));
}

}  // namespace picupload::link
