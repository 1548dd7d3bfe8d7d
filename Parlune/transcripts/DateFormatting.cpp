/*
 * Converts between the transcripts' time points and ICU's millisecond doubles, and turns stored
 * locale and zone names into ICU objects; formatDate passes its moment through toUDate.
 */
#include "Parlune/transcripts/DateFormatting.h"

#include <unicode/unistr.h>

#include <cstdint>

namespace parlune::transcripts {

UDate toUDate(TimePoint t)
{
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

TimePoint fromUDate(UDate date)
{
    // The integer cast drops a fraction toward zero, so -1.5 becomes -1, a slightly later moment.
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(date))));
}

icu::TimeZone* newTimeZone(std::string_view id)
{
    if (id.empty())
        return icu::TimeZone::createDefault();
    // ICU answers an unknown identifier with a zone on GMT rules, not null, so a misspelt one
    // formats in GMT.
    return icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), id.size())));
}

icu::Locale localeOf(const DateFormatting& formatting)
{
    return formatting.locale.empty() ? icu::Locale::getDefault() : icu::Locale(formatting.locale.c_str());
}

std::string formatDate(icu::DateFormat& formatter, TimePoint t)
{
    icu::UnicodeString out;
    formatter.format(toUDate(t), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

} // namespace parlune::transcripts
