/*
 * Builds the texts of --list and --dry-run from a code table. ListingText writes each word with
 * its address and ends with the checksum line. DryRunText and FrameCount both run the upload's own
 * frame builder, link::ForEachCodeFrame, over the table: the first keeps each frame's log line,
 * the second only counts the frames. A dry run and a count therefore follow the same framing as a
 * real upload. MergedFrameCountLine sets the merged count beside the count with one frame per
 * record.
 */
#include "cli/listing.h"

#include "image/hex_text.h"
#include "link/upload_frames.h"

namespace picupload::cli {

using image::Hex4;

std::string ChecksumLine(const image::CodeTable& table) {
  return "checksum 0x" + Hex4(image::CodeChecksum(table)) + "\n";
}

std::string ListingText(const image::CodeTable& table) {
  std::string text;
  for (const image::ProgramWord& entry : table) {
    text += Hex4(entry.address) + " " + Hex4(image::WordValue(entry));
    // An entry that starts a HEX record gets " (n)", where n is the number of words in that
    // record.
    if (entry.startsRecord) text += " (" + std::to_string(entry.recordWords) + ")";
    text += "\n";
  }
  return text + ChecksumLine(table);
}

std::string DryRunText(const image::CodeTable& table, bool protectBootloader,
                       std::size_t mergedFrameWords) {
  std::string text;
  // Each call gets its own zeroed work buffer, so nothing carries over from one call to the next.
  link::WorkBuffer buffer{};
  link::ForEachCodeFrame(table, protectBootloader, mergedFrameWords, buffer,
                         [&](const link::CodeFrame&, std::span<const std::uint8_t> bytes) {
                           text += link::LogLine(bytes) + "\n";
                         });
  return text + ChecksumLine(table);
}

std::size_t FrameCount(const image::CodeTable& table, bool protectBootloader,
                       std::size_t mergedFrameWords) {
  std::size_t count = 0;
  link::WorkBuffer buffer{};
  link::ForEachCodeFrame(table, protectBootloader, mergedFrameWords, buffer,
                         [&](const link::CodeFrame&, std::span<const std::uint8_t>) { ++count; });
  return count;
}

std::string MergedFrameCountLine(const image::CodeTable& table, bool protectBootloader,
                                 std::size_t mergedFrameWords) {
  return "frames with --frame-words " + std::to_string(mergedFrameWords) + ": " +
         std::to_string(FrameCount(table, protectBootloader, mergedFrameWords)) + " (" +
         std::to_string(FrameCount(table, protectBootloader)) + " with one frame per HEX record)\n";
}

}  // namespace picupload::cli
