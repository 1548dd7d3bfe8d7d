#pragma once

// Dates as lists of transcripts show them.

#include "Parlune/transcripts/DateFormatting.h"

#include <memory>
#include <string>

namespace parlune::windows::history {

using transcripts::DateFormatting;
using transcripts::TimePoint;

// The locale's medium date and short time ("Mar 5, 2026, 2:07 PM" in US English, "05.03.2026, 14:07"
// in German). Throws parlune::Error when ICU has no formatter for the locale.
std::string mediumDateShortTimeText(TimePoint t, const DateFormatting& formatting = {});

// The same through one formatter, for a list of many dates (making one costs far more than a use).
// Its constructor throws parlune::Error as above. One thread at a time.
class MediumDateShortTimeFormatter {
public:
    explicit MediumDateShortTimeFormatter(const DateFormatting& formatting = {});
    ~MediumDateShortTimeFormatter();
    MediumDateShortTimeFormatter(const MediumDateShortTimeFormatter&) = delete;
    MediumDateShortTimeFormatter& operator=(const MediumDateShortTimeFormatter&) = delete;

    std::string operator()(TimePoint t) const;

private:
    struct Formatter;
    std::unique_ptr<Formatter> m_formatter;
};

} // namespace parlune::windows::history
