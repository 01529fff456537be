/*
 * Turns a file's last-write time into a local date-time at DOS resolution and renders it with the
 * locale's day and month names and time separator. GetFileDate reads the time and passes it
 * through DosDateTime, FileDateText formats it with the help of TimeSeparator, and DateTimeValue
 * gives a day count for comparing two times.
 */
#include "main/date_text.h"

#include <QFileInfo>

#include "common/error.h"

namespace picupload::ui {

QDateTime DosDateTime(const QDateTime& local) {
  const QDate date = local.date();
  if (!date.isValid() || date.year() < 1980 || date.year() > 2107)
    throw Error("Invalid argument to date encode");
  const QTime time = local.time();
  // Clearing bit 0 rounds seconds down to even, e.g. 37 becomes 36; building a new QTime without
  // milliseconds drops them.
  return QDateTime(date, QTime(time.hour(), time.minute(), time.second() & ~1));
}

double DateTimeValue(const QDateTime& local) {
  static const QDate kEpoch(1899, 12, 30);
  const double days = static_cast<double>(kEpoch.daysTo(local.date()));
  // The date part counts whole days from the epoch and the time adds a fraction of a day, e.g.
  // 1900-01-01 12:00 gives 2 + 0.5 = 2.5.
  return days + local.time().msecsSinceStartOfDay() / 86400000.0;
}

QString TimeSeparator(const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::ShortFormat);
  const auto h = format.indexOf(QLatin1Char('h'), 0, Qt::CaseInsensitive);
  if (h < 0) return QStringLiteral(":");
  qsizetype at = h;
  while (at < format.size() && format[at].toLower() == QLatin1Char('h')) ++at;
  const auto m = format.indexOf(QLatin1Char('m'), at);
  // No minute letter (-1), or minutes directly after the hours (m == at), leaves no separator
  // text, so ":" is used.
  if (m <= at) return QStringLiteral(":");
  QString separator = format.mid(at, m - at);
  // Quotes only mark literal text in a format; a separator made only of quotes falls back to ":".
  separator.remove(QLatin1Char('\''));
  return separator.isEmpty() ? QStringLiteral(":") : separator;
}

QString FileDateText(const QDateTime& local, const QLocale& locale) {
  const QString sep = TimeSeparator(locale);
  const QString day = locale.toString(local.date(), QStringLiteral("dddd"));
  const QString month = locale.toString(local.date(), QStringLiteral("MMMM"));
  const QTime t = local.time();
  return day + QStringLiteral(", ") + QString::number(local.date().day()) + QStringLiteral(". ") +
         month + QLatin1Char(' ') + QString::number(local.date().year()) + QLatin1Char(' ') +
         QStringLiteral("%1").arg(t.hour(), 2, 10, QLatin1Char('0')) + sep +
         QStringLiteral("%1").arg(t.minute(), 2, 10, QLatin1Char('0')) + sep +
         QStringLiteral("%1").arg(t.second(), 2, 10, QLatin1Char('0'));
}

std::optional<QDateTime> GetFileDate(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return std::nullopt;
  const QDateTime written = info.lastModified().toLocalTime();
  if (!written.isValid()) return std::nullopt;
  // A year outside 1980-2107 makes DosDateTime throw here rather than give nullopt.
  return DosDateTime(written);
}

}  // namespace picupload::ui
