// Dates as the user reads them: the format of the user's locale, with the
// year in full and the seconds shown, so a date is never mistaken for another
// ("12-12-26" could be three different days).
#pragma once

#include <QDateTime>
#include <QLocale>
#include <cstdint>
#include <string>

namespace kv {

// The moment of Unix seconds as its fields read (the readers keep a
// volume's local times as they are, so no time zone is applied); empty for 0.
std::string LocaleDateTimeText(uint32_t unixSeconds, const QLocale& locale = QLocale());
// A moment as the clock shows it (reports stamp the time they were made).
std::string LocaleDateTimeText(const QDateTime& moment, const QLocale& locale = QLocale());

}  // namespace kv
