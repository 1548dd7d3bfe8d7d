#pragma once

// Moments and how they are written: the time point transcripts use and the locale and time zone their
// dates are formatted in, with the few ICU steps every date text of theirs takes.

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <chrono>
#include <string>
#include <string_view>

namespace parlune::transcripts {

// Milliseconds, as ICU counts them; wide enough for the start of year 1.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// How dates are written: an ICU locale and a time-zone identifier; empty means the user's own.
struct DateFormatting {
    std::string locale;
    std::string timeZone;
};

// A new zone for the identifier (the user's own when empty), for a formatter or calendar to adopt.
icu::TimeZone* newTimeZone(std::string_view id);
// The formatting's locale, or the user's when it names none.
icu::Locale localeOf(const DateFormatting& formatting);
// `t` through `formatter`, as UTF-8.
std::string formatDate(icu::DateFormat& formatter, TimePoint t);

UDate toUDate(TimePoint t);
TimePoint fromUDate(UDate date);

} // namespace parlune::transcripts
