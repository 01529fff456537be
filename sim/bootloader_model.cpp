/*
 * Models the bootloader byte by byte. It ignores the line until a chosen poll is answered, then
 * builds frames, and when a frame's bytes add up to zero it stores its words in a program memory
 * image. DumpHex prints the written words of that image as HEX.
 */
#include "sim/bootloader_model.h"

#include "common/checksum.h"
#include "image/hex_text.h"

namespace picboot {

// Memory and its written marks survive a reset; only Erase clears them.
void BootloaderModel::Reset() {
  polls_ = 0;
  receiving_ = false;
  frame_.clear();
}

void BootloaderModel::Erase() {
  memory_.fill(kErased);
  written_.reset();
}

std::optional<ModelEvent> BootloaderModel::Feed(std::uint8_t byte) {
  if (!receiving_) {
    // Whatever comes before a poll (the opening frame, line noise) is ignored.
    if (byte != 0xC1) return std::nullopt;
    ++polls_;
    // With answerOn_ at 0 no poll is ever answered.
    if (answerOn_ > 0 && polls_ == answerOn_) {
      receiving_ = true;
      return ModelEvent{ModelEvent::kPollAnswered};
    }
    return ModelEvent{ModelEvent::kPollUnanswered};
  }
  if (answerEveryPoll_ && frame_.empty() && byte == 0xC1) {
    ++polls_;
    return ModelEvent{ModelEvent::kPollAnswered};
  }
  frame_.push_back(byte);
  // A frame is whole with 3 header bytes, the counted data bytes and the checksum: a count of 4
  // needs 8 bytes.
  if (frame_.size() < 3 || frame_.size() < 3u + frame_[2] + 1u) return std::nullopt;

  const auto address = static_cast<std::uint16_t>(frame_[0] << 8 | frame_[1]);
  ModelEvent event{ModelEvent::kFrameBadSum, address, frame_.size()};
  // A frame's bytes, checksum included, add up to 0 modulo 256.
  if (picupload::ByteSum8(frame_) == 0) {
    event.kind = ModelEvent::kFrameAccepted;
    // Words are whole byte pairs, low byte first, so a count of 5 stores 2 words.
    const std::size_t words = frame_[2] / 2u;
    for (std::size_t k = 0; k < words; ++k) {
      // Addresses past the end wrap modulo kMemoryWords.
      const std::size_t at = (address + k) % kMemoryWords;
      memory_[at] = static_cast<std::uint16_t>(frame_[3 + 2 * k] | frame_[4 + 2 * k] << 8);
      written_.set(at);
    }
  }
  frame_.clear();
  return event;
}

std::string BootloaderModel::DumpHex() const {
  std::string text = ":020000040000FA\n";
  std::size_t at = 0;
  while (at < kMemoryWords) {
    if (!written_[at]) {
      ++at;
      continue;
    }
    std::size_t words = 0;
    while (words < 8 && at + words < kMemoryWords && written_[at + words]) ++words;
    text += picupload::image::HexDataRecord(static_cast<unsigned>(at), &memory_[at], words);
    at += words;
  }
  return text + ":00000001FF\n";
}

}  // namespace picboot
