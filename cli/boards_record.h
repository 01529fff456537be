#pragma once
// The boards' record: one line per board of a board-after-board run, kept across runs beside the
// upload log, so a bench can tell afterwards which board passed and when.
#include <ctime>
#include <filesystem>
#include <string>

#include "link/programming_worker.h"

namespace picupload::cli {

// One line of the boards' record: sequence number, local time, result (passed, failed,
// canceled) and the outcome box's text, tab-separated
// ("3\t2026-12-16 14:03:22\tfailed\tCode Frame error at 0x0008 !!\n").
std::string BoardLogLine(int sequence, const std::tm& localTime, link::Result result,
                         const std::string& outcome);

// The boards' record beside the upload log: picupload-boards.log in the same folder.
std::filesystem::path BoardsRecordPath(const std::filesystem::path& uploadLog);

// Adds one line to the record, creating it when missing. Throws Error, saying why, when it
// cannot, and when the record is `hexFile` under any name.
void AppendBoardLogLine(const std::filesystem::path& boardLog, const std::string& line,
                        const std::filesystem::path& hexFile = {});

// The number of the record's last line; 0 when it has none or cannot be read. A run's boards are
// numbered on from there.
int LastRecordedBoard(const std::filesystem::path& boardLog);

}  // namespace picupload::cli
