#pragma once
// A host name's addresses, looked up within a time bound: the system's resolver has timeouts of
// its own (several seconds per server, and more servers), which an upload must not wait out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct addrinfo;

namespace picupload::link {

// The addresses of `host` (a name, or a numeric IPv4 or IPv6 address) for a TCP connection to
// `port`, in the resolver's order. Throws std::system_error: NetworkFailure::kUnknownHost when
// the name does not resolve, std::errc::timed_out when the resolver has not answered within
// `timeout` (its lookup is left to end on its own).
// Whether `host` is a name under the .invalid domain, which never resolves.
bool IsInvalidName(std::string host);

std::shared_ptr<addrinfo> LookUpAddresses(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout);

}  // namespace picupload::link
