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

// Adds one line to the record, creating it when missing, in one write; a line an earlier write
// cut short is ended first. Throws Error, saying why, when the line could not be written whole
// (what was written of it is taken back where it can be), and when the record is `hexFile` under
// any name.
void AppendBoardLogLine(const std::filesystem::path& boardLog, const std::string& line,
                        const std::filesystem::path& hexFile = {});

// What a board-after-board run says after the failure to add board `board`'s line: the run
// stops there, with no tally the record does not bear out, and what to do.
std::string RecordFailureAdvice(int board);

// The number of the record's last whole line (ended, and of the record's form: a line a write cut
// short is not); 0 when it has none or cannot be read. A run's boards are numbered on from there.
int LastRecordedBoard(const std::filesystem::path& boardLog);

}  // namespace picupload::cli
