#pragma once

// The operating system's own on-device language model, as the meeting-notes engine uses it: its tier
// (which features the system offers), its availability, its context size and token counts, the
// languages it supports and one-prompt sessions. Linux has no such model: the system layer reports
// it unavailable. The tier is explicit so that every branch of the callers can be driven by a fake.

#include "core/Cancellation.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlune::system_language_model {

// What the system offers, oldest first.
enum class Tier {
    none,              // no system model at all
    fixedWindow,       // a model with a 4096-token window; sizes can only be estimated
    tokenCounting,     // the model reports its context size and counts tokens
    completionReports, // responses also report their output tokens and whether they are complete
};

enum class Availability {
    available,
    deviceNotEligible,
    notEnabled,
    modelNotReady,
    notOnThisSystem, // the platform has no system model (Linux)
    otherReason,
};

struct Response {
    std::string text;
    std::optional<int> outputTokens; // completionReports only
    bool isComplete = true;          // completionReports only
};

class SystemLanguageModel {
public:
    virtual ~SystemLanguageModel() = default;

    virtual Tier tier() const = 0;
    virtual Availability availability() const = 0;
    // tokenCounting and later.
    virtual int contextSize() const = 0;
    virtual int tokenCount(std::string_view text, bool asInstructions) const = 0;
    // A language code ("de", "zh-Hans") the model can work in.
    virtual bool supportsLanguage(std::string_view languageCode) const = 0;
    // One new session with `instructions` and no tools, answering `prompt` at temperature 0.
    // Throws the system's errors or CancelledError.
    virtual Response respond(std::string_view instructions, std::string_view prompt, int maximumResponseTokens,
                             const CancellationToken& cancellation) = 0;
};

// The system's model on this platform: none, so it is always unavailable.
std::shared_ptr<SystemLanguageModel> systemLanguageModel();

} // namespace parlune::system_language_model
