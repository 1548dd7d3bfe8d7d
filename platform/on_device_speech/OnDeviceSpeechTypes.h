#pragma once

// Values that travel between the on-device recognizer and the session: supported languages, the
// support report for one locale, timed results and the errors with their user-facing messages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"

namespace parlune::on_device_speech {

struct OnDeviceSpeechLanguage {
    std::string id;   // locale identifier, e.g. "en-US"
    std::string name; // display name in the user's locale, or the identifier
    bool operator==(const OnDeviceSpeechLanguage&) const = default;
};

enum class OnDeviceSpeechAssetStatus { unavailable, notInstalled, downloading, installed };
std::string_view toString(OnDeviceSpeechAssetStatus status);

struct OnDeviceSpeechSupport {
    bool isAvailable = false;
    std::vector<OnDeviceSpeechLanguage> languages;
    std::optional<std::string> selectedLocaleID;
    OnDeviceSpeechAssetStatus assetStatus = OnDeviceSpeechAssetStatus::unavailable;
    std::optional<std::string> message;
    bool operator==(const OnDeviceSpeechSupport&) const = default;
};

// One recognised stretch of speech; times in seconds since the first appended sample.
struct OnDeviceSpeechResult {
    double startTime = 0;
    double endTime = 0;
    std::string text;
    bool isFinal = false;
    bool operator==(const OnDeviceSpeechResult&) const = default;
};

enum class OnDeviceSpeechErrorKind {
    unavailable,
    chooseLanguage,
    unsupportedLanguage,
    assetsMissing,
    busy,
    notRunning,
    audioFormat,
    audioConversion,
    finishTimedOut,
};

std::string_view messageOf(OnDeviceSpeechErrorKind kind);

class OnDeviceSpeechError : public TypedError<OnDeviceSpeechErrorKind> {
public:
    explicit OnDeviceSpeechError(OnDeviceSpeechErrorKind kind) : TypedError(kind, std::string(messageOf(kind))) {}
};

} // namespace parlune::on_device_speech
