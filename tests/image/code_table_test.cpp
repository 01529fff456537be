#include "image/code_table.h"

#include <gtest/gtest.h>

#include "image/hex_text.h"

namespace picupload::image {
namespace {

TEST(CodeChecksum, AddsTheTwoBytesApartOverEveryEntry) {
  EXPECT_EQ(CodeChecksum({}), 0u);
  // 0x3F + 0xFF, not the word value 0x3FFF.
  EXPECT_EQ(CodeChecksum({{0x0000, 0x3F, 0xFF, true, 1}}), 0x13Eu);
  // Two records covering the same address count it twice; non-key entries count too.
  const CodeTable twice = {
      {0x0010, 0x01, 0x8A, true, 2}, {0x0011, 0x00, 0x02, false, 0}, {0x0010, 0x01, 0x8A, true, 1}};
  EXPECT_EQ(CodeChecksum(twice), 0x8Bu + 0x02u + 0x8Bu);
}

TEST(CodeChecksum, DoesNotWrapAtSixteenBits) {
  CodeTable full(8192, ProgramWord{0, 0x3F, 0xFF, false, 0});
  EXPECT_EQ(CodeChecksum(full), 8192u * 0x13Eu);
}

TEST(HexText, PadsToTheMinimumWidthAndGrowsWhenNeeded) {
  EXPECT_EQ(Hex2(0x0A), "0A");
  EXPECT_EQ(Hex4(0x1FA0), "1FA0");
  EXPECT_EQ(Hex4(0), "0000");
  EXPECT_EQ(Hex4(0x27C000), "27C000");
}

}  // namespace
}  // namespace picupload::image
