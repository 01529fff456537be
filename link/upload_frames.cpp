#include "link/upload_frames.h"

#include <cmath>
#include <numeric>

#include "common/checksum.h"
#include "common/error.h"
#include "image/hex_text.h"

namespace picupload::link {

std::uint8_t ByteSum(std::span<const std::uint8_t> buffer) {
  return buffer.empty() ? 0 : ByteSum8(buffer.first(buffer.size() - 1));
}

std::span<const std::uint8_t> BuildOpeningFrame(WorkBuffer& buffer) {
  buffer[0] = 0x1D;
  buffer[1] = 0x02;
  buffer[2] = 0x1C;
  // Bytes 3 and up are still zero, so the sum of the whole buffer is that of bytes 0 to 2.
  buffer[3] = ByteSum(buffer);
  return {buffer.data(), kOpeningFrameSize};
}

bool IsBootloaderDetected(std::span<const std::uint8_t> reply) {
  return reply.size() == 2 && reply[0] == 0x31 && reply[1] == 0x4B;
}

bool IsAcknowledgement(std::span<const std::uint8_t> reply) {
  return reply.size() == 1 && reply[0] == kAcknowledgement;
}

namespace {
// Writes the frame of `words` entries from `first` into the buffer, leaving out the words at
// 0x1FA0 and above when the bootloader is protected (a frame left with none has length 0).
void FillFrame(const CodeTable& table, std::size_t first, std::size_t words, bool protectBootloader,
               WorkBuffer& buffer, CodeFrame& frame) {
  frame.lastIndex = first + words - 1;
  frame.nextIndex = first + words;
  const std::uint16_t address = table[first].address;
  std::size_t sent = words;
  if (protectBootloader && address + words - 1 >= image::kBootloaderStart)
    sent = address >= image::kBootloaderStart ? 0 : image::kBootloaderStart - address;
  if (sent == 0) return;

  buffer[0] = static_cast<std::uint8_t>(address >> 8);
  buffer[1] = static_cast<std::uint8_t>(address & 0xFF);
  buffer[2] = static_cast<std::uint8_t>((2 * sent) & 0xFF);
  std::size_t at = 3;
  for (std::size_t k = 0; k < sent; ++k) {
    buffer[at++] = table[first + k].low;
    buffer[at++] = table[first + k].high;
  }
  buffer[at] = ZeroSumChecksum({buffer.data(), at});
  frame.length = at + 1;
}
}  // namespace

CodeFrame BuildCodeFrame(const CodeTable& table, std::size_t keyIndex, bool protectBootloader,
                         WorkBuffer& buffer) {
  CodeFrame frame;
  const image::ProgramWord& key = table.at(keyIndex);
  frame.address = key.address;
  if (!key.startsRecord) {
    frame.lastIndex = keyIndex;
    frame.nextIndex = keyIndex + 1;
    return frame;
  }
  // The run: the key entry and the non-key entries after it, never entries of the next run.
  const std::size_t wanted = key.recordWords > 0 ? static_cast<std::size_t>(key.recordWords) : 1;
  std::size_t words = 1;
  while (words < wanted && keyIndex + words < table.size() && !table[keyIndex + words].startsRecord)
    ++words;
  if (words > kMaxFrameWords)
    throw Error("The record at 0x" + image::Hex4(key.address) + " holds " + std::to_string(words) +
                " words, more than a frame carries (127) !");
  FillFrame(table, keyIndex, words, protectBootloader, buffer, frame);
  return frame;
}

CodeFrame BuildMergedFrame(const CodeTable& table, std::size_t firstIndex, std::size_t maxWords,
                           bool protectBootloader, WorkBuffer& buffer) {
  if (maxWords < kMinMergedFrameWords || maxWords > kMaxFrameWords)
    throw Error("A frame carries 8 to 127 words, not " + std::to_string(maxWords) + " !");
  CodeFrame frame;
  frame.address = table.at(firstIndex).address;
  // Words at consecutive addresses, across record boundaries but never across a gap (or a
  // second record over the same address).
  std::size_t words = 1;
  while (words < maxWords && firstIndex + words < table.size() &&
         table[firstIndex + words].address == table[firstIndex + words - 1].address + 1u)
    ++words;
  FillFrame(table, firstIndex, words, protectBootloader, buffer, frame);
  return frame;
}

std::string LogLine(std::span<const std::uint8_t> frame) {
  // Written in place: this runs between an acknowledgement and the next frame.
  std::string line(frame.size() * 4, ' ');
  std::size_t at = 0;
  for (std::uint8_t byte : frame) {
    line[at + 1] = '$';
    line[at + 2] = image::kHexDigits[byte >> 4];
    line[at + 3] = image::kHexDigits[byte & 0xF];
    at += 4;
  }
  return line;
}

int ProgressPercent(std::size_t lastIndex, std::size_t tableSize) {
  if (tableSize == 0) return 0;
  // nearbyint rounds to nearest with ties to even in the default rounding mode.
  return static_cast<int>(
      std::nearbyint(static_cast<double>(lastIndex) / static_cast<double>(tableSize) * 100.0));
}

bool HasCodeToSend(const CodeTable& table, bool protectBootloader) {
  for (const image::ProgramWord& entry : table)
    if (!protectBootloader || entry.address < image::kBootloaderStart) return true;
  return false;
}

std::string NothingToSendText(const std::string& pathText) {
  return (pathText.empty() ? std::string("The image") : pathText) +
         " holds no program word to upload (0x0000 to 0x1FFF) !";
}

}  // namespace picupload::link
