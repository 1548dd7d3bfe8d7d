#pragma once

// The notes engine's errors, each with its fixed user-facing message.

#include "core/Error.h"

#include <string>
#include <string_view>

namespace parlune::intelligence {

enum class MeetingIntelligenceErrorKind {
    unavailable,
    unsupportedLanguage,
    emptyInput,
    inputTooLong,
    outputTooLong,
    incompleteOutput,
    invalidOutput,
    invalidEvidence,
    modelUnavailable,
};

class MeetingIntelligenceError : public TypedError<MeetingIntelligenceErrorKind> {
public:
    // The cases without a payload.
    static MeetingIntelligenceError of(MeetingIntelligenceErrorKind kind);
    static MeetingIntelligenceError unavailable(std::string message);
    // The language named in `displayLocale` (empty: the user's), or the code itself when it has no name.
    static MeetingIntelligenceError unsupportedLanguage(const std::string& languageCode,
                                                        std::string_view displayLocale = {});

    const std::string& payload() const noexcept { return m_payload; }

private:
    MeetingIntelligenceError(MeetingIntelligenceErrorKind kind, const std::string& message, std::string payload)
        : TypedError(kind, message), m_payload(std::move(payload))
    {
    }
    std::string m_payload;
};

// What the window says of a failure: a failed download of the local model in words (the model's
// repository and the transfer's reason go to the console instead), anything else its own message.
std::string describeFailure(const std::exception_ptr& error);

// The name of a language code in a locale (empty: the user's); none when the locale has no name for it.
std::string languageDisplayName(const std::string& languageCode, std::string_view displayLocale = {});

} // namespace parlune::intelligence
