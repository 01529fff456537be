#include "sim/com_port_server.h"

#include <string_view>

namespace picboot::board {

namespace telnet = picupload::link::telnet;
namespace comport = telnet::comport;

namespace {

constexpr std::string_view kSignature = "picboot-sim virtual board (PIC16F876A, gpsim)";

// SET-CONTROL values beyond those the codec names for the client's side.
constexpr std::uint8_t kControlBreakQuery = 4;
constexpr std::uint8_t kControlBreakOn = 5;
constexpr std::uint8_t kControlBreakOff = 6;
constexpr std::uint8_t kControlDtrQuery = 7;
constexpr std::uint8_t kControlRtsQuery = 10;
constexpr std::uint8_t kControlInboundQuery = 13;
constexpr std::uint8_t kControlInboundNone = 14;
constexpr std::uint8_t kControlLastValue = 19;
constexpr std::uint8_t kPurgeToChip = 2;
constexpr std::uint8_t kPurgeBoth = 3;

}  // namespace

ComPortServer::ComPortServer(bool dtr, bool rts)
    : negotiator_({telnet::kBinary, telnet::kSuppressGoAhead, telnet::kComPortOption},
                  {telnet::kBinary, telnet::kSuppressGoAhead, telnet::kComPortOption}),
      dtr_(dtr),
      rts_(rts) {}

std::vector<std::uint8_t> ComPortServer::Greeting() {
  std::vector<std::uint8_t> out;
  for (const auto& bytes :
       {negotiator_.Offer(telnet::kBinary), negotiator_.AskPeer(telnet::kBinary),
        negotiator_.Offer(telnet::kSuppressGoAhead), negotiator_.AskPeer(telnet::kSuppressGoAhead),
        negotiator_.AskPeer(telnet::kComPortOption)})
    out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

bool ComPortServer::Asserted(ResetLine line) const noexcept {
  return line == ResetLine::kDtr ? dtr_ : line == ResetLine::kRts ? rts_ : false;
}

ClientRequests ComPortServer::FromClient(std::span<const std::uint8_t> bytes) {
  ClientRequests requests;
  std::vector<telnet::Event> events;
  decoder_.Feed(bytes, requests.toChip, events);
  for (const telnet::Event& event : events) {
    if (event.kind == telnet::Event::Kind::kNegotiation) {
      const auto answer = negotiator_.Receive(event.verb, event.option);
      requests.toClient.insert(requests.toClient.end(), answer.begin(), answer.end());
    } else if (event.kind == telnet::Event::Kind::kSubnegotiation &&
               event.option == telnet::kComPortOption) {
      Request(event.payload, requests);
    }
    // Other subnegotiations and commands (NOP, BRK, ...) have nothing to do with the line.
  }
  return requests;
}

void ComPortServer::Answer(std::uint8_t command, std::span<const std::uint8_t> value,
                           ClientRequests& requests) {
  std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(command + comport::kServerOffset)};
  payload.insert(payload.end(), value.begin(), value.end());
  const auto bytes = telnet::Subnegotiation(telnet::kComPortOption, payload);
  requests.toClient.insert(requests.toClient.end(), bytes.begin(), bytes.end());
}

void ComPortServer::SetLine(ResetLine line, bool asserted, ClientRequests& requests) {
  bool& level = line == ResetLine::kDtr ? dtr_ : rts_;
  if (level != asserted) requests.lineChanges.push_back({line, asserted});
  level = asserted;
}

void ComPortServer::Request(std::span<const std::uint8_t> payload, ClientRequests& requests) {
  if (payload.empty()) return;
  const std::uint8_t command = payload[0];
  const std::span<const std::uint8_t> value = payload.subspan(1);
  // A real server sets what it is asked and answers with what the port then has; this line's
  // speed and frame are fixed, so every setting is answered with them, and a client that asked
  // for another sees it refused.
  switch (command) {
    case comport::kSignature: {
      // An empty signature asks for ours; a client's own is taken without an answer.
      if (!value.empty()) return;
      const std::vector<std::uint8_t> text(kSignature.begin(), kSignature.end());
      Answer(command, text, requests);
      return;
    }
    case comport::kSetBaudRate: {
      const std::uint8_t baud[] = {
          static_cast<std::uint8_t>(kLineBaud >> 24), static_cast<std::uint8_t>(kLineBaud >> 16),
          static_cast<std::uint8_t>(kLineBaud >> 8), static_cast<std::uint8_t>(kLineBaud)};
      Answer(command, baud, requests);
      return;
    }
    case comport::kSetDataSize: {
      const std::uint8_t eight[] = {8};
      Answer(command, eight, requests);
      return;
    }
    case comport::kSetParity: {
      const std::uint8_t none[] = {comport::kParityNone};
      Answer(command, none, requests);
      return;
    }
    case comport::kSetStopSize: {
      const std::uint8_t one[] = {comport::kStopBitsOne};
      Answer(command, one, requests);
      return;
    }
    case comport::kSetControl: {
      if (value.empty() || value[0] > kControlLastValue) return;
      std::uint8_t now = value[0];
      switch (now) {
        case comport::kControlDtrOn:
        case comport::kControlDtrOff:
          SetLine(ResetLine::kDtr, now == comport::kControlDtrOn, requests);
          break;
        case comport::kControlRtsOn:
        case comport::kControlRtsOff:
          SetLine(ResetLine::kRts, now == comport::kControlRtsOn, requests);
          break;
        case kControlDtrQuery:
          now = dtr_ ? comport::kControlDtrOn : comport::kControlDtrOff;
          break;
        case kControlRtsQuery:
          now = rts_ ? comport::kControlRtsOn : comport::kControlRtsOff;
          break;
        case kControlBreakQuery:
        case kControlBreakOn:
        case kControlBreakOff:
          now = kControlBreakOff;  // the board's line has no break
          break;
        default:
          // Flow control: the board's line has none, either way.
          now = value[0] >= kControlInboundQuery ? kControlInboundNone
                                                 : comport::kControlNoFlowControl;
          break;
      }
      const std::uint8_t answer[] = {now};
      Answer(command, answer, requests);
      return;
    }
    case comport::kSetLineStateMask:
    case comport::kSetModemStateMask: {
      // Nothing is ever notified: the mask in use is empty.
      const std::uint8_t empty[] = {0};
      Answer(command, empty, requests);
      return;
    }
    case comport::kPurgeData: {
      if (value.empty() || value[0] < comport::kPurgeReceived || value[0] > kPurgeBoth) return;
      requests.purgeToClient = requests.purgeToClient || value[0] != kPurgeToChip;
      requests.purgeToChip = requests.purgeToChip || value[0] != comport::kPurgeReceived;
      Answer(command, value.first(1), requests);
      return;
    }
    default:
      // NOTIFY-* come from servers, FLOWCONTROL-SUSPEND and -RESUME have no answer, and codes
      // beyond are no requests: set aside.
      return;
  }
}

void AppendToClient(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  telnet::AppendEscaped(bytes, out);
}

}  // namespace picboot::board
