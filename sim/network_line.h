#pragma once
// The virtual board's serial line served over TCP, as ser2net serves a real board's: RFC 2217
// (telnet, with the line's settings and its DTR and RTS lines) or the raw bytes. One client at
// a time; one that comes while another has the line is told so and closed. Everything the
// client sends is untrusted: what is kept of it is bounded.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "sim/com_port_server.h"

namespace picboot::board {

struct ListenAddress {
  std::string host;        // a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = 0;  // 0: one the system chooses
  bool operator==(const ListenAddress&) const = default;
};

// HOST:PORT, HOST an IPv6 address in brackets, PORT 0 to 65535; nullopt for anything else.
std::optional<ListenAddress> ParseListenAddress(const std::string& text);

// What one look at the network brought.
struct LineService {
  std::vector<std::uint8_t> toChip;
  std::vector<LineChange> lineChanges;
  bool purgeToChip = false;
  std::vector<std::string> notes;  // clients that came, went or were refused, for the terminal
};

class NetworkLine {
 public:
  enum class Kind { kRfc2217, kRaw };
  // Binds to `where` only, and listens; `dtr` and `rts`: the lines' levels until a client sets
  // them. Throws std::system_error when the address cannot be bound.
  NetworkLine(const ListenAddress& where, Kind kind, bool dtr, bool rts);
  ~NetworkLine();
  NetworkLine(const NetworkLine&) = delete;
  NetworkLine& operator=(const NetworkLine&) = delete;

  // What a host opens: "rfc2217://127.0.0.1:40123", "socket://[::1]:40123", the port bound.
  const std::string& Address() const noexcept { return address_; }

  // One look without waiting: takes a client that waits, at most `room` bytes of what it sent,
  // and sends it what is due.
  LineService Serve(std::size_t room);
  // A byte of the chip's for the client: lost when none is connected, or when the client has
  // left more than a serial server's buffer holds unread.
  void FromChip(std::uint8_t byte);
  // The levels the lines have now, as the last client left them.
  bool Asserted(ResetLine line) const;

 private:
  void Accept(LineService& service);
  void Drop(LineService& service, const std::string& why);
  void SendDue(LineService& service);

  Kind kind_;
  picupload::UniqueFd listener_;
  std::string address_;
  picupload::UniqueFd client_;
  std::string clientName_;
  std::unique_ptr<ComPortServer> server_;
  bool dtr_;
  bool rts_;
  std::deque<std::uint8_t> fromChip_;   // the chip's bytes not sent yet
  std::vector<std::uint8_t> protocol_;  // telnet answers not sent yet
  std::vector<std::uint8_t> wire_;      // bytes taken for sending, partly sent
};

}  // namespace picboot::board
