#pragma once

// Dates as lists of transcripts show them.

#include "Parlune/captions/MeetingTranscriptExport.h"

#include <string>

namespace parlune::captions {

// The locale's medium date and short time ("Mar 5, 2026, 2:07 PM" in US English, "05.03.2026, 14:07"
// in German). Throws parlune::Error when ICU has no formatter for the locale.
std::string mediumDateShortTimeText(TimePoint t, const DateFormatting& formatting = {});

} // namespace parlune::captions
