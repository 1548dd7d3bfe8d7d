#pragma once

// Values that travel between the on-device recognizer and the session: supported languages, the
// support report for one locale, timed results and the errors with their user-facing messages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"

namespace parlune::on_device_speech {

struct AppleSpeechLanguage {
    std::string id;   // locale identifier, e.g. "en-US"
    std::string name; // display name in the user's locale, or the identifier
    bool operator==(const AppleSpeechLanguage&) const = default;
};

enum class AppleSpeechAssetStatus { unavailable, notInstalled, downloading, installed };
std::string_view toString(AppleSpeechAssetStatus status);

struct AppleSpeechSupport {
    bool isAvailable = false;
    std::vector<AppleSpeechLanguage> languages;
    std::optional<std::string> selectedLocaleID;
    AppleSpeechAssetStatus assetStatus = AppleSpeechAssetStatus::unavailable;
    std::optional<std::string> message;
    bool operator==(const AppleSpeechSupport&) const = default;
};

// One recognised stretch of speech; times in seconds since the first appended sample.
struct AppleSpeechResult {
    double startTime = 0;
    double endTime = 0;
    std::string text;
    bool isFinal = false;
    bool operator==(const AppleSpeechResult&) const = default;
};

enum class AppleSpeechErrorKind {
    unavailable,
    chooseLanguage,
    unsupportedLanguage,
    assetsMissing,
    busy,
    notRunning,
    audioFormat,
    audioConversion,
    inputOverflow,
    finishTimedOut,
};

std::string_view messageOf(AppleSpeechErrorKind kind);

class AppleSpeechError : public TypedError<AppleSpeechErrorKind> {
public:
    explicit AppleSpeechError(AppleSpeechErrorKind kind) : TypedError(kind, std::string(messageOf(kind))) {}
};

} // namespace parlune::on_device_speech
