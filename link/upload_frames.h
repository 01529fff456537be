#pragma once
// Every byte sent to the chip's bootloader and every reply recognised, and the log form of a
// frame. Pure data handling: no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "image/code_table.h"

namespace picupload::link {

using image::CodeTable;

// All frames are built in one zero-filled work buffer, larger than the longest frame (258 bytes).
inline constexpr std::size_t kWorkBufferSize = 400;
using WorkBuffer = std::array<std::uint8_t, kWorkBufferSize>;

inline constexpr std::uint8_t kDetectionPoll = 0xC1;
inline constexpr std::uint8_t kAcknowledgement = 0x4B;  // "K"
inline constexpr std::size_t kOpeningFrameSize = 4;
// A frame's count byte carries 2 x words, so a frame holds at most 127 words: 258 bytes.
inline constexpr std::size_t kMaxFrameWords = 127;
// A code frame's bytes besides its words: the address, the count and the checksum.
inline constexpr std::size_t kCodeFrameOverhead = 4;
inline constexpr std::size_t kMaxCodeFrameSize = kCodeFrameOverhead + 2 * kMaxFrameWords;
static_assert(kMaxCodeFrameSize <= kWorkBufferSize);

// 8-bit sum of every byte of the buffer except the last.
std::uint8_t ByteSum(std::span<const std::uint8_t> buffer);

// Writes 1D 02 1C and their sum into the buffer; the buffer must be zero-filled beyond byte 2.
std::span<const std::uint8_t> BuildOpeningFrame(WorkBuffer& buffer);

// The bootloader answered a poll: exactly two bytes, "1" then "K".
bool IsBootloaderDetected(std::span<const std::uint8_t> reply);
// One byte, "K".
bool IsAcknowledgement(std::span<const std::uint8_t> reply);

struct CodeFrame {
  std::size_t length = 0;     // bytes of the frame in the buffer; 0 when nothing is to be sent
  std::size_t lastIndex = 0;  // index of the last entry of the run, trimmed words included
  std::size_t nextIndex = 0;  // where the walk of the table continues
  std::uint16_t address = 0;  // word address of the frame's first word
};

// Builds the code frame of the run that starts at `keyIndex` into `buffer`. A run ends at its
// record's word count, at the next key entry or at the end of the table, whichever comes first.
// With `protectBootloader`, words at 0x1FA0 and above are left out; a frame left with no word has
// length 0. An entry that is not a key entry gives no frame and the walk moves on by one. A
// run of more than kMaxFrameWords words cannot be framed and throws Error.
CodeFrame BuildCodeFrame(const CodeTable& table, std::size_t keyIndex, bool protectBootloader,
                         WorkBuffer& buffer);

// The fewest words a merged frame may be asked to carry (the size of a short HEX record).
inline constexpr std::size_t kMinMergedFrameWords = 8;

// Builds a frame of up to `maxWords` words (8 to 127, else Error) from the entry at
// `firstIndex` on, merging records whose words follow each other without a gap; trimming as for
// BuildCodeFrame. For links where each round trip is slow, fewer and larger frames are faster.
CodeFrame BuildMergedFrame(const CodeTable& table, std::size_t firstIndex, std::size_t maxWords,
                           bool protectBootloader, WorkBuffer& buffer);

// " $" + two hex digits per byte, checksum included.
std::string LogLine(std::span<const std::uint8_t> frame);

// Percentage of the table done after the frame whose last entry is `lastIndex`, rounded to the
// nearest integer, ties to even.
int ProgressPercent(std::size_t lastIndex, std::size_t tableSize);

// Whether an upload of the table would send at least one code frame.
bool HasCodeToSend(const CodeTable& table, bool protectBootloader);
// Why an upload of `pathText` was not started when it has nothing to send.
std::string NothingToSendText(const std::string& pathText);

// Calls `frame(CodeFrame, bytes)` for every frame an upload of the table sends, in order: one
// per HEX record when `mergedFrameWords` is 0, else merged frames of up to that many words.
template <typename OnFrame>
void ForEachCodeFrame(const CodeTable& table, bool protectBootloader, std::size_t mergedFrameWords,
                      WorkBuffer& buffer, OnFrame&& frame) {
  for (std::size_t i = 0; i < table.size();) {
    const CodeFrame built =
        mergedFrameWords == 0
            ? BuildCodeFrame(table, i, protectBootloader, buffer)
            : BuildMergedFrame(table, i, mergedFrameWords, protectBootloader, buffer);
    i = built.nextIndex;
    if (built.length == 0) continue;
    frame(built, std::span<const std::uint8_t>(buffer.data(), built.length));
  }
}

template <typename OnFrame>
void ForEachCodeFrame(const CodeTable& table, bool protectBootloader, WorkBuffer& buffer,
                      OnFrame&& frame) {
  ForEachCodeFrame(table, protectBootloader, 0, buffer, std::forward<OnFrame>(frame));
}

}  // namespace picupload::link
