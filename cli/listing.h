#pragma once
// The texts that --list and --dry-run print.
#include <string>

#include "image/code_table.h"

namespace picupload::cli {

// "checksum 0x" + the checksum, at least 4 hex digits.
std::string ChecksumLine(const image::CodeTable& table);

// One line per entry: address and word, and " (n)" on key entries; then the checksum line.
std::string ListingText(const image::CodeTable& table);

// The log line of every frame an upload sends, in order, then the checksum line; with
// `mergedFrameWords` (8 to 127), the merged frames that upload sends.
std::string DryRunText(const image::CodeTable& table, bool protectBootloader,
                       std::size_t mergedFrameWords = 0);

// How many frames an upload of the table sends, merged as for DryRunText.
std::size_t FrameCount(const image::CodeTable& table, bool protectBootloader,
                       std::size_t mergedFrameWords = 0);

// What merging does to the upload, for --list: "frames with --frame-words 127: 64 (1012 with
// one frame per HEX record)".
std::string MergedFrameCountLine(const image::CodeTable& table, bool protectBootloader,
                                 std::size_t mergedFrameWords);

}  // namespace picupload::cli
