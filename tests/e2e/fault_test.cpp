// Bad cables and bad moments, over a real pseudo-terminal against the chip simulator, through the
// same code path as the CLI: every fault ends with its exact message, in bounded time, and the
// next upload works.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "image/hex_reader.h"
#include "link/programming_worker.h"
#include "sim/simulator.h"
#include "tests/support/device_upload.h"
#include "tests/support/fixture_words.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_texts.h"

namespace picupload {
namespace {

using support::TempDir;

const std::string kSuccess = support::kSuccessBox;

image::CodeTable Blink() {
  image::CodeTable table;
  table = image::ReadHexFile(std::string(PICUPLOAD_FIXTURES) + "/blink.inhx32.hex", true);
  return table;  // five frames: 0x0000, 0x0008, 0x0010, 0x0100, 0x0108
}

image::CodeTable OneFrame() {
  image::CodeTable table;
  for (int k = 0; k < 8; ++k)
    table.push_back({static_cast<std::uint16_t>(k), 0x01, static_cast<std::uint8_t>(k), k == 0,
                     k == 0 ? 8 : 0});
  return table;
}

// What OneFrame() puts in the chip.
constexpr std::pair<std::uint16_t, std::uint16_t> kOneFrameWords[] = {
    {0, 0x0100}, {1, 0x0101}, {2, 0x0102}, {3, 0x0103},
    {4, 0x0104}, {5, 0x0105}, {6, 0x0106}, {7, 0x0107}};

// One upload as picupload-cli --device runs it.
support::DeviceUpload Upload(const std::string& device, const image::CodeTable& table,
                             int pollLimit = link::kMaxDetectionAttempts) {
  TempDir dir;
  return support::UploadToDevice(device, table, dir / "test.log",
                                 {.detectionAttemptLimit = pollLimit});
}

struct Fault {
  const char* name;
  std::function<void(picboot::SimOptions&)> inject;
  std::function<image::CodeTable()> table;
  std::string box;
  double maxSeconds;
  // Polls before the host gives up: the worker's hundred are counted in virtual time
  // (tests/link); a fault that is no answer shows over the real line within a few.
  int pollLimit = link::kMaxDetectionAttempts;
};
void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.name;
}

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, EndWithTheirMessageAndTheNextRunWorks) {
  const Fault& fault = GetParam();
  TempDir dir;
  picboot::SimOptions options;
  options.link = dir / "chip";
  fault.inject(options);
  picboot::Simulator sim(options);

  const support::DeviceUpload outcome =
      Upload(options.link.string(), fault.table(), fault.pollLimit);
  EXPECT_EQ(outcome.box, fault.box);
  // Success is only ever reported for a chip that holds the image.
  if (outcome.box == kSuccess) {
    ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
    const bool oneFrame = fault.table().size() == 8;
    EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(),
                                      oneFrame ? support::FixtureWords(kOneFrameWords)
                                               : support::FixtureWords(support::kBlinkWords),
                                      true));
  }
  EXPECT_LT(outcome.seconds, fault.maxSeconds);
  // Waiting on the line is sleeping, not spinning.
  EXPECT_LT(outcome.cpu, 0.2 + 0.02 * outcome.seconds);

  sim.ClearFaults();
  ASSERT_TRUE(sim.WaitForSessions(1, std::chrono::seconds(5)));
  EXPECT_EQ(Upload(options.link.string(), Blink()).box, kSuccess);
  ASSERT_TRUE(sim.WaitForSessions(2, std::chrono::seconds(5)));
  // Blink's words cover OneFrame's, and a failed run's are rewritten.
  EXPECT_TRUE(support::HoldsExactly(sim.Memory(), sim.Written(), support::kBlinkWords, true));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    testing::Values(
        Fault{"HangUpMidUpload", [](auto& o) { o.hangUpAfter = 2; }, Blink,
              "Code Frame error at 0x0010 !!", 4.5},
        Fault{"NoiseBeforeTheAnswer",
              [](auto& o) {
                o.noiseBytes = 1;
                o.answerOn = 3;
              },
              Blink, kSuccess, 3},
        // An odd number of bytes before the answer: it no longer starts a read.
        Fault{"NoiseThatShiftsTheAnswer",
              [](auto& o) {
                o.noiseBytes = 3;
                o.answerOn = 3;
              },
              Blink, kSuccess, 3},
        // The chip's program prints before the reset; the answer follows its text.
        Fault{"ApplicationTextBeforeTheReset",
              [](auto& o) {
                o.chatter = "ADC=512\r\n";
                o.answerOn = 4;
              },
              Blink, kSuccess, 3},
        // More text per poll than one poll's reads used to take: the answer behind the backlog
        // is still found before another poll goes out.
        Fault{"LongApplicationTextBeforeTheReset",
              [](auto& o) {
                o.chatter = std::string(200, 'A') + "\r\n";
                o.answerOn = 3;
              },
              Blink, kSuccess, 3},
        // A stray "K" after the answer must not acknowledge a frame the chip then refuses.
        Fault{"StrayKAfterTheAnswerThenARefusedFrame",
              [](auto& o) {
                o.pollReply = "1KK";
                o.nakFrame = 3;
              },
              Blink, "Code Frame error at 0x0010 !!", 3},
        // The answer comes after the host's read: the host polls again and the chip, already
        // waiting for frames, takes that poll as the start of one. Every frame is then out of
        // step, so the upload must fail, never succeed.
        Fault{"LateAnswerTakesTheNextPollAsFrameData",
              [](auto& o) { o.replyDelay = std::chrono::milliseconds(250); }, Blink,
              "Code Frame error at 0x0000 !!", 3},
        // The same late answer from a chip that answers the extra poll as well: the second
        // answer comes after the host saw the first and is dropped, not taken for an
        // acknowledgement.
        Fault{"LateAnswerGivenTwice",
              [](auto& o) {
                o.replyDelay = std::chrono::milliseconds(250);
                o.answerEveryPoll = true;
              },
              Blink, kSuccess, 3},
        // "1" then another byte is no answer, and the polls after it find none: five polls say
        // so as surely as a hundred.
        Fault{"AnswerOneThenAWrongByte", [](auto& o) { o.pollReply = "1N"; }, OneFrame,
              "Boot loader not ready ?!", 3, 5},
        Fault{"AcknowledgementJustInsideTheRetryWindow",
              [](auto& o) { o.ackDelay = std::chrono::milliseconds(2900); }, OneFrame, kSuccess,
              4.5},
        Fault{"AcknowledgementJustOutsideTheRetryWindow",
              [](auto& o) { o.ackDelay = std::chrono::milliseconds(3300); }, OneFrame,
              "Code Frame error at 0x0000 !!", 4.5},
        // A second "K" right behind a frame's answer: its own answer can no longer be told
        // from noise, so the next frame never goes.
        Fault{"AnswerRepeatedAtOnce", [](auto& o) { o.repeatAnswerFrame = 2; }, Blink,
              "Code Frame error at 0x0008 !!", 3},
        // The repeat comes once the next frame is on its way and is taken for its answer; the
        // chip's real "N" for the last frame then arrives after it, in the quiet the host
        // waits for before it calls the upload a success. The simulator sends the repeat as
        // that frame comes in: at a fixed delay, a host slowed by a busy machine would still be
        // reading the frame before it when the repeat came, and fail that one instead.
        Fault{"LateRepeatedAnswerThenARefusedLastFrame",
              [](auto& o) {
                o.repeatAnswerFrame = 4;
                o.repeatAnswerWithNextFrame = true;
                o.nakFrame = 5;
              },
              Blink, "Code Frame error at 0x0108 !!", 3},
        Fault{"RefusedFrame", [](auto& o) { o.nakFrame = 2; }, Blink,
              "Code Frame error at 0x0008 !!", 4.5},
        Fault{"SilenceAfterTwoFrames", [](auto& o) { o.silentFrame = 3; }, Blink,
              "Code Frame error at 0x0010 !!", 4.5}),
    [](const testing::TestParamInfo<Fault>& p) { return p.param.name; });

TEST(PortFaults, TakenByAnotherProgram) {
  picboot::Simulator sim;
  link::SystemClock clock;
  auto other = link::OpenSerialDevice(sim.SlavePath(), false, clock);
  EXPECT_EQ(Upload(sim.SlavePath(), Blink()).box,
            "Unable to open COM PORT #" + sim.SlavePath() + " !!");
  other->Close();
  EXPECT_EQ(Upload(sim.SlavePath(), Blink()).box, kSuccess);
}

TEST(PortFaults, DeviceRemovedBetweenTwoRuns) {
  TempDir dir;
  picboot::SimOptions options;
  options.link = dir / "chip";
  auto sim = std::make_unique<picboot::Simulator>(options);
  EXPECT_EQ(Upload(options.link.string(), Blink()).box, kSuccess);
  sim.reset();  // unplugged
  EXPECT_EQ(Upload(options.link.string(), Blink()).box,
            "Unable to open COM PORT #" + options.link.string() + " !!");
  sim = std::make_unique<picboot::Simulator>(options);  // plugged in again
  EXPECT_EQ(Upload(options.link.string(), Blink()).box, kSuccess);
}

}  // namespace
}  // namespace picupload
