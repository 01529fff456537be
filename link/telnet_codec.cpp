/*
 * Encodes and decodes the telnet stream of a serial port server. Decoder is a byte-at-a-time state
 * machine that splits incoming bytes into line data and events. Negotiator keeps per-option state
 * for both ends and produces the replies to negotiations. The comport helpers build
 * COM-PORT-OPTION requests and read the server's answers. A caller feeds received bytes to
 * Decoder, passes each negotiation event to Negotiator::Receive and sends back what it returns,
 * and hands subnegotiation payloads to ParseReply. Outgoing data goes through AppendEscaped so
 * that a 0xFF byte is not taken for a command.
 */
#include "link/telnet_codec.h"

namespace picupload::link::telnet {

// State carries over between calls, so an IAC at the end of one chunk and its command byte at the
// start of the next are decoded together. After a ProtocolError the decoder is back in kData, and
// the bytes of `input` after the offending one are not consumed.
void Decoder::Feed(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& data,
                   std::vector<Event>& events) {
  for (const std::uint8_t byte : input) {
    switch (state_) {
      case State::kData:
        if (byte == kIac) {
          state_ = State::kCommand;
        } else {
          data.push_back(byte);
        }
        break;
      case State::kCommand:
        if (byte == kIac) {  // an escaped 0xFF data byte
          data.push_back(byte);
          state_ = State::kData;
        } else if (byte >= kWill) {  // WILL, WONT, DO, DONT: the option follows
          verb_ = byte;
          state_ = State::kOption;
        } else if (byte == kSb) {
          state_ = State::kSbOption;
        } else {
          // NOP, GA, BRK, a stray SE, or no command at all: none of it is line data.
          events.push_back({Event::Kind::kCommand, byte, 0, {}});
          state_ = State::kData;
        }
        break;
      case State::kOption:
        events.push_back({Event::Kind::kNegotiation, verb_, byte, {}});
        state_ = State::kData;
        break;
      case State::kSbOption:
        // Starts a fresh event with an empty payload; its verb field holds kSb.
        sub_ = {Event::Kind::kSubnegotiation, kSb, byte, {}};
        state_ = State::kSbData;
        break;
      case State::kSbData:
        if (byte == kIac) {
          state_ = State::kSbIac;
          break;
        }
        // The limit is checked before appending, so a payload of exactly kMaxSubnegotiation bytes
        // is accepted and the 257th byte throws.
        if (sub_.payload.size() == kMaxSubnegotiation) {
          state_ = State::kData;
          throw ProtocolError("the server sent a telnet subnegotiation longer than " +
                              std::to_string(kMaxSubnegotiation) + " bytes");
        }
        sub_.payload.push_back(byte);
        break;
      case State::kSbIac:
        if (byte == kIac) {
          // An escaped 0xFF counts as one payload byte and is held to the same limit.
          if (sub_.payload.size() == kMaxSubnegotiation) {
            state_ = State::kData;
            throw ProtocolError("the server sent a telnet subnegotiation longer than " +
                                std::to_string(kMaxSubnegotiation) + " bytes");
          }
          sub_.payload.push_back(kIac);
          state_ = State::kSbData;
        } else if (byte == kSe) {
          events.push_back(std::move(sub_));
          sub_ = {};
          state_ = State::kData;
        } else {
          // IAC and a command within a subnegotiation: the subnegotiation was cut short, and is
          // dropped; the command counts as one, as a peer that forgot IAC SE meant it.
          sub_ = {};
          // Feeding the byte again in kCommand reuses that state's handling. For example, IAC SB
          // 44 1 IAC WILL 3 drops the subnegotiation, and WILL then waits for its option, so 3
          // becomes a negotiation. The recursion goes only one level deep, because kCommand never
          // reaches this branch.
          state_ = State::kCommand;
          const std::uint8_t again[] = {byte};
          Feed(again, data, events);
        }
        break;
    }
  }
}

// Each 0xFF is written twice: {0x01, 0xFF} becomes 01 FF FF, which the peer's decoder turns back
// into 01 FF.
void AppendEscaped(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  for (const std::uint8_t byte : data) {
    out.push_back(byte);
    if (byte == kIac) out.push_back(kIac);
  }
}

std::vector<std::uint8_t> Negotiation(std::uint8_t verb, std::uint8_t option) {
  return {kIac, verb, option};
}

std::vector<std::uint8_t> Subnegotiation(std::uint8_t option,
                                         std::span<const std::uint8_t> payload) {
  // Only the payload is escaped; the IAC SB and IAC SE framing must stay single bytes.
  std::vector<std::uint8_t> out{kIac, kSb, option};
  AppendEscaped(payload, out);
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

// Options not listed stay unaccepted, so a peer's request to enable one of them is refused.
Negotiator::Negotiator(std::vector<std::uint8_t> weMayDo, std::vector<std::uint8_t> peerMayDo) {
  for (const std::uint8_t option : weMayDo) us_[option].accepted = true;
  for (const std::uint8_t option : peerMayDo) peer_[option].accepted = true;
}

std::vector<std::uint8_t> Negotiator::AskPeer(std::uint8_t option) {
  Side& side = peer_[option];
  // Asking only from kNo keeps a second DO from being sent while the first is pending or already
  // granted.
  if (side.state != State::kNo) return {};
  side.state = State::kWantYes;
  return Negotiation(kDo, option);
}

std::vector<std::uint8_t> Negotiator::Offer(std::uint8_t option) {
  Side& side = us_[option];
  if (side.state != State::kNo) return {};
  side.state = State::kWantYes;
  return Negotiation(kWill, option);
}

std::vector<std::uint8_t> Negotiator::Yes(Side& side, std::uint8_t answerYes, std::uint8_t answerNo,
                                          std::uint8_t option) {
  switch (side.state) {
    case State::kNo:
      // A request for an option we do not accept is refused and the state stays kNo, so a repeated
      // request gets the same refusal.
      if (!side.accepted) return Negotiation(answerNo, option);
      side.state = State::kYes;
      return Negotiation(answerYes, option);
    case State::kWantYes:  // the answer to our request
      side.state = State::kYes;
      return {};
    case State::kWantNo:  // a yes to our no: it stays off, and is not asked again
      side.state = State::kNo;
      return {};
    case State::kYes:
      return {};
  }
  return {};
}

std::vector<std::uint8_t> Negotiator::No(Side& side, std::uint8_t answerNo, std::uint8_t option) {
  switch (side.state) {
    case State::kYes:
      side.state = State::kNo;
      // Turning an enabled option off is acknowledged. Answers to our own requests (kWantYes,
      // kWantNo) are not answered, which keeps two ends from looping.
      return Negotiation(answerNo, option);
    case State::kWantYes:
      side.state = State::kNo;
      // Recorded so callers can tell a refused request from one still pending.
      side.refused = true;
      return {};
    case State::kWantNo:
      side.state = State::kNo;
      return {};
    case State::kNo:
      return {};
  }
  return {};
}

// WILL and WONT concern the peer's side and are answered with DO or DONT; DO and DONT concern ours
// and are answered with WILL or WONT. Any other verb is ignored.
std::vector<std::uint8_t> Negotiator::Receive(std::uint8_t verb, std::uint8_t option) {
  switch (verb) {
    case kWill:
      return Yes(peer_[option], kDo, kDont, option);
    case kWont:
      return No(peer_[option], kDont, option);
    case kDo:
      return Yes(us_[option], kWill, kWont, option);
    case kDont:
      return No(us_[option], kWont, option);
    default:
      return {};
  }
}

bool Negotiator::PeerDoes(std::uint8_t option) const noexcept {
  return peer_[option].state == State::kYes;
}
bool Negotiator::WeDo(std::uint8_t option) const noexcept {
  return us_[option].state == State::kYes;
}
bool Negotiator::PeerRefused(std::uint8_t option) const noexcept {
  return peer_[option].refused;
}
bool Negotiator::WeWereRefused(std::uint8_t option) const noexcept {
  return us_[option].refused;
}

namespace comport {

std::vector<std::uint8_t> Request(std::uint8_t command, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> payload{command};
  payload.insert(payload.end(), value.begin(), value.end());
  return Subnegotiation(kComPortOption, payload);
}

std::vector<std::uint8_t> BaudRateRequest(std::uint32_t baud) {
  // Network byte order, most significant byte first: 115200 (0x0001C200) goes out as 00 01 C2 00.
  const std::uint8_t value[] = {
      static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
      static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
  return Request(kSetBaudRate, value);
}

std::optional<Reply> ParseReply(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  const std::uint8_t code = payload[0];
  // Accepts only codes 100 to 112, the client commands 0 to 12 plus the server offset. For
  // example, 101 becomes command 1, with the remaining bytes as its value.
  if (code < kServerOffset || code > kServerOffset + kPurgeData) return std::nullopt;
  return Reply{static_cast<std::uint8_t>(code - kServerOffset),
               {payload.begin() + 1, payload.end()}};
}

std::optional<std::uint32_t> BaudRateOf(const Reply& reply) {
  if (reply.command != kSetBaudRate || reply.value.size() != 4) return std::nullopt;
  // Reassembles the four bytes most significant first, the inverse of BaudRateRequest.
  return (std::uint32_t{reply.value[0]} << 24) | (std::uint32_t{reply.value[1]} << 16) |
         (std::uint32_t{reply.value[2]} << 8) | std::uint32_t{reply.value[3]};
}

}  // namespace comport

}  // namespace picupload::link::telnet
