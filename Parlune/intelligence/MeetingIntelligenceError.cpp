/*
 * Builds the error values of the notes engine and turns a caught exception into the text the
 * window shows. Kinds without a payload take a fixed text through one switch, while the two kinds
 * with one have factories of their own. The unsupported-language factory gets its wording from
 * languageDisplayName and falls back to the bare code.
 */
#include "Parlune/intelligence/MeetingIntelligenceError.h"

#include "Parlune/intelligence/NotesTexts.h"
#include "core/Console.h"
#include "platform/model_hub/HubError.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace parlune::intelligence {

// The two payload kinds throw logic_error here, so their own factories must be used. The switch
// has no default label, which lets a compiler warn when a new kind is not handled.
MeetingIntelligenceError MeetingIntelligenceError::of(MeetingIntelligenceErrorKind kind)
{
    std::string_view message;
    switch (kind) {
    case MeetingIntelligenceErrorKind::emptyInput: message = texts::emptyInput; break;
    case MeetingIntelligenceErrorKind::inputTooLong: message = texts::inputTooLong; break;
    case MeetingIntelligenceErrorKind::outputTooLong: message = texts::outputTooLong; break;
    case MeetingIntelligenceErrorKind::incompleteOutput: message = texts::incompleteOutput; break;
    case MeetingIntelligenceErrorKind::invalidOutput: message = texts::invalidOutput; break;
    case MeetingIntelligenceErrorKind::invalidEvidence: message = texts::invalidEvidence; break;
    case MeetingIntelligenceErrorKind::modelUnavailable: message = texts::modelUnavailable; break;
    case MeetingIntelligenceErrorKind::unavailable:
    case MeetingIntelligenceErrorKind::unsupportedLanguage:
        throw std::logic_error("this notes error carries a payload");
    }
    return MeetingIntelligenceError(kind, std::string(message), {});
}

std::string describeFailure(const std::exception_ptr& error)
{
    // Rethrowing is the way to recover the type behind an exception_ptr; the hub handler must
    // precede the catch-all.
    try {
        std::rethrow_exception(error);
    } catch (const hub::HubError& e) {
        console::write(std::string(console::kMeetingNotes) + "Local model download failed: " + e.what());
        if (e.kind() == hub::HubErrorKind::network)
            return std::string(texts::modelHubUnreachable);
        return std::string(texts::modelDownloadFailedLead) + hub::HubError::fixedMessage(e.kind());
    } catch (...) {
        return describeException(std::current_exception());
    }
}

MeetingIntelligenceError MeetingIntelligenceError::unavailable(std::string message)
{
    // The text is copied before the move, since argument evaluation order is unspecified and both
    // arguments come from message.
    const std::string text = message;
    return MeetingIntelligenceError(MeetingIntelligenceErrorKind::unavailable, text, std::move(message));
}

std::string languageDisplayName(const std::string& languageCode, std::string_view displayLocale)
{
    // ICU calls do nothing when handed a failed status, so it must start as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale language = icu::Locale::forLanguageTag(languageCode, status);
    if (U_FAILURE(status))
        return {};
    const icu::Locale display =
        displayLocale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(displayLocale).c_str());
    icu::UnicodeString name;
    language.getDisplayName(display, name);
    std::string out;
    name.toUTF8String(out);
    return out;
}

MeetingIntelligenceError MeetingIntelligenceError::unsupportedLanguage(const std::string& languageCode,
                                                                       std::string_view displayLocale)
{
    std::string name = languageDisplayName(languageCode, displayLocale);
    // ICU echoes a code it cannot name; that, like an empty name, shows the code itself.
    if (name.empty())
        name = languageCode;
    // The payload stays the code even when the message shows a name: for "de" the text may say
    // German while payload() returns "de".
    return MeetingIntelligenceError(
        MeetingIntelligenceErrorKind::unsupportedLanguage,
        std::string(texts::unsupportedLanguageLead) + name + std::string(texts::unsupportedLanguageEnd), languageCode);
}

} // namespace parlune::intelligence
