// The telnet layer of rfc2217:// ports: what a server's byte stream holds for the line and what
// is telnet, however the stream is cut, and how we answer option negotiations.
#include "link/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace picupload::link::telnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  Bytes data;
  std::vector<Event> events;
};

Decoded DecodeInPieces(const Bytes& stream, std::size_t piece) {
  Decoder decoder;
  Decoded out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    decoder.Feed({stream.data() + at, n}, out.data, out.events);
  }
  return out;
}

Event Negotiate(std::uint8_t verb, std::uint8_t option) {
  return {Event::Kind::kNegotiation, verb, option, {}};
}
Event Sub(std::uint8_t option, Bytes payload) {
  return {Event::Kind::kSubnegotiation, kSb, option, std::move(payload)};
}
Event Command(std::uint8_t byte) {
  return {Event::Kind::kCommand, byte, 0, {}};
}

TEST(TelnetDecoder, SeparatesLineDataFromTelnetHoweverTheStreamIsCut) {
  struct Case {
    const char* fault;
    Bytes stream;
    Bytes data;
    std::vector<Event> events;
  } cases[] = {
      {"plain bytes altered", {0x31, 0x4B, 0x00, 0x0D, 0x0A}, {0x31, 0x4B, 0x00, 0x0D, 0x0A}, {}},
      {"an escaped 0xFF lost or doubled (every erased word is 0xFF bytes)",
       {0xFF, 0xFF, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0x3F, 0xFF, 0xFF},
       {}},
      {"a negotiation taken for data",
       {0x4B, kIac, kWill, kBinary, 0x4B},
       {0x4B, 0x4B},
       {Negotiate(kWill, kBinary)}},
      {"an answer's bytes (server code 101, 115200) taken for the chip's",
       {kIac, kSb, kComPortOption, 101, 0x00, 0x01, 0xC2, 0x00, kIac, kSe, 0x4B},
       {0x4B},
       {Sub(kComPortOption, {101, 0x00, 0x01, 0xC2, 0x00})}},
      {"IAC IAC within a subnegotiation not undone",
       {kIac, kSb, kComPortOption, 101, kIac, kIac, kIac, kSe},
       {},
       {Sub(kComPortOption, {101, 0xFF})}},
      {"NOP, go-ahead or a stray SE taken for data",
       {kIac, 241, 0x4B, kIac, 249, kIac, kSe},
       {0x4B},
       {Command(241), Command(249), Command(kSe)}},
      {"a subnegotiation cut short by a command swallowing what follows",
       {kIac, kSb, kComPortOption, 107, 0x10, kIac, kWill, kBinary, 0x4B},
       {0x4B},
       {Negotiate(kWill, kBinary)}},
      {"a notification (NOTIFY-MODEMSTATE) between an answer's bytes kept as data",
       {0x31, kIac, kSb, kComPortOption, 107, 0x30, kIac, kSe, 0x4B},
       {0x31, 0x4B},
       {Sub(kComPortOption, {107, 0x30})}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.fault) + ", in pieces of " + std::to_string(piece));
      const Decoded got = DecodeInPieces(c.stream, piece);
      EXPECT_EQ(got.data, c.data);
      EXPECT_EQ(got.events, c.events);
    }
  }
}

TEST(TelnetDecoder, RefusesASubnegotiationThatNeverEnds) {
  // A hostile or broken peer must not make the decoder grow without bound.
  Decoder decoder;
  Bytes data;
  std::vector<Event> events;
  const Bytes start{kIac, kSb, kComPortOption};
  decoder.Feed(start, data, events);
  const Bytes fill(kMaxSubnegotiation, 0x41);
  decoder.Feed(fill, data, events);  // as long as allowed: still fine
  EXPECT_TRUE(decoder.InCommand());
  const Bytes more{0x41};
  EXPECT_THROW(decoder.Feed(more, data, events), ProtocolError);
  // The escaped 0xFF counts too.
  Decoder escaped;
  escaped.Feed(start, data, events);
  escaped.Feed(fill, data, events);
  const Bytes doubled{kIac, kIac};
  EXPECT_THROW(escaped.Feed(doubled, data, events), ProtocolError);
  EXPECT_TRUE(data.empty());
  EXPECT_TRUE(events.empty());
}

TEST(TelnetEncoder, EscapesEvery0xFFAndFramesSubnegotiations) {
  Bytes out;
  AppendEscaped(Bytes{0x00, 0xFF, 0x3F, 0xFF, 0xFF}, out);
  EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(comport::BaudRateRequest(115200),
            (Bytes{kIac, kSb, kComPortOption, 1, 0x00, 0x01, 0xC2, 0x00, kIac, kSe}));
  // A value byte of 0xFF (a baud rate of 255) is escaped inside the subnegotiation too.
  EXPECT_EQ(comport::BaudRateRequest(255),
            (Bytes{kIac, kSb, kComPortOption, 1, 0, 0, 0, kIac, kIac, kIac, kSe}));
  // What we encode, the decoder reads back.
  const Decoded back = DecodeInPieces(comport::BaudRateRequest(0xFFFFFFFF), 1);
  ASSERT_EQ(back.events.size(), 1u);
  EXPECT_EQ(back.events[0].payload, (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ComPortReplies, AreReadOnlyFromTheServersCodes) {
  EXPECT_EQ(comport::ParseReply(Bytes{101, 0, 1, 0xC2, 0}),
            (comport::Reply{comport::kSetBaudRate, {0, 1, 0xC2, 0}}));
  EXPECT_EQ(comport::BaudRateOf({comport::kSetBaudRate, {0, 1, 0xC2, 0}}), 115200u);
  EXPECT_EQ(comport::BaudRateOf({comport::kSetBaudRate, {0, 1, 0xC2}}), std::nullopt);
  EXPECT_EQ(comport::BaudRateOf({comport::kSetDataSize, {0, 1, 0xC2, 0}}), std::nullopt);
  // A client's command echoed back, a code past PURGE-DATA's answer, nothing at all: no answer.
  EXPECT_EQ(comport::ParseReply(Bytes{1, 0, 1, 0xC2, 0}), std::nullopt);
  EXPECT_EQ(comport::ParseReply(Bytes{113}), std::nullopt);
  EXPECT_EQ(comport::ParseReply(Bytes{}), std::nullopt);
}

TEST(TelnetNegotiator, AnswersEachRequestOnceAndNeverAnAnswer) {
  Negotiator n({kBinary, kComPortOption}, {kBinary, kComPortOption});
  // Our own requests go out once.
  EXPECT_EQ(n.Offer(kBinary), Negotiation(kWill, kBinary));
  EXPECT_EQ(n.Offer(kBinary), Bytes{});
  EXPECT_EQ(n.AskPeer(kBinary), Negotiation(kDo, kBinary));
  // Their answers are not answered again (that would loop between two such ends).
  EXPECT_EQ(n.Receive(kDo, kBinary), Bytes{});
  EXPECT_EQ(n.Receive(kWill, kBinary), Bytes{});
  EXPECT_TRUE(n.WeDo(kBinary));
  EXPECT_TRUE(n.PeerDoes(kBinary));
  // A repeated WILL for an option that is on gets nothing.
  EXPECT_EQ(n.Receive(kWill, kBinary), Bytes{});
  // The server offers COM-PORT-OPTION itself (pyserial's does): we agree.
  EXPECT_EQ(n.Receive(kWill, kComPortOption), Negotiation(kDo, kComPortOption));
  EXPECT_TRUE(n.PeerDoes(kComPortOption));
  // Options we do not use are refused, once per request.
  EXPECT_EQ(n.Receive(kWill, 1), Negotiation(kDont, 1));  // ECHO
  EXPECT_EQ(n.Receive(kDo, 34), Negotiation(kWont, 34));  // LINEMODE
  EXPECT_EQ(n.Receive(kWont, 1), Bytes{});
  // Switched off by the peer: acknowledged once.
  EXPECT_EQ(n.Receive(kWont, kBinary), Negotiation(kDont, kBinary));
  EXPECT_EQ(n.Receive(kWont, kBinary), Bytes{});
  EXPECT_FALSE(n.PeerDoes(kBinary));
  EXPECT_FALSE(n.PeerRefused(kBinary));  // it agreed first

  // A refusal of our request is told apart from an option that was never asked for.
  Negotiator refused({kComPortOption}, {});
  refused.Offer(kComPortOption);
  EXPECT_EQ(refused.Receive(kDont, kComPortOption), Bytes{});
  EXPECT_TRUE(refused.WeWereRefused(kComPortOption));
  EXPECT_FALSE(refused.WeDo(kComPortOption));
}

}  // namespace
}  // namespace picupload::link::telnet
