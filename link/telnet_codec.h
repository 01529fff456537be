#pragma once
// The telnet layer of an RFC 2217 serial port server: the bytes of the serial line travel in a
// telnet stream, 0xFF doubled, with option negotiations and COM-PORT-OPTION subnegotiations in
// between. The peer is a network server, so everything it sends is untrusted: the decoder keeps
// bounded state and refuses what could grow without end.
//
// Our own small codec rather than Debian's libtelnet: the Windows programs need the same code,
// and there is no mingw-w64 build of libtelnet; RFC 2217 needs only a small part of telnet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace picupload::link::telnet {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPortOption = 44;

// A subnegotiation longer than this is no COM-PORT-OPTION message (the longest, a signature,
// is text of a few dozen bytes): the peer is not what it claims, or is hostile.
inline constexpr std::size_t kMaxSubnegotiation = 256;

// The peer broke the telnet rules beyond what can be set aside.
class ProtocolError : public Error {
 public:
  using Error::Error;
};

// What the decoder found between the data bytes.
struct Event {
  enum class Kind {
    kNegotiation,     // IAC WILL/WONT/DO/DONT option
    kSubnegotiation,  // IAC SB option payload... IAC SE
    kCommand,         // IAC and any other command byte (NOP, GA, BRK, ...): set aside
  };
  Kind kind = Kind::kCommand;
  std::uint8_t verb = 0;              // WILL, WONT, DO, DONT; the command byte for kCommand
  std::uint8_t option = 0;            // for negotiations and subnegotiations
  std::vector<std::uint8_t> payload;  // a subnegotiation's bytes, IAC IAC undone
  bool operator==(const Event&) const = default;
};

class Decoder {
 public:
  // Appends the data bytes of `input` to `data` and what else it holds to `events`, in order of
  // arrival within each. Input may be cut anywhere: state carries over to the next call. Throws
  // ProtocolError for a subnegotiation longer than kMaxSubnegotiation.
  void Feed(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& data,
            std::vector<Event>& events);
  // Within a telnet command or subnegotiation that has not ended yet.
  bool InCommand() const noexcept { return state_ != State::kData; }

 private:
  enum class State { kData, kCommand, kOption, kSbOption, kSbData, kSbIac };
  State state_ = State::kData;
  std::uint8_t verb_ = 0;
  Event sub_;
};

// Data bytes as they go on the wire: every 0xFF doubled.
void AppendEscaped(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
// IAC verb option.
std::vector<std::uint8_t> Negotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB option payload IAC SE, with the payload escaped.
std::vector<std::uint8_t> Subnegotiation(std::uint8_t option,
                                         std::span<const std::uint8_t> payload);

// Which options are on, on each side, after RFC 1143's rules: every request is answered once
// and an answer is never answered, so two ends that both follow them never loop however the
// peer orders its requests.
class Negotiator {
 public:
  // The options we agree to enable, on our side (the peer's DO) and on the peer's (its WILL).
  Negotiator(std::vector<std::uint8_t> weMayDo, std::vector<std::uint8_t> peerMayDo);
  // Asks the peer to enable `option` on its side (DO) or lets it know we will (WILL); the bytes
  // to send, empty when it is on or asked for already.
  std::vector<std::uint8_t> AskPeer(std::uint8_t option);
  std::vector<std::uint8_t> Offer(std::uint8_t option);
  // The answer to a negotiation received (possibly none).
  std::vector<std::uint8_t> Receive(std::uint8_t verb, std::uint8_t option);

  bool PeerDoes(std::uint8_t option) const noexcept;
  bool WeDo(std::uint8_t option) const noexcept;
  // A request of ours was refused (WONT to our DO, DONT to our WILL).
  bool PeerRefused(std::uint8_t option) const noexcept;
  bool WeWereRefused(std::uint8_t option) const noexcept;

 private:
  enum class State : std::uint8_t { kNo, kYes, kWantYes, kWantNo };
  struct Side {
    State state = State::kNo;
    bool refused = false;
    bool accepted = false;
  };
  // One side's rules; `yes`/`no` are the verbs the answer uses (DO/DONT for the peer's side).
  static std::vector<std::uint8_t> Yes(Side& side, std::uint8_t answerYes, std::uint8_t answerNo,
                                       std::uint8_t option);
  static std::vector<std::uint8_t> No(Side& side, std::uint8_t answerNo, std::uint8_t option);
  Side us_[256];
  Side peer_[256];
};

// RFC 2217 COM-PORT-OPTION commands, client to server; the server answers with the same
// command plus 100.
namespace comport {
inline constexpr std::uint8_t kSignature = 0;
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kNotifyLineState = 6;
inline constexpr std::uint8_t kNotifyModemState = 7;
inline constexpr std::uint8_t kSetLineStateMask = 10;
inline constexpr std::uint8_t kSetModemStateMask = 11;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerOffset = 100;

inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kStopBitsOne = 1;
inline constexpr std::uint8_t kControlNoFlowControl = 1;
inline constexpr std::uint8_t kControlDtrOn = 8;
inline constexpr std::uint8_t kControlDtrOff = 9;
inline constexpr std::uint8_t kControlRtsOn = 11;
inline constexpr std::uint8_t kControlRtsOff = 12;
inline constexpr std::uint8_t kPurgeReceived = 1;  // what the server's port received

// A request: IAC SB COM-PORT-OPTION command value... IAC SE.
std::vector<std::uint8_t> Request(std::uint8_t command, std::span<const std::uint8_t> value);
std::vector<std::uint8_t> BaudRateRequest(std::uint32_t baud);

// A server's answer, from a COM-PORT-OPTION subnegotiation's payload: the client command it
// answers and its value. nullopt for a payload that is no server answer (empty, or a command
// code outside the server's range).
struct Reply {
  std::uint8_t command = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const Reply&) const = default;
};
std::optional<Reply> ParseReply(std::span<const std::uint8_t> payload);
// A SET-BAUDRATE answer's rate (four bytes, network order); nullopt when it has not four.
std::optional<std::uint32_t> BaudRateOf(const Reply& reply);
}  // namespace comport

}  // namespace picupload::link::telnet
