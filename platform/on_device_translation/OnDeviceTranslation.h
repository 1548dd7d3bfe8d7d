#pragma once

// On-device translation of short texts between language pairs, behind an interface so that the
// application can run over Apertium or over a scripted fake.

#include <memory>
#include <string>
#include <string_view>

#include "core/Cancellation.h"
#include "core/Error.h"

namespace parlune::on_device_translation {

// Languages are BCP 47 codes ("en", "en-US", "es").
struct LanguagePair {
    std::string source;
    std::string target;
    bool operator==(const LanguagePair&) const = default;
};

// installed: translation works now; supported: the engine knows the pair but its data is not
// installed; unsupported: the engine has no such pair; unknown: the engine could not tell.
enum class Availability { installed, supported, unsupported, unknown };

enum class TranslationErrorKind { notInstalled, unsupportedPair, engineFailed, timedOut };
class TranslationError : public TypedError<TranslationErrorKind> {
public:
    using TypedError::TypedError;
};

// A translator for one pair. Not thread-safe: one caller at a time.
class TranslationSession {
public:
    virtual ~TranslationSession() = default;
    // Translates `text` as it stands (no trimming). Throws TranslationError, or CancelledError
    // when `cancellation` is cancelled while it runs.
    virtual std::string translate(std::string_view text, const CancellationToken& cancellation) = 0;
};

class TranslationEngine {
public:
    virtual ~TranslationEngine() = default;
    // False when the engine itself is missing from this system.
    virtual bool isAvailable() const = 0;
    virtual Availability availability(const LanguagePair& pair) const = 0;
    // A session for an installed pair; throws TranslationError otherwise.
    virtual std::unique_ptr<TranslationSession> makeSession(const LanguagePair& pair) = 0;
    // Makes the pair's data ready. Throws TranslationError when that cannot be done from here
    // (the message says what the user must do).
    virtual void prepare(const LanguagePair& pair) = 0;
};

} // namespace parlune::on_device_translation
