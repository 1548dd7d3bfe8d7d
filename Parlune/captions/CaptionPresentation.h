#pragma once

// What every caption view shows of a turn and in which colours: the source text, the translation
// (current or the previous one still on show), the speaker, whether a translation row belongs under
// the caption, and the caption palette of the light and dark schemes. Pure functions; the record
// overloads only read the record.

#include "Parlune/settings/SettingsTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace parlune {
class AppSettings;
}

namespace parlune::captions {

class TranscriptionItem;

enum class ColorScheme { light, dark };

// The scheme captions are drawn in: `system` follows the surrounding interface.
ColorScheme resolvedColorScheme(CaptionAppearance appearance, ColorScheme surrounding);
// Whether captions are drawn dark under these settings (none: follow the surrounding interface).
bool captionsAreDark(const AppSettings* settings, bool surroundingDark);

struct CaptionSpeaker {
    struct Numbered {
        int number = 0;
        bool operator==(const Numbered&) const = default;
    };
    struct Named {
        std::string text;
        bool operator==(const Named&) const = default;
    };
    struct Multiple {
        bool operator==(const Multiple&) const = default;
    };
    std::variant<Numbered, Named, Multiple> value;

    bool operator==(const CaptionSpeaker&) const = default;

    // "Speaker 1" … "Speaker 4" and "Multiple speakers" (trimmed) are recognised; any other non-blank
    // label is a name; an absent or blank label gives no speaker.
    static std::optional<CaptionSpeaker> fromLabel(const std::optional<std::string>& speakerLabel);
    std::string label() const;
};

// The caption fields the presentation reads, as UTF-8.
struct CaptionFields {
    std::string originalText;
    std::string translatedText;
    std::optional<std::string> retainedTranslationText;
    bool isTranslationUpdatePending = false;
    std::optional<std::string> speakerLabel;
    std::string languageDetected;

    static CaptionFields of(const TranscriptionItem& item);
};

struct CaptionPresentation {
    std::optional<std::string> sourceText;      // absent when the speech is blank
    std::optional<std::string> translationText; // absent when no translation is worth showing
    bool isPreviousTranslation = false;
    bool isTranslationUpdating = false;
    std::optional<CaptionSpeaker> speaker;

    bool operator==(const CaptionPresentation&) const = default;

    static CaptionPresentation make(const CaptionFields& fields);
    static CaptionPresentation make(const TranscriptionItem& item);
};

// The spoken-language values that name no language ("", "auto", "unknown", "detected", "openai" in
// any case, and the "SRC -> TGT" pair of the cloud realtime route).
bool isPlaceholderLanguage(std::string_view language);

// Whether a caption carries a translation row. `sourceLanguage` and `targetLanguage` are the
// preferences as stored ("auto" and "en" when missing).
bool shouldShowCaptionTranslation(const CaptionFields& fields, TranslationMethod method,
                                  std::string_view sourceLanguage, std::string_view targetLanguage);
bool shouldShowCaptionTranslation(const TranscriptionItem& item, const AppSettings& settings);

// sRGB components on a 0 to 1 scale.
struct CaptionColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;
    bool operator==(const CaptionColor&) const = default;
};

struct CaptionPalette {
    ColorScheme colorScheme = ColorScheme::light;

    CaptionColor background() const;
    CaptionColor headerBackground() const;
    CaptionColor border() const;
    CaptionColor primaryText() const;
    CaptionColor secondaryText() const;
    CaptionColor accent() const;
    // Speakers 1 to 4 have colours of their own; every other speaker takes the secondary text colour.
    CaptionColor speakerColor(const CaptionSpeaker& speaker) const;
};

} // namespace parlune::captions
