#include "cli/listing.h"

#include "image/hex_text.h"
#include "link/upload_frames.h"

namespace picupload::cli {

using image::Hex4;

std::string ChecksumLine(const image::TTCodeStruc& table) {
  return "checksum 0x" + Hex4(image::CodeChecksum(table)) + "\n";
}

std::string ListingText(const image::TTCodeStruc& table) {
  std::string text;
  for (const image::TCodeStruc& entry : table) {
    text += Hex4(entry.Adresse) + " " + Hex4(image::WordValue(entry));
    if (entry.KeyAdress) text += " (" + std::to_string(entry.Nbopcode) + ")";
    text += "\n";
  }
  return text + ChecksumLine(table);
}

std::string DryRunText(const image::TTCodeStruc& table, bool keepBootloader) {
  std::string text;
  link::WorkBuffer buffer{};
  link::ForEachCodeFrame(table, keepBootloader, buffer,
                         [&](const link::CodeFrame&, std::span<const std::uint8_t> bytes) {
                           text += link::LogLine(bytes) + "\n";
                         });
  return text + ChecksumLine(table);
}

std::size_t FrameCount(const image::TTCodeStruc& table, bool keepBootloader) {
  std::size_t count = 0;
  link::WorkBuffer buffer{};
  link::ForEachCodeFrame(table, keepBootloader, buffer,
                         [&](const link::CodeFrame&, std::span<const std::uint8_t>) { ++count; });
  return count;
}

}  // namespace picupload::cli
