#include "sim/bootloader_model.h"

#include <gtest/gtest.h>

namespace picboot {
namespace {

std::vector<ModelEvent::Kind> Feed(BootloaderModel& model, std::initializer_list<int> bytes) {
  std::vector<ModelEvent::Kind> events;
  for (int b : bytes)
    if (auto e = model.Feed(static_cast<std::uint8_t>(b))) events.push_back(e->kind);
  return events;
}

TEST(BootloaderModel, IgnoresTheOpeningFrameAndAnswersTheNthPoll) {
  BootloaderModel model({.answerOn = 2});
  EXPECT_EQ(
      Feed(model, {0x1D, 0x02, 0x1C, 0x3B, 0xC1, 0xC1}),
      (std::vector<ModelEvent::Kind>{ModelEvent::kPollUnanswered, ModelEvent::kPollAnswered}));
  EXPECT_EQ(model.Polls(), 2);
}

TEST(BootloaderModel, AnswersEveryPollWhereAFrameWouldBeginOnlyWhenAsked) {
  const std::vector<ModelEvent::Kind> answeredThrice = {
      ModelEvent::kPollAnswered, ModelEvent::kPollAnswered, ModelEvent::kPollAnswered};
  BootloaderModel again({.answerOn = 1, .answerEveryPoll = true});
  EXPECT_EQ(Feed(again, {0xC1, 0xC1, 0xC1}), answeredThrice);
  EXPECT_EQ(again.Polls(), 3);
  // Once a frame has begun, 0xC1 is a frame's byte: two words at 0x00C1, 0x3FFF and 0x3FFF.
  EXPECT_EQ(Feed(again, {0x00, 0xC1, 0x04, 0xFF, 0x3F, 0xFF, 0x3F, 0xBF}),
            std::vector<ModelEvent::Kind>{ModelEvent::kFrameAccepted});
  EXPECT_TRUE(again.Written()[0xC1]);
  // Between frames, where a frame would begin, a poll is answered again: the board stays seen.
  EXPECT_EQ(Feed(again, {0xC1}), std::vector<ModelEvent::Kind>{ModelEvent::kPollAnswered});

  // By default the polls after the answer are the first bytes of a frame.
  BootloaderModel once({.answerOn = 1});
  EXPECT_EQ(Feed(once, {0xC1, 0xC1, 0xC1}),
            std::vector<ModelEvent::Kind>{ModelEvent::kPollAnswered});
  EXPECT_FALSE(once.AtFrameStart()) << "two bytes of a frame are in";
}

TEST(BootloaderModel, WritesGoodFramesAndRejectsABadSum) {
  BootloaderModel model({.answerOn = 1});
  Feed(model, {0xC1});
  // Two words at 0x0010: 0x018A, 0x3FFF.
  EXPECT_EQ(Feed(model, {0x00, 0x10, 0x04, 0x8A, 0x01, 0xFF, 0x3F, 0x23}),
            std::vector<ModelEvent::Kind>{ModelEvent::kFrameAccepted});
  EXPECT_EQ(model.Memory()[0x10], 0x018A);
  EXPECT_EQ(model.Memory()[0x11], 0x3FFF);
  EXPECT_TRUE(model.Written()[0x11]);
  // Same frame, one data byte damaged: nothing written.
  EXPECT_EQ(Feed(model, {0x00, 0x20, 0x04, 0x8B, 0x01, 0xFF, 0x3F, 0x13}),
            std::vector<ModelEvent::Kind>{ModelEvent::kFrameBadSum});
  EXPECT_FALSE(model.Written()[0x20]);
  EXPECT_EQ(model.Memory()[0x20], kErased);
  EXPECT_EQ(model.DumpHex(),
            ":020000040000FA\n:04002000"
            "8A01FF3F"
            "13\n:00000001FF\n");
}

}  // namespace
}  // namespace picboot
