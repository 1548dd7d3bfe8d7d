/*
 * Formats a time point as a medium date and short time through an ICU formatter built once per
 * object, so locale and time zone are settled at construction and a call only formats.
 */
#include "Parlune/windows/history/TranscriptDates.h"

#include "core/Error.h"

namespace parlune::windows::history {

struct MediumDateShortTimeFormatter::Formatter {
    std::unique_ptr<icu::DateFormat> icu;
};

MediumDateShortTimeFormatter::MediumDateShortTimeFormatter(const DateFormatting& formatting)
    : m_formatter(std::make_unique<Formatter>(
          Formatter{std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateTimeInstance(
              icu::DateFormat::kMedium, icu::DateFormat::kShort, transcripts::localeOf(formatting)))}))
{
    // ICU's factory reports failure with null, so this test has to come before the dereference
    // below.
    if (!m_formatter->icu)
        throw Error("Could not create the transcript date formatter.");
    // The formatter takes ownership of the zone.
    m_formatter->icu->adoptTimeZone(transcripts::newTimeZone(formatting.timeZone));
}

MediumDateShortTimeFormatter::~MediumDateShortTimeFormatter() = default;

std::string MediumDateShortTimeFormatter::operator()(TimePoint t) const
{
    return transcripts::formatDate(*m_formatter->icu, t);
}

std::string mediumDateShortTimeText(TimePoint t, const DateFormatting& formatting)
{
    return MediumDateShortTimeFormatter(formatting)(t);
}

} // namespace parlune::windows::history
