// Any bytes from an rfc2217:// server: the decoder never grows past its bounds, gives the same
// data and telnet however the stream is cut, never takes a telnet byte for line data, and the
// negotiator's answers are bounded (one per request, three bytes each).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "link/telnet_codec.h"

namespace {
namespace telnet = picupload::link::telnet;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Decoded {
  std::vector<std::uint8_t> data;
  std::vector<telnet::Event> events;
  bool refused = false;
};

// The stream fed in pieces of `piece` bytes; a refusal ends it.
Decoded Decode(std::span<const std::uint8_t> stream, std::size_t piece) {
  telnet::Decoder decoder;
  Decoded out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    try {
      decoder.Feed(stream.subspan(at, std::min(piece, stream.size() - at)), out.data, out.events);
    } catch (const telnet::ProtocolError&) {
      out.refused = true;
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is cut.
  const std::size_t piece = 1 + bytes[0] % 7;
  const std::span<const std::uint8_t> stream(bytes + 1, size - 1);
  const Decoded whole = Decode(stream, stream.size() + 1);
  const Decoded cut = Decode(stream, piece);
  Check(whole.refused == cut.refused);
  if (!whole.refused) {
    Check(whole.data == cut.data);
    Check(whole.events == cut.events);
  }
  for (const telnet::Event& event : cut.events)
    Check(event.payload.size() <= telnet::kMaxSubnegotiation);
  // Data never holds more bytes than came, and every 0xFF in it came as IAC IAC.
  std::size_t escaped = 0;
  for (std::size_t i = 0; i + 1 < stream.size(); ++i)
    if (stream[i] == telnet::kIac && stream[i + 1] == telnet::kIac) ++escaped, ++i;
  std::size_t ffs = 0;
  for (const std::uint8_t byte : cut.data) ffs += byte == 0xFF;
  Check(ffs <= escaped);
  Check(cut.data.size() <= stream.size());

  // Our escaping of the data reads back as the same data, with no telnet in it.
  std::vector<std::uint8_t> encoded;
  telnet::AppendEscaped(cut.data, encoded);
  const Decoded again = Decode(encoded, piece);
  Check(!again.refused && again.data == cut.data && again.events.empty());

  // Answers: at most one per negotiation received, each a three-byte negotiation.
  telnet::Negotiator negotiator({telnet::kBinary, telnet::kComPortOption},
                                {telnet::kBinary, telnet::kSuppressGoAhead});
  (void)negotiator.Offer(telnet::kComPortOption);
  (void)negotiator.AskPeer(telnet::kBinary);
  for (const telnet::Event& event : cut.events) {
    if (event.kind != telnet::Event::Kind::kNegotiation) continue;
    const std::vector<std::uint8_t> answer = negotiator.Receive(event.verb, event.option);
    Check(answer.empty() || (answer.size() == 3 && answer[0] == telnet::kIac &&
                             answer[1] >= telnet::kWill && answer[2] == event.option));
  }
  return 0;
}
