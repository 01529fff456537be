/*
 * Tests how facts from a failed bootloader detection become advice. LooksLikeEcho decides whether
 * the bytes that came back are the sent bytes returned. DiagnoseDetection turns a DetectionFacts
 * record plus the other present ports into a detail (what the line did) and a hint (what that
 * usually means). Both are checked by substring, so the wording around the phrases may change.
 */
#include "link/detection_doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace picupload::link {
namespace {

using testing::HasSubstr;
using testing::Not;

// Turns text into the raw bytes a chip would send, for firstBytesReceived.
std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(DetectionDoctor, AnEchoIsTheFirstBytesSentInOrder) {
  // Six bytes are sent here; an echo is a non-empty reply that matches the start of these in
  // order, so getting back the first five counts as one.
  const std::vector<std::uint8_t> sent = {0x1D, 0x02, 0x1C, 0x3B, 0xC1, 0xC1};
  EXPECT_TRUE(LooksLikeEcho(sent, std::vector<std::uint8_t>{0x1D, 0x02, 0x1C, 0x3B, 0xC1}));
  EXPECT_FALSE(LooksLikeEcho(sent, {}));  // silence is no echo
  // A chip's text, or a byte lost on the way back, is no echo either.
  EXPECT_FALSE(LooksLikeEcho(sent, std::vector<std::uint8_t>{0x1D, 0x1C}));
  // Seven bytes cannot be an echo of six sent, and they do not start with 0x1D.
  EXPECT_FALSE(LooksLikeEcho(sent, std::vector<std::uint8_t>(7, 0xC1)));
}

// Each case's detail must hold every detailHas phrase, and its hint every hintHas phrase and none
// of the hintLacks phrases.
struct Case {
  const char* name;
  DetectionFacts facts;
  std::vector<std::string> detailHas;
  std::vector<std::string> hintHas;
  std::vector<std::string> hintLacks;
};

TEST(DetectionDoctor, SaysWhatTheLineDidAndWhatThatUsuallyMeans) {
  PortInfo other;
  other.device = "/dev/ttyUSB1";
  other.transport = PortTransport::kUsb;
  // One other USB port is present, so hints that point elsewhere are expected to name
  // /dev/ttyUSB1.
  const std::vector<PortInfo> others = {other};
  const Case cases[] = {
      {"Silent",
       {.device = "/dev/ttyUSB0", .polls = 100},
       {"no byte at all came back on /dev/ttyUSB0 during the 100 polls"},
       {"wiring", "powered", "reset or switch on", "--reset dtr", "/dev/ttyUSB1"},
       {}},
      // The chip's program greets with text: shown as text, control characters made visible.
      {"ApplicationText",
       {.device = "/dev/ttyUSB0",
        .polls = 100,
        .bytesReceived = 200,
        .firstBytesReceived = Bytes("Hello\r\n")},
       {"200 bytes came back", "never the bootloader's answer", "\"Hello\\x0D\\x0A\""},
       {"program is probably running", "115200", "/dev/ttyUSB1"},
       {}},
      {"ResetLineWasPulsed",
       {.device = "/dev/ttyUSB0", .polls = 3, .reset = ResetLine::kRts},
       {"during the 3 polls"},
       {"RTS line was pulsed", "the other line (--reset dtr)", "or --reset-invert"},
       {"leave out"}},
      // Advice on the polarity is the opposite of what the attempts used.
      {"InvertedResetLineWasPulsed",
       {.device = "/dev/ttyUSB0", .polls = 3, .reset = ResetLine::kDtr, .resetInverted = true},
       {"during the 3 polls"},
       {"DTR line was pulsed", "the other line (--reset rts)", "leave out --reset-invert"},
       {"or --reset-invert"}},
      {"Echo",
       {.device = "/dev/ttyUSB0", .polls = 100, .bytesReceived = 104, .echo = true},
       {"echoes what is sent"},
       {"loop-back", "TX"},
       {"program is probably running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DetectionDiagnosis diagnosis = DiagnoseDetection(c.facts, others);
    for (const std::string& part : c.detailHas) EXPECT_THAT(diagnosis.detail, HasSubstr(part));
    for (const std::string& part : c.hintHas) EXPECT_THAT(diagnosis.hint, HasSubstr(part));
    for (const std::string& part : c.hintLacks) EXPECT_THAT(diagnosis.hint, Not(HasSubstr(part)));
  }
  // No other port: none is named.
  const DetectionDiagnosis alone = DiagnoseDetection({.device = "/dev/ttyUSB0", .polls = 1}, {});
  // With no other ports the hint names none, and one poll gives the singular wording at the very
  // end of the detail.
  EXPECT_THAT(alone.hint, Not(HasSubstr("Other serial ports")));
  EXPECT_THAT(alone.detail, testing::EndsWith("during the 1 poll"));
}

}  // namespace
}  // namespace picupload::link
