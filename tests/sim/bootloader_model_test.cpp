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
  BootloaderModel model(2);
  EXPECT_EQ(
      Feed(model, {0x1D, 0x02, 0x1C, 0x3B, 0xC1, 0xC1}),
      (std::vector<ModelEvent::Kind>{ModelEvent::kPollUnanswered, ModelEvent::kPollAnswered}));
  EXPECT_EQ(model.Polls(), 2);
}

TEST(BootloaderModel, WritesGoodFramesAndRejectsABadSum) {
  BootloaderModel model(1);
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
