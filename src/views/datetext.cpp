/*
 * Formats a moment with the locale's short formats, widened where needed; the overload for Unix
 * seconds builds a UTC moment and passes it on.
 */
#include "views/datetext.h"

#include <QDateTime>
#include <QTimeZone>

namespace kv {

std::string LocaleDateTimeText(const QDateTime& moment, const QLocale& locale) {
    QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    // Without this check, "yyyy" would be matched twice and grow to "yyyyyyyy".
    if (!dateFormat.contains(QLatin1String("yyyy"))) {
        dateFormat.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    }
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // A format of "HH:mm" becomes "HH:mm:ss".
    if (!timeFormat.contains(QLatin1Char('s'))) {
        timeFormat.replace(QLatin1String("mm"), QLatin1String("mm:ss"));
    }
    return (locale.toString(moment.date(), dateFormat) + QLatin1Char(' ') +
            locale.toString(moment.time(), timeFormat))
        .toStdString();
}

std::string LocaleDateTimeText(uint32_t unixSeconds, const QLocale& locale) {
    if (unixSeconds == 0) {
        return {};
    }
    return LocaleDateTimeText(
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(unixSeconds), QTimeZone::utc()), locale);
}

}  // namespace kv
