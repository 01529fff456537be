#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace picupload::link {

// Reads away every byte the driver holds, counting each one. Reading rather than purging leaves
// no moment in which a byte can arrive between the count and the purge and vanish uncounted: the
// worker takes a count of zero as proof that the chip said nothing beyond its answer, so a
// refusal lost that way would let a failed upload report success. A byte still on its way when
// the queue runs dry is not lost either: the next read takes it.
//
// ready() says how many bytes can be read now without waiting; read(buffer) reads at most
// buffer.size() of them and returns how many it read. Both throw PortError. A line that keeps
// delivering faster than it is read is left after a bound, with a count that is far from zero.
template <typename Ready, typename Read>
std::size_t DrainInput(Ready ready, Read read) {
  constexpr std::size_t kMostDrained = std::size_t{1} << 16;
  std::size_t drained = 0;
  std::uint8_t sink[256];
  while (drained < kMostDrained) {
    const std::size_t waiting = ready();
    if (waiting == 0) break;
    const std::size_t got = read(std::span<std::uint8_t>(sink, std::min(waiting, sizeof sink)));
    if (got == 0) break;
    drained += got;
  }
  return drained;
}

}  // namespace picupload::link
