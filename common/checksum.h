#pragma once
// The one 8-bit sum behind every checksum the system writes or checks: HEX records, code frames
// and the simulator's view of them.
#include <cstdint>
#include <numeric>
#include <span>

namespace picupload {

// Sum of the bytes, modulo 256.
inline std::uint8_t ByteSum8(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFFu);
}

// The byte that makes the sum of `bytes` and itself 0 modulo 256 (two's complement of the sum).
inline std::uint8_t ZeroSumChecksum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(-ByteSum8(bytes));
}

}  // namespace picupload
