#pragma once
// The file date shown for a run: the last-write time in local time at the two-second
// resolution of a DOS date-time, formatted with the user's day and month names.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace picupload::window {

struct LocalTime {
  int year = 0, month = 1, day = 1;  // month 1 to 12
  int hour = 0, minute = 0, second = 0;
  bool operator==(const LocalTime&) const = default;
};

// What a toolkit knows of the user's language.
struct LocaleNames {
  std::array<std::string, 7> days;     // full names, Sunday first
  std::array<std::string, 12> months;  // full names, January first
  std::string timeSeparator = ":";
};

// Seconds rounded down to even. Outside 1980-2107 a DOS date-time cannot hold the date: throws
// Error("Invalid argument to date encode").
LocalTime DosDateTime(const LocalTime& local);

// Days since 1899-12-30 with the time as the fraction, as date-time values are compared.
double DateTimeValue(const LocalTime& local);

// 0 for Sunday.
int Weekday(const LocalTime& local);

// "dddd, d. mmmm yyyy hh:mm:ss" with the locale's names and time separator.
std::string FileDateText(const LocalTime& local, const LocaleNames& names);

// The file's last-write time in local time, as a DOS date-time holds it (may throw as
// DosDateTime does); nullopt when it cannot be read (the file vanished).
std::optional<LocalTime> GetFileDate(const std::filesystem::path& path);

}  // namespace picupload::window
