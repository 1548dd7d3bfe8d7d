/*
 * Decides what a caption shows and in which colours. An item is first copied into CaptionFields as
 * plain strings, and the rules for text, speaker and translation work on that copy. The overloads
 * that take an item or the settings only gather values and hand them to those rules. Languages are
 * compared through ICU, and the palette maps a scheme to fixed colours.
 */
#include "Parlune/captions/CaptionPresentation.h"

#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "core/Text.h"

#include <unicode/uloc.h>

#include <array>

namespace parlune::captions {

namespace {

std::optional<std::string> utf8(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return text->toStdString();
}

// The platform's minimal form of a language identifier ("en-US" and "en" both give "en").
std::string minimalLanguageIdentifier(std::string_view identifier)
{
    // ICU's C functions need a terminated string, which a string_view does not promise.
    const std::string tag(identifier);
    std::array<char, ULOC_FULLNAME_CAPACITY> full{};
    UErrorCode status = U_ZERO_ERROR;
    int32_t parsed = 0;
    // ICU may accept just the leading part of a tag without reporting an error; parsed tells how
    // far it read, hence the length check below.
    uloc_forLanguageTag(tag.c_str(), full.data(), static_cast<int32_t>(full.size()), &parsed, &status);
    // Identifiers in ICU's own form ("en_US") are not language tags; take them as they are.
    if (U_FAILURE(status) || parsed != static_cast<int32_t>(tag.size())) {
        // ICU functions return at once when handed a failed status, so it is cleared before each
        // new attempt.
        status = U_ZERO_ERROR;
        uloc_canonicalize(tag.c_str(), full.data(), static_cast<int32_t>(full.size()), &status);
        if (U_FAILURE(status))
            return tag;
    }
    std::array<char, ULOC_FULLNAME_CAPACITY> minimal{};
    status = U_ZERO_ERROR;
    uloc_minimizeSubtags(full.data(), minimal.data(), static_cast<int32_t>(minimal.size()), &status);
    if (U_FAILURE(status))
        return full.data();
    return minimal.data();
}

constexpr CaptionColor rgb(double r, double g, double b)
{
    return {r, g, b, 1};
}

} // namespace

ColorScheme resolvedColorScheme(CaptionAppearance appearance, ColorScheme surrounding)
{
    switch (appearance) {
    case CaptionAppearance::light: return ColorScheme::light;
    case CaptionAppearance::dark: return ColorScheme::dark;
    case CaptionAppearance::system: break;
    }
    return surrounding;
}

bool captionsAreDark(const AppSettings* settings, bool surroundingDark)
{
    const CaptionAppearance appearance = settings ? settings->captionAppearance() : CaptionAppearance::system;
    return resolvedColorScheme(appearance, surroundingDark ? ColorScheme::dark : ColorScheme::light) ==
           ColorScheme::dark;
}

// Sorts a label by exact, case-sensitive match after trimming: " Speaker 3 " becomes Numbered 3,
// while "Speaker 5" and "speaker 1" stay Named with their text. A blank label means no speaker.
std::optional<CaptionSpeaker> CaptionSpeaker::fromLabel(const std::optional<std::string>& speakerLabel)
{
    if (!speakerLabel)
        return std::nullopt;
    const std::string label = text::trimmed(*speakerLabel);
    if (label.empty())
        return std::nullopt;
    for (int n = 1; n <= 4; ++n)
        if (label == "Speaker " + std::to_string(n))
            return CaptionSpeaker{Numbered{n}};
    if (label == "Multiple speakers")
        return CaptionSpeaker{Multiple{}};
    return CaptionSpeaker{Named{label}};
}

// Gives back the trimmed text that fromLabel read, so the fixed strings in both must stay the
// same.
std::string CaptionSpeaker::label() const
{
    if (const auto* numbered = std::get_if<Numbered>(&value))
        return "Speaker " + std::to_string(numbered->number);
    if (const auto* named = std::get_if<Named>(&value))
        return named->text;
    return "Multiple speakers";
}

CaptionFields CaptionFields::of(const TranscriptionItem& item)
{
    // Values are matched by position, so this order must follow the declaration of CaptionFields.
    return {
        item.originalText().toStdString(), item.translatedText().toStdString(), utf8(item.retainedTranslationText()),
        item.isTranslationUpdatePending(), utf8(item.speakerLabel()),           item.languageDetected().toStdString()};
}

// The current translation wins, and a blank one gives way to the retained translation, marked as
// previous. Trimmed copies serve only for the tests; the shown strings keep their white space.
// With source "Hello", a blank translation and "Hallo" retained, the result is "Hallo" with
// isPreviousTranslation set.
CaptionPresentation CaptionPresentation::make(const CaptionFields& fields)
{
    const std::string source = text::trimmed(fields.originalText);
    const std::string current = text::trimmed(fields.translatedText);
    const std::string candidate =
        !current.empty() ? fields.translatedText : fields.retainedTranslationText.value_or(std::string());

    CaptionPresentation presentation;
    if (!source.empty())
        presentation.sourceText = fields.originalText;
    const std::string trimmedCandidate = text::trimmed(candidate);
    // A translation identical to the speech is never shown.
    if (!trimmedCandidate.empty() && trimmedCandidate != source) {
        presentation.translationText = candidate;
        // A pending update is reported only beside a previous translation, not while current text
        // is shown.
        if (current.empty()) {
            presentation.isPreviousTranslation = true;
            presentation.isTranslationUpdating = fields.isTranslationUpdatePending;
        }
    }
    presentation.speaker = CaptionSpeaker::fromLabel(fields.speakerLabel);
    return presentation;
}

CaptionPresentation CaptionPresentation::make(const TranscriptionItem& item)
{
    return make(CaptionFields::of(item));
}

// Tells whether a value names no single language that could be compared. Case is ignored, so
// "Auto" counts, and "en -> de" counts by its spaced arrow, while "en->de" does not.
bool isPlaceholderLanguage(std::string_view language)
{
    const std::string lower = text::lowercased(language);
    if (lower.empty() || lower == "auto" || lower == "unknown" || lower == "detected" || lower == "openai")
        return true;
    // The cloud realtime route labels its turns with the language pair it translates between.
    return lower.find(" -> ") != std::string::npos;
}

// The tests run in order and the first that applies decides; the languages are compared only when
// the texts have not settled the matter.
bool shouldShowCaptionTranslation(const CaptionFields& fields, TranslationMethod method,
                                  std::string_view sourceLanguage, std::string_view targetLanguage)
{
    if (method == TranslationMethod::off)
        return false;
    const CaptionPresentation presentation = CaptionPresentation::make(fields);
    if (!presentation.sourceText)
        return false;
    // make also leaves translationText unset when no translation exists yet; the blank test keeps
    // that case apart and lets it go on to the languages.
    if (!text::isBlank(fields.translatedText) && !presentation.translationText)
        return false; // the translation equals the speech
    // The view may point into fields, which outlives this call.
    const std::string_view spoken =
        sourceLanguage == "auto" ? std::string_view(fields.languageDetected) : sourceLanguage;
    // While the spoken language is not known the translation is allowed, since a match with the
    // target cannot be shown.
    if (isPlaceholderLanguage(spoken))
        return true;
    // Spoken "en-US" with target "en" gives false, but "en-GB" stays distinct from "en" and gives
    // true.
    return minimalLanguageIdentifier(spoken) != minimalLanguageIdentifier(targetLanguage);
}

bool shouldShowCaptionTranslation(const TranscriptionItem& item, const AppSettings& settings)
{
    const auto& store = settings.preferences();
    return shouldShowCaptionTranslation(CaptionFields::of(item), settings.translationMethod(),
                                        store.stringValue(keys::sourceLanguage).value_or("auto"),
                                        store.stringValue(keys::targetLanguage).value_or("en"));
}

CaptionColor CaptionPalette::background() const
{
    return colorScheme == ColorScheme::light ? rgb(0.985, 0.988, 1.0) : rgb(0.085, 0.12, 0.2);
}

CaptionColor CaptionPalette::headerBackground() const
{
    return colorScheme == ColorScheme::light ? rgb(0.955, 0.965, 0.985) : rgb(0.12, 0.16, 0.25);
}

CaptionColor CaptionPalette::border() const
{
    // The dark border is translucent white, so its look depends on what lies beneath it.
    return colorScheme == ColorScheme::light ? rgb(0.86, 0.89, 0.94) : CaptionColor{1, 1, 1, 0.12};
}

CaptionColor CaptionPalette::primaryText() const
{
    return colorScheme == ColorScheme::light ? rgb(0.19, 0.22, 0.30) : rgb(0.92, 0.94, 0.98);
}

CaptionColor CaptionPalette::secondaryText() const
{
    return colorScheme == ColorScheme::light ? rgb(0.39, 0.44, 0.53) : rgb(0.65, 0.71, 0.82);
}

CaptionColor CaptionPalette::accent() const
{
    return colorScheme == ColorScheme::light ? rgb(0.24, 0.37, 0.71) : rgb(0.59, 0.73, 1.0);
}

// Named and multiple speakers share the secondary text colour. fromLabel yields the numbers 1 to 4
// only, so a fifth colour needs a new case here and a longer loop there.
CaptionColor CaptionPalette::speakerColor(const CaptionSpeaker& speaker) const
{
    const bool light = colorScheme == ColorScheme::light;
    if (const auto* numbered = std::get_if<CaptionSpeaker::Numbered>(&speaker.value)) {
        switch (numbered->number) {
        case 1: return accent();
        case 2: return light ? rgb(0.48, 0.35, 0.66) : rgb(0.79, 0.68, 0.96);
        case 3: return light ? rgb(0.19, 0.47, 0.43) : rgb(0.47, 0.80, 0.75);
        case 4: return light ? rgb(0.61, 0.39, 0.18) : rgb(0.94, 0.74, 0.51);
        default: break;
        }
    }
    return secondaryText();
}

} // namespace parlune::captions
