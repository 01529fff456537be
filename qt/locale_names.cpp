/*
 * Fills the form's LocaleNames from a QLocale: long day and month names, and the text between
 * hours and minutes in the short time format.
 */
#include "qt/locale_names.h"

namespace picupload::ui {

QString TimeSeparator(const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::ShortFormat);
  const auto h = format.indexOf(QLatin1Char('h'), 0, Qt::CaseInsensitive);
  if (h < 0) return QStringLiteral(":");
  qsizetype at = h;
  while (at < format.size() && format[at].toLower() == QLatin1Char('h')) ++at;
  // With "HH:mm" the h run ends at 2 and the first m is at 3, giving ":"; a format like "HHmm" has
  // its m right at the run's end and falls back to ":".
  const auto m = format.indexOf(QLatin1Char('m'), at);
  if (m <= at) return QStringLiteral(":");
  QString separator = format.mid(at, m - at);
  separator.remove(QLatin1Char('\''));
  return separator.isEmpty() ? QStringLiteral(":") : separator;
}

window::LocaleNames QtLocaleNames(const QLocale& locale) {
  // days[0] is Sunday, Qt's day 7.
  window::LocaleNames names;
  // Qt numbers the days from Monday (1) to Sunday (7).
  for (int day = 0; day < 7; ++day)
    names.days[static_cast<std::size_t>(day)] =
        locale.dayName(day == 0 ? 7 : day, QLocale::LongFormat).toStdString();
  for (int month = 1; month <= 12; ++month)
    names.months[static_cast<std::size_t>(month - 1)] =
        locale.monthName(month, QLocale::LongFormat).toStdString();
  names.timeSeparator = TimeSeparator(locale).toStdString();
  return names;
}

}  // namespace picupload::ui
