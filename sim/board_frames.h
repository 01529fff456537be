#pragma once
// The host's bytes as the board's bootloader reads them, frame by frame, so that the board can
// tell its operator why the chip refused a frame: the bootloader answers every refusal with the
// same "N", and the host cannot tell a damaged frame from one the bootloader will not write.
#include <cstdint>
#include <optional>
#include <string>

namespace picboot::board {

// The first word of the bootloader's own code above its reset vector block, from its HEX text.
unsigned BootloaderStart(const std::string& hexText);

// Follows the bootloader's reading of the line: bytes before the first poll since a reset are
// ignored, a 0xC1 where a frame would begin is a poll, anything else begins a code frame
// (address high, address low, byte count, data, checksum). Must see the bytes as the chip gets
// them (after any line noise) and every byte the chip sends.
class FrameWatcher {
 public:
  // `bootloaderStart`: the bootloader refuses every block of a frame from there on.
  // `frameWords`: the most words it takes in one frame.
  FrameWatcher(unsigned bootloaderStart, unsigned frameWords);

  void FromHost(std::uint8_t byte);
  // For an "N" that answers a frame: why the bootloader refused it, one line in plain words.
  std::optional<std::string> FromChip(std::uint8_t byte);
  // The chip was reset: the bootloader ignores the line again until its first poll.
  void Reset();

 private:
  enum class Expect { kFirstPoll, kFrame, kAddressLow, kCount, kData, kChecksum };
  struct Frame {
    unsigned address = 0;
    unsigned bytes = 0;
    bool sumsToZero = false;
  };
  std::string Why(const Frame& frame) const;

  unsigned bootloaderStart_;
  unsigned frameWords_;
  Expect expect_ = Expect::kFirstPoll;
  Frame frame_;
  unsigned left_ = 0;
  std::uint8_t sum_ = 0;
  std::optional<Frame> answered_;  // the last whole frame, until the chip answers it
};

}  // namespace picboot::board
