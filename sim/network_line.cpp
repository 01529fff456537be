/*
 * Serves the virtual board's serial line to one TCP client at a time, as raw bytes or through a
 * ComPortServer that handles RFC 2217. The caller repeats Serve, which reads at most `room` bytes
 * from the client, then takes a waiting connection, then sends what is due. Outgoing bytes wait in
 * three buffers: fromChip_ filled by FromChip, protocol_ holding telnet answers, and wire_ holding
 * the bytes being sent. Whenever wire_ empties, protocol_ is taken before chip data. While an RFC
 * 2217 client is connected its ComPortServer holds the DTR and RTS levels, and Drop copies them
 * back into dtr_ and rts_.
 */
#include "sim/network_line.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "link/network_port.h"

namespace picboot::board {

namespace {

// What a serial server keeps of the chip's bytes for a client that does not read, and of its
// own answers for one that sends requests without reading them.
constexpr std::size_t kMostFromChip = std::size_t{1} << 16;
// Going past this drops the client, whereas going past kMostFromChip only loses chip bytes.
constexpr std::size_t kMostProtocol = std::size_t{1} << 16;
// Both the size of one receive and the most chip bytes moved into wire_ at a time. In RFC 2217
// mode escaping can double a chunk, up to 8192 bytes when every byte is 0xFF.
constexpr std::size_t kChunk = 4096;

// Sent without its terminating NUL, hence the "sizeof kInUse - 1" below.
constexpr char kInUse[] = "picboot-sim: the board's line is in use by another client\r\n";

// Gives the numeric host and port, putting an IPv6 host in brackets so that the port suffix reads
// clearly, e.g. "[::1]:40123". It gives "?" when getnameinfo fails.
std::string NumericName(const sockaddr_storage& address, bool withPort) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host,
                    service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  const std::string name =
      address.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
  return withPort ? name + ":" + service : name;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
  const std::optional<picupload::link::HostAndPort> where = picupload::link::ParseHostAndPort(text);
  if (!where) return std::nullopt;
  return ListenAddress{where->host, where->port};
}

// The address is resolved for listening, and each result is tried in order; the first one that
// both binds and listens becomes listener_. lastError keeps the errno of the last failed candidate
// for the exception, and EADDRNOTAVAIL stands when none set another.
NetworkLine::NetworkLine(const ListenAddress& where, Kind kind, bool dtr, bool rts)
    : kind_(kind), dtr_(dtr), rts_(rts) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(where.port);
  if (const int failed = ::getaddrinfo(where.host.c_str(), service.c_str(), &hints, &found);
      failed != 0)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot listen on " + where.host + ": " + ::gai_strerror(failed));
  int lastError = EADDRNOTAVAIL;
  for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    picupload::UniqueFd socket(::socket(candidate->ai_family,
                                        candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                        candidate->ai_protocol));
    if (!socket.Valid()) {
      lastError = errno;
      continue;
    }
    const int yes = 1;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(socket.Get(), candidate->ai_addr, candidate->ai_addrlen) != 0 ||
        ::listen(socket.Get(), 4) != 0) {
      lastError = errno;
      continue;
    }
    listener_ = std::move(socket);
    break;
  }
  ::freeaddrinfo(found);
  if (!listener_.Valid())
    throw std::system_error(lastError, std::generic_category(),
                            "cannot listen on " + where.host + ":" + service);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot name the listening socket");
  address_ =
      std::string(kind_ == Kind::kRfc2217 ? "rfc2217://" : "socket://") + NumericName(bound, true);
}

NetworkLine::~NetworkLine() = default;

bool NetworkLine::Asserted(ResetLine line) const {
  if (server_) return server_->Asserted(line);
  return line == ResetLine::kDtr ? dtr_ : line == ResetLine::kRts ? rts_ : false;
}

void NetworkLine::FromChip(std::uint8_t byte) {
  // Bytes are lost while no client is connected or once 65536 bytes wait unsent. Those in wire_
  // are not counted toward that limit.
  if (!client_.Valid() || fromChip_.size() >= kMostFromChip) return;
  fromChip_.push_back(byte);
}

void NetworkLine::Accept(LineService& service) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  picupload::UniqueFd socket(::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                       SOCK_NONBLOCK | SOCK_CLOEXEC));
  // The listener is non-blocking, so this also covers a call with no connection waiting.
  if (!socket.Valid()) return;  // gone again, or nothing waited
  const std::string name = NumericName(peer, true);
  if (client_.Valid()) {
    // Told in plain words, as ser2net tells a second client, rather than left hanging.
    [[maybe_unused]] const ssize_t ignored =
        ::send(socket.Get(), kInUse, sizeof kInUse - 1, MSG_NOSIGNAL);
    service.notes.push_back("client " + name + " refused: the line is in use by " + clientName_);
    return;
  }
  // A frame's answer must leave at once, not wait for the acknowledgement of the one before.
  const int yes = 1;
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  client_ = std::move(socket);
  clientName_ = name;
  // A new client starts with nothing left over from the one before.
  fromChip_.clear();
  protocol_.clear();
  wire_.clear();
  if (kind_ == Kind::kRfc2217) {
    // Each client gets a fresh telnet state, starting from the levels the last client left. Its
    // greeting is queued first, and SendDue sends protocol_ ahead of chip bytes.
    server_ = std::make_unique<ComPortServer>(dtr_, rts_);
    protocol_ = server_->Greeting();
  }
  service.notes.push_back("client " + name + " connected");
}

void NetworkLine::Drop(LineService& service, const std::string& why) {
  if (server_) {
    // The lines stay as the client left them, as on a server that keeps its port open.
    dtr_ = server_->Asserted(ResetLine::kDtr);
    rts_ = server_->Asserted(ResetLine::kRts);
    server_.reset();
  }
  client_.Reset();
  service.notes.push_back("client " + clientName_ + " " + why);
  clientName_.clear();
  fromChip_.clear();
  protocol_.clear();
  wire_.clear();
}

// wire_ is refilled only once it is fully sent. A short send or EAGAIN leaves the rest for a later
// Serve, which keeps the stream in order. For example, with 5000 raw chip bytes queued, the first
// fill takes 4096, and the other 904 go out in the next turn of the loop if the first send took
// everything.
void NetworkLine::SendDue(LineService& service) {
  while (client_.Valid()) {
    if (wire_.empty()) {
      if (!protocol_.empty()) {
        wire_.swap(protocol_);
      } else if (!fromChip_.empty()) {
        std::vector<std::uint8_t> chunk;
        while (!fromChip_.empty() && chunk.size() < kChunk) {
          chunk.push_back(fromChip_.front());
          fromChip_.pop_front();
        }
        if (kind_ == Kind::kRfc2217)
          AppendToClient(chunk, wire_);
        else
          wire_ = std::move(chunk);
      } else {
        return;
      }
    }
    const ssize_t sent = ::send(client_.Get(), wire_.data(), wire_.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      Drop(service, "disconnected (" + std::generic_category().message(errno) + ")");
      return;
    }
    // sent is not negative here, so it is at most wire_.size() and the erase stays in range.
    wire_.erase(wire_.begin(), wire_.begin() + sent);
    if (!wire_.empty()) return;
  }
}

// `room` caps the read, so the client's bytes wait in the socket until the caller can take them.
// With a room of 0 nothing is read, but a waiting client is still accepted and due bytes are still
// sent.
LineService NetworkLine::Serve(std::size_t room) {
  LineService service;
  if (client_.Valid() && room > 0) {
    std::uint8_t bytes[kChunk];
    const ssize_t got = ::recv(client_.Get(), bytes, std::min(room, sizeof bytes), 0);
    // recv returning 0 means the client closed its end in order.
    if (got == 0) {
      Drop(service, "disconnected");
    } else if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        Drop(service, "disconnected (" + std::generic_category().message(errno) + ")");
    } else if (kind_ == Kind::kRaw) {
      service.toChip.assign(bytes, bytes + got);
    } else {
      try {
        ClientRequests requests = server_->FromClient({bytes, static_cast<std::size_t>(got)});
        service.toChip = std::move(requests.toChip);
        service.lineChanges = std::move(requests.lineChanges);
        service.purgeToChip = requests.purgeToChip;
        // Only the chip bytes not yet taken are discarded; a chunk already in wire_ is still sent.
        if (requests.purgeToClient) fromChip_.clear();
        protocol_.insert(protocol_.end(), requests.toClient.begin(), requests.toClient.end());
        // Drop then clears protocol_ together with the other buffers.
        if (protocol_.size() > kMostProtocol)
          Drop(service, "dropped: it sends requests without reading their answers");
      } catch (const picupload::link::telnet::ProtocolError&) {
        // A client that breaks the telnet rules has nothing more to say to the board.
        Drop(service, "dropped: it sent a telnet subnegotiation longer than " +
                          std::to_string(picupload::link::telnet::kMaxSubnegotiation) + " bytes");
      }
    }
  }
  // One accept a look, after the client's own bytes were read: a client that has just closed
  // (a host that opens the line again at once, for its monitor) is seen gone first, and one that
  // waited while another had the line is refused.
  Accept(service);
  // Comes after Accept, so a newly accepted client's greeting leaves in the same call.
  SendDue(service);
  return service;
}

}  // namespace picboot::board
