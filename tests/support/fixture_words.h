#pragma once
// The program words of the fixtures (tests/fixtures/*.asm), encoded by hand from their
// instructions, so that tests compare what a chip holds with values that do not come from the
// code under test.
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

namespace picupload::support {

// (word address, word) pairs, in the order of the source.
using FixtureWords = std::span<const std::pair<std::uint16_t, std::uint16_t>>;

// (word address, word) for every program word blink.asm places below 0x2000.
inline constexpr std::pair<std::uint16_t, std::uint16_t> kBlinkWords[] = {
    {0x0000, 0x2805},  // goto start
    {0x0001, 0x0000},  // nop
    {0x0002, 0x0000},  // nop
    {0x0003, 0x0000},  // nop
    {0x0004, 0x0009},  // retfie
    {0x0005, 0x1683},  // bsf STATUS, RP0
    {0x0006, 0x0186},  // clrf TRISB
    {0x0007, 0x1283},  // bcf STATUS, RP0
    {0x0008, 0x0186},  // clrf PORTB
    {0x0009, 0x3001},  // movlw 0x01
    {0x000A, 0x0686},  // xorwf PORTB, F
    {0x000B, 0x200D},  // call delay
    {0x000C, 0x2809},  // goto loop
    {0x000D, 0x30FF},  // movlw 0xFF
    {0x000E, 0x00A0},  // movwf count1
    {0x000F, 0x30FF},  // movlw 0xFF
    {0x0010, 0x00A1},  // movwf count2
    {0x0011, 0x0BA1},  // decfsz count2, F
    {0x0012, 0x2811},  // goto d2
    {0x0013, 0x0BA0},  // decfsz count1, F
    {0x0014, 0x280F},  // goto d1
    {0x0015, 0x0008},  // return
    {0x0100, 0x0782},  // addwf PCL, F
    {0x0101, 0x3450},  // retlw 'P'
    {0x0102, 0x3449},  // retlw 'I'
    {0x0103, 0x3443},  // retlw 'C'
    {0x0104, 0x3431},  // retlw '1'
    {0x0105, 0x3436},  // retlw '6'
    {0x0106, 0x3446},  // retlw 'F'
    {0x0107, 0x3438},  // retlw '8'
    {0x0108, 0x3437},  // retlw '7'
    {0x0109, 0x3436},  // retlw '6'
    {0x010A, 0x3441},  // retlw 'A'
};

// bootzone.asm: real code inside the bootloader region (0x1FA0 and up).
inline constexpr std::pair<std::uint16_t, std::uint16_t> kBootzoneWords[] = {
    {0x0000, 0x2801},  // goto main
    {0x0001, 0x0186},  // main: clrf PORTB
    {0x0002, 0x2801},  // goto main
    {0x1F9C, 0x0000},  // nop
    {0x1F9D, 0x0000},  // nop
    {0x1F9E, 0x0000},  // nop
    {0x1F9F, 0x0000},  // nop
    {0x1FA0, 0x3055},  // movlw 0x55
    {0x1FA1, 0x0086},  // movwf PORTB
    {0x1FA2, 0x2FA0},  // goto 0x1FA0 (11 address bits: 0x7A0)
    {0x1FA3, 0x0000},  // nop
};

// erasedtop.asm: only erased words in the bootloader region.
inline constexpr std::pair<std::uint16_t, std::uint16_t> kErasedtopWords[] = {
    {0x0000, 0x3001},  // movlw 0x01
    {0x0001, 0x0086},  // movwf PORTB
    {0x0002, 0x2800},  // goto 0x0000
    {0x1F9E, 0x0AA5},  // dw 0x0AA5
    {0x1F9F, 0x3FFF},  // dw 0x3FFF
    {0x1FA0, 0x3FFF},  // dw 0x3FFF
    {0x1FA1, 0x3FFF},  // dw 0x3FFF
};

// Whether a chip's memory (erased = 0x3FFF) and its marks of written words are exactly those an
// upload of `words` leaves; with the protection, words at 0x1FA0 and up are not sent.
template <std::size_t N>
testing::AssertionResult HoldsExactly(const std::array<std::uint16_t, N>& memory,
                                      const std::bitset<N>& written, FixtureWords words,
                                      bool protectBootloader) {
  std::array<std::uint16_t, N> expected;
  expected.fill(0x3FFF);
  std::bitset<N> expectedWritten;
  for (const auto& [address, word] : words) {
    if (protectBootloader && address >= 0x1FA0) continue;
    expected[address] = word;
    expectedWritten.set(address);
  }
  testing::AssertionResult result = testing::AssertionSuccess();
  int shown = 0;
  for (std::size_t address = 0; address < N && shown < 8; ++address) {
    if (memory[address] == expected[address] && written[address] == expectedWritten[address])
      continue;
    if (shown++ == 0) result = testing::AssertionFailure();
    char line[96];
    std::snprintf(line, sizeof line, "\n  at 0x%04zX: 0x%04X %s, expected 0x%04X %s", address,
                  unsigned{memory[address]}, written[address] ? "written" : "not written",
                  unsigned{expected[address]},
                  expectedWritten[address] ? "written" : "not written");
    result << line;
  }
  return result;
}

}  // namespace picupload::support
