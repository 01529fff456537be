/*
 * Reads a file's last-write time in local time, through Win32 file times on Windows and through
 * stat and localtime_r elsewhere. It truncates the seconds as a DOS date-time does and formats the
 * date with the locale's names. DateTimeValue turns it into a day count from 1899-12-30 for
 * comparing runs. A year outside 1980-2107 throws from DosDateTime on either path.
 */
#include "window/file_date.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include <ctime>
#endif

#include "common/error.h"

namespace picupload::window {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's algorithm).
long long DaysFromCivil(int year, int month, int day) {
  // January and February count as months of the year before, so the leap day falls at the end of a
  // year that starts in March.
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long yoe = year - era * 400;
  // Day within that year, counted from March: March 1 gives (153*0+2)/5 = 0, and April 1 gives
  // (153*1+2)/5 = 31.
  const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string TwoDigits(int value) {
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

}  // namespace

LocalTime DosDateTime(const LocalTime& local) {
  if (local.year < 1980 || local.year > 2107) throw Error("Invalid argument to date encode");
  LocalTime dos = local;
  // Clearing the low bit rounds down to two seconds, e.g. 59 becomes 58.
  dos.second &= ~1;
  return dos;
}

double DateTimeValue(const LocalTime& local) {
  const long long days =
      DaysFromCivil(local.year, local.month, local.day) - DaysFromCivil(1899, 12, 30);
  const int seconds = local.hour * 3600 + local.minute * 60 + local.second;
  return static_cast<double>(days) + seconds / 86400.0;
}

// Before 1970, days % 7 is negative in C++, and adding 11 keeps the sum positive. 1970-01-01 gives
// (0+11)%7 = 4, Thursday.
int Weekday(const LocalTime& local) {
  const long long days = DaysFromCivil(local.year, local.month, local.day);
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((days % 7) + 11) % 7);
}

std::string FileDateText(const LocalTime& local, const LocaleNames& names) {
  const std::string& sep = names.timeSeparator;
  return names.days[static_cast<std::size_t>(Weekday(local))] + ", " + std::to_string(local.day) +
         ". " + names.months[static_cast<std::size_t>(local.month - 1)] + " " +
         std::to_string(local.year) + " " + TwoDigits(local.hour) + sep + TwoDigits(local.minute) +
         sep + TwoDigits(local.second);
}

std::optional<LocalTime> GetFileDate(const std::filesystem::path& path) {
#ifdef _WIN32
  // The last-write time, in local time, through a DOS date-time as the run-time converts it.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FILETIME local{};
  SYSTEMTIME time{};
  if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) ||
      !FileTimeToSystemTime(&local, &time))
    return std::nullopt;
  return DosDateTime({time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond});
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  std::tm local{};
  if (::localtime_r(&info.st_mtime, &local) == nullptr) return std::nullopt;
  return DosDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec});
#endif
}

}  // namespace picupload::window
