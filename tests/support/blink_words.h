#pragma once
// The program words of tests/fixtures/blink.asm, encoded by hand from its instructions, so that
// tests compare what a chip holds with values that do not come from the code under test.
#include <array>
#include <cstdint>
#include <utility>

namespace picupload::support {

// (word address, word) for every program word blink.asm places below 0x2000.
inline constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 33> kBlinkWords{{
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
}};

// Whether an 8192-word memory (erased = 0x3FFF) holds exactly blink's words and nothing else.
template <typename Memory>
bool HoldsExactlyBlink(const Memory& memory) {
  Memory expected;
  expected.fill(0x3FFF);
  for (const auto& [address, word] : kBlinkWords) expected[address] = word;
  return memory == expected;
}

}  // namespace picupload::support
