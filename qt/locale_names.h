#pragma once
// The user's day and month names and time separator, as Qt knows them, for the file date.
#include <QLocale>
#include <QString>

#include "window/file_date.h"

namespace picupload::ui {

// The separator between hours and minutes in the locale's time format (":" in most).
QString TimeSeparator(const QLocale& locale);

window::LocaleNames QtLocaleNames(const QLocale& locale);

}  // namespace picupload::ui
