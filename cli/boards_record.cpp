#include "cli/boards_record.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "image/file_access.h"
#include "link/upload_log.h"

namespace picupload::cli {

std::string BoardLogLine(int sequence, const std::tm& localTime, link::Result result,
                         const std::string& outcome) {
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &localTime);
  const char* resultText = result == link::Result::kSucceeded ? "passed"
                           : result == link::Result::kFailed  ? "failed"
                                                              : "canceled";
  return std::to_string(sequence) + "\t" + when + "\t" + resultText + "\t" + outcome + "\n";
}

std::filesystem::path BoardsRecordPath(const std::filesystem::path& uploadLog) {
  // No log asked for no record, and no file made in the device folder.
  if (link::IsNullDevice(uploadLog)) return uploadLog;
  return uploadLog.parent_path() / "picupload-boards.log";
}

void AppendBoardLogLine(const std::filesystem::path& boardLog, const std::string& line,
                        const std::filesystem::path& hexFile) {
  try {
    link::AppendToRecord(boardLog, line, hexFile);
  } catch (const IoError& e) {
    const auto* refused = dynamic_cast<const link::LogRefused*>(&e);
    throw Error("Unable to write the boards' record " + PathText(boardLog) + ": " +
                    (refused ? refused->Why() : std::string(e.what())),
                e.Code());
  }
}

std::string RecordFailureAdvice(int board) {
  return "board " + std::to_string(board) +
         "'s outcome, shown above, is not in it, so the run stops here, with no tally. Free "
         "space on that disk or give --log another folder, then start again: the numbering goes "
         "on from the record's last whole line.";
}

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The number of a whole line of the record: a number, a full date and time, a result and the tab
// before the outcome. Nothing for a line a write cut short, or one not of the record's form.
std::optional<int> BoardNumberOf(std::string_view line) {
  std::size_t at = 0;
  int number = 0;
  for (; at < line.size() && IsDigit(line[at]); ++at) {
    if (number > 100'000'000) return std::nullopt;
    number = number * 10 + (line[at] - '0');
  }
  if (at == 0 || at == line.size() || line[at] != '\t') return std::nullopt;
  std::string_view rest = line.substr(at + 1);
  constexpr std::string_view kWhen = "0000-00-00 00:00:00\t";
  if (rest.size() < kWhen.size()) return std::nullopt;
  for (std::size_t i = 0; i < kWhen.size(); ++i) {
    if (kWhen[i] == '0' ? !IsDigit(rest[i]) : rest[i] != kWhen[i]) return std::nullopt;
  }
  rest.remove_prefix(kWhen.size());
  for (const std::string_view result : {"passed\t", "failed\t", "canceled\t"}) {
    if (rest.starts_with(result)) return number;
  }
  return std::nullopt;
}

}  // namespace

int LastRecordedBoard(const std::filesystem::path& boardLog) {
  // Only the end is read: a record kept for years is not read whole before every run. A cut line
  // at the end, or one that an append ended for it, is passed over for the last whole line, so a
  // board's number is never given twice to whole lines.
  constexpr std::streamoff kTail = 64 * 1024;
  std::ifstream file(boardLog, std::ios::binary);
  if (!file) return 0;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size <= 0) return 0;
  const std::streamoff start = std::max<std::streamoff>(0, size - kTail);
  file.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  // What follows the last line end is a line cut short.
  std::size_t end = text.rfind('\n');
  while (end != std::string::npos) {
    const std::size_t before = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    // The first line read may be the end of a longer one, unless it starts the file.
    if (before == std::string::npos && start > 0) break;
    const std::size_t lineStart = before == std::string::npos ? 0 : before + 1;
    std::string_view line(text.data() + lineStart, end - lineStart);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const std::optional<int> number = BoardNumberOf(line)) return *number;
    end = before;
  }
  return 0;
}

}  // namespace picupload::cli
