#pragma once
// The file date shown for a run: the last-write time in local time at the two-second resolution
// of a DOS date-time, in the user's language.
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <optional>

namespace picupload::ui {

// Seconds rounded down to even, milliseconds dropped. Outside 1980-2107 a DOS date-time cannot
// hold the date: throws Error("Invalid argument to date encode").
QDateTime DosDateTime(const QDateTime& local);

// Days since 1899-12-30 with the time as the fraction, as date-time values are compared.
double DateTimeValue(const QDateTime& local);

// The separator between hours and minutes in the locale's time format (":" in most).
QString TimeSeparator(const QLocale& locale);

// "dddd, d. mmmm yyyy hh:mm:ss" with the locale's names and time separator.
QString FileDateText(const QDateTime& local, const QLocale& locale);

// The file's last-write time as above; nullopt when it cannot be read (the file vanished).
std::optional<QDateTime> GetFileDate(const QString& path);

}  // namespace picupload::ui
