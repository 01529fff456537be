#include "link/address_lookup.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "link/tcp_connection.h"

namespace picupload::link {

namespace {

struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  std::shared_ptr<addrinfo> result;
};

int Resolve(const std::string& host, const std::string& service, int flags,
            std::shared_ptr<addrinfo>& result) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status == 0)
    result = std::shared_ptr<addrinfo>(found, [](addrinfo* list) { ::freeaddrinfo(list); });
  return status;
}

}  // namespace

bool IsInvalidName(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view kInvalid = "invalid";
  if (host == kInvalid) return true;
  return host.size() > kInvalid.size() &&
         host.compare(host.size() - kInvalid.size() - 1, std::string::npos, ".invalid") == 0;
}

std::shared_ptr<addrinfo> LookUpAddresses(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
  EnsureSocketsReady();
  const std::string service = std::to_string(port);
  std::shared_ptr<addrinfo> result;
  // A numeric address needs no resolver, and never waits.
  if (Resolve(host, service, AI_NUMERICHOST | AI_NUMERICSERV, result) == 0) return result;
  // A name under .invalid never resolves (RFC 6761): it is answered here, not asked of a server.
  if (IsInvalidName(host)) throw std::system_error(make_error_code(NetworkFailure::kUnknownHost));

  // The resolver may take longer than the upload can wait: it runs on a thread of its own,
  // which finishes on its own if it is given up on.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service] {
    std::shared_ptr<addrinfo> found;
    const int status = Resolve(host, service, AI_NUMERICSERV, found);
    const std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->result = std::move(found);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_for(lock, timeout, [&] { return lookup->finished; }))
    throw std::system_error(std::make_error_code(std::errc::timed_out));
  if (lookup->status != 0 || !lookup->result)
    throw std::system_error(make_error_code(NetworkFailure::kUnknownHost));
  return lookup->result;
}

}  // namespace picupload::link
