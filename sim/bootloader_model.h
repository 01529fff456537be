#pragma once
// The chip's bootloader as seen from the serial line: polls, then code frames into an
// 8192-word program memory. Pure state machine; timing and faults belong to the server.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace picboot {

inline constexpr std::size_t kMemoryWords = 8192;
inline constexpr std::uint16_t kErased = 0x3FFF;

struct ModelEvent {
  enum Kind { kPollUnanswered, kPollAnswered, kFrameAccepted, kFrameBadSum } kind;
  std::uint16_t address = 0;  // frames: the first word address
  std::size_t length = 0;     // frames: bytes including header and checksum
};

// How the model answers the polls.
struct ModelOptions {
  // The poll answered (1-based); 0 never answers.
  int answerOn = 1;
  // A poll that arrives after the answer where a frame would begin (before the first frame or
  // between two) is answered again, as the board's own bootloader does: no frame starts with
  // 0xC1, whose address would lie beyond program memory. Otherwise it is the first byte of a
  // frame, as any byte is.
  bool answerEveryPoll = false;
};

class BootloaderModel {
 public:
  explicit BootloaderModel(ModelOptions options = {})
      : answerOn_(options.answerOn), answerEveryPoll_(options.answerEveryPoll) {
    Erase();
  }

  // Feeds one byte from the host; returns an event when the byte completes a poll or a frame.
  std::optional<ModelEvent> Feed(std::uint8_t byte);

  // Back to waiting for polls, as after a reset of the chip; memory is kept.
  void Reset();
  void Erase();

  // The next byte begins a code frame.
  bool AtFrameStart() const { return receiving_ && frame_.empty(); }
  int Polls() const { return polls_; }
  const std::array<std::uint16_t, kMemoryWords>& Memory() const { return memory_; }
  const std::bitset<kMemoryWords>& Written() const { return written_; }

  // The written words as an Intel HEX file (INHX32, byte address = 2 x word address).
  std::string DumpHex() const;

 private:
  int answerOn_;
  bool answerEveryPoll_;
  int polls_ = 0;
  bool receiving_ = false;  // the poll was answered: bytes are code frames now
  std::vector<std::uint8_t> frame_;
  std::array<std::uint16_t, kMemoryWords> memory_{};
  std::bitset<kMemoryWords> written_;
};

}  // namespace picboot
