#pragma once
// The server's half of RFC 2217 for the virtual board: what a serial port server such as
// ser2net answers a client, over a line whose speed is fixed (115200 8N1, the board's crystal
// and its bootloader's) and whose DTR and RTS lines the client sets. No sockets here: bytes in,
// bytes out, so that every answer is tested without a network.
#include <cstdint>
#include <span>
#include <vector>

#include "common/board_values.h"
#include "link/telnet_codec.h"

namespace picboot::board {

using picupload::ResetLine;

// DTR or RTS set by the client, and the level it was given.
struct LineChange {
  ResetLine line = ResetLine::kNone;
  bool asserted = false;
  bool operator==(const LineChange&) const = default;
};

// What the client's bytes asked for.
struct ClientRequests {
  std::vector<std::uint8_t> toChip;    // the line's bytes, IAC IAC undone
  std::vector<std::uint8_t> toClient;  // telnet answers, ready to send
  std::vector<LineChange> lineChanges;
  bool purgeToChip = false;    // PURGE-DATA: what the server still has to send to the chip
  bool purgeToClient = false;  // PURGE-DATA: what it received from the chip and not sent yet
};

inline constexpr std::uint32_t kLineBaud = 115200;

class ComPortServer {
 public:
  // `dtr` and `rts`: the lines' levels before the first client sets them.
  ComPortServer(bool dtr, bool rts);
  // What the server offers as a client connects: binary both ways, no go-ahead, and
  // COM-PORT-OPTION, so that a client may take it either way round.
  std::vector<std::uint8_t> Greeting();
  // The client's bytes, cut anywhere. Throws picupload::link::telnet::ProtocolError for a
  // subnegotiation longer than the codec takes: the client is dropped then.
  ClientRequests FromClient(std::span<const std::uint8_t> bytes);
  bool Asserted(ResetLine line) const noexcept;

 private:
  void Request(std::span<const std::uint8_t> payload, ClientRequests& requests);
  void Answer(std::uint8_t command, std::span<const std::uint8_t> value, ClientRequests& requests);
  void SetLine(ResetLine line, bool asserted, ClientRequests& requests);

  picupload::link::telnet::Decoder decoder_;
  picupload::link::telnet::Negotiator negotiator_;
  bool dtr_;
  bool rts_;
};

// The chip's bytes as they go to the client: every 0xFF doubled.
void AppendToClient(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

}  // namespace picboot::board
