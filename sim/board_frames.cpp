/*
 * Works out, from the bytes the host sends and the bytes the chip answers, which code frame the
 * board's bootloader refused and why. BootloaderStart finds the lowest code word of the
 * bootloader's HEX image. FrameWatcher takes each host byte through a poll-then-frame state
 * machine, adding up the frame's bytes as they arrive. It holds the last whole frame until the
 * chip's next byte. An "N" then turns that frame into one line of explanation through Why, which
 * checks length, then checksum, then the real bootloader region, then this board's bootloader
 * region.
 */
#include "sim/board_frames.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace picboot::board {

namespace {

constexpr std::uint8_t kPoll = 0xC1;
constexpr unsigned kProgramWords = 0x2000;
// Where a real board's bootloader begins, the region the host keeps out of its frames.
constexpr unsigned kRealBootloaderStart = 0x1FA0;
// The host's opening frame, which a bootloader waiting for a frame reads as a frame's header.
constexpr unsigned kOpeningFrameAddress = 0x1D02;
constexpr unsigned kOpeningFrameBytes = 0x1C;

// The value is masked to 16 bits and printed as four upper-case digits, so 0x1FA0 gives "0x1FA0".
std::string Hex4(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
  return text;
}

unsigned HexByte(const std::string& line, std::size_t at) {
  if (at + 2 > line.size()) throw std::runtime_error("bootloader HEX line too short: " + line);
  return static_cast<unsigned>(std::stoul(line.substr(at, 2), nullptr, 16));
}

}  // namespace

unsigned BootloaderStart(const std::string& hexText) {
  std::istringstream in(hexText);
  std::string line;
  unsigned upper = 0;
  // Any data word at 4 or above lowers this; it stays at kProgramWords only if no such word
  // exists, which the throw below catches.
  unsigned start = kProgramWords;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != ':') continue;
    const unsigned count = HexByte(line, 1);
    const unsigned offset = HexByte(line, 3) << 8 | HexByte(line, 5);
    const unsigned type = HexByte(line, 7);
    if (type == 1) break;
    // An extended address record sets the upper 16 bits of the byte address; the next test then
    // skips the record because its type is not 0.
    if (type == 4) upper = (HexByte(line, 9) << 8 | HexByte(line, 11)) << 16;
    if (type != 0 || count < 2) continue;
    // HEX addresses count bytes, so a record at byte offset 0x3F40 covers words from 0x1FA0, half
    // as many as its byte count.
    const unsigned first = (upper + offset) / 2;
    // Its reset vector block, 0x0000-0x0003, lies apart from its code at the top.
    for (unsigned word = first; word < first + count / 2; ++word)
      if (word >= 4 && word < start) start = word;
  }
  if (start == kProgramWords) throw std::runtime_error("the bootloader's HEX text has no code");
  return start;
}

FrameWatcher::FrameWatcher(unsigned bootloaderStart, unsigned frameWords)
    : bootloaderStart_(bootloaderStart), frameWords_(frameWords) {}

void FrameWatcher::Reset() {
  expect_ = Expect::kFirstPoll;
  answered_.reset();
}

void FrameWatcher::FromHost(std::uint8_t byte) {
  switch (expect_) {
    case Expect::kFirstPoll:
      if (byte == kPoll) expect_ = Expect::kFrame;
      return;
    case Expect::kFrame:
      if (byte == kPoll) return;  // answered "1K" again
      // A non-poll byte here is the address's high byte, and the running sum restarts from it.
      frame_ = Frame{static_cast<unsigned>(byte) << 8, 0, false};
      sum_ = byte;
      expect_ = Expect::kAddressLow;
      return;
    case Expect::kAddressLow:
      frame_.address |= byte;
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      expect_ = Expect::kCount;
      return;
    case Expect::kCount:
      frame_.bytes = byte;
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      // The bootloader counts the data bytes down to 0 after each one: a count of 0 reads 256.
      left_ = byte == 0 ? 256 : byte;
      expect_ = Expect::kData;
      return;
    case Expect::kData:
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      if (--left_ == 0) expect_ = Expect::kChecksum;
      return;
    case Expect::kChecksum:
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      frame_.sumsToZero = sum_ == 0;
      // answered_ keeps the frame whatever its sum, because the chip answers good and bad frames
      // alike.
      answered_ = frame_;
      expect_ = Expect::kFrame;
      return;
  }
}

std::optional<std::string> FrameWatcher::FromChip(std::uint8_t byte) {
  std::optional<Frame> frame;
  // The swap empties answered_, so the chip's first byte after a frame consumes it even when it is
  // not an "N".
  frame.swap(answered_);
  if (byte != 'N' || !frame) return std::nullopt;
  return Why(*frame);
}

// In the order the bootloader decides: the length and the checksum once the frame is in, then
// its own words block by block as it writes.
std::string FrameWatcher::Why(const Frame& frame) const {
  // Rounding up means an odd byte count still counts its last byte: 28 bytes give 14 words, 29
  // give 15.
  const unsigned words = (frame.bytes + 1) / 2;
  const std::string refused = "the chip refused the frame at " + Hex4(frame.address) + " (" +
                              std::to_string(words) + (words == 1 ? " word" : " words") +
                              ") with \"N\": ";
  // A count byte of 0 stands for 256 data bytes, as FromHost reads it, so it is reported as too
  // long.
  if (frame.bytes == 0 || words > frameWords_)
    return refused + "this board's bootloader takes at most " + std::to_string(frameWords_) +
           " words in one frame; nothing was written. Upload with frames of " +
           std::to_string(frameWords_) + " words or fewer (--frame-words, FrameWords=) or one " +
           "frame per HEX record\n";
  if (!frame.sumsToZero) {
    // Only the host's opening frame, matched by its address and byte count and arriving with a bad
    // sum, gets this message instead of the damaged-frame one.
    if (frame.address == kOpeningFrameAddress && frame.bytes == kOpeningFrameBytes)
      return "the chip took the host's opening frame (1D 02 1C 3B) for the header of a code "
             "frame, as it does when an upload comes without a reset, and refused it with \"N\"; "
             "nothing was written, and it answers the polls that follow\n";
    return refused + "its bytes do not add up to 0, so it arrived damaged; nothing was written\n";
  }
  // A frame of 0x40 bytes at 0x1F00 is 32 words and ends at 0x1F1F.
  const unsigned last = frame.address + words - 1;
  // The host sends the real bootloader's region only when told to replace the bootloader.
  if (frame.address >= kRealBootloaderStart)
    return refused + "it writes the bootloader's own region " + Hex4(kRealBootloaderStart) +
           "-0x1FFF, which the host sends only when told to replace the bootloader; this board's "
           "bootloader (" +
           Hex4(bootloaderStart_) +
           "-0x1FFF) cannot be replaced over its line and wrote nothing of it. Upload without "
           "replacing the bootloader\n";
  if (last >= bootloaderStart_) {
    // With the bootloader at 0x1F00 this gives 256 own words against 96 real ones, reported as 160
    // more.
    const unsigned ownWords = kProgramWords - bootloaderStart_;
    const unsigned realWords = kProgramWords - kRealBootloaderStart;
    return refused + "it reaches " + Hex4(last) + ", and this board's bootloader keeps " +
           Hex4(bootloaderStart_) + "-0x1FFF for its own code (" + std::to_string(ownWords) +
           " words, " + std::to_string(ownWords - realWords) + " more than a real board's " +
           Hex4(kRealBootloaderStart) +
           "-0x1FFF, the region the host keeps out of its frames); it wrote " +
           (frame.address < bootloaderStart_ ? "the frame's blocks below " + Hex4(bootloaderStart_)
                                             : std::string("nothing of it")) +
           ". On this board a program must end below " + Hex4(bootloaderStart_) + "\n";
  }
  // A frame that passes every check above still drew an "N", so no cause is named.
  return refused + "for no reason this board knows of\n";
}

}  // namespace picboot::board
