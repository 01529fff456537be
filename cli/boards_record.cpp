#include "cli/boards_record.h"

#include <algorithm>
#include <fstream>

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

int LastRecordedBoard(const std::filesystem::path& boardLog) {
  // Only the last line is wanted: a record kept for years is not read whole before every run.
  constexpr std::streamoff kTail = 512;
  std::ifstream file(boardLog, std::ios::binary);
  if (!file) return 0;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size <= 0) return 0;
  file.seekg(std::max<std::streamoff>(0, size - kTail));
  std::string text(static_cast<std::size_t>(std::min(size, kTail)), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t lineEnd = text.find_last_of('\n');
  int number = 0;
  for (std::size_t i = lineEnd == std::string::npos ? 0 : lineEnd + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    if (number > 100'000'000) return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace picupload::cli
