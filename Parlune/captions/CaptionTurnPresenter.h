#pragma once

// What the caption turn view draws for one turn: the text size, which speaker slot and which
// translation card show, the language code, the draft marker and the colours. `CaptionTurnLayout`
// is the rule as a pure function of the turn's fields; `CaptionTurnPresenter` recomputes it whenever
// one of its turn's fields or one of its inputs changes, so only that turn's row redraws.

#include "Parlune/captions/CaptionPresentation.h"
#include "Parlune/captions/TranscriptionItem.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>
#include <string_view>

namespace parlune::captions {

// The language code shown under a caption: the detected language trimmed and upper-cased, or absent
// when it is empty, "unknown", "detected" or "en" in any case.
std::optional<std::string> languageBadgeText(std::string_view languageDetected);

struct CaptionTurnLayout {
    enum class SpeakerSlot { none, reserved, badge };
    enum class SpeakerSymbol { none, person, people };
    enum class TranslationBlock { none, card, placeholder };

    double textSize = 14;   // never below 14
    double lineSpacing = 0; // between the lines of a caption text
    CaptionPresentation presentation;
    SpeakerSlot speakerSlot = SpeakerSlot::none;
    std::string speakerBadgeText; // the number of a numbered speaker
    SpeakerSymbol speakerSymbol = SpeakerSymbol::none;
    std::optional<std::string> languageBadgeText;
    bool reservesTranslationSpace = false;
    TranslationBlock translationBlock = TranslationBlock::none;
    bool translationRetainsHeight = false;
    std::string translationStatus; // "Updating…", "Previous translation" or empty
    double cardTopPadding = 0;
    bool showsPreparingTranslation = false;
    bool showsDraftBadge = false;

    static CaptionTurnLayout make(const CaptionFields& fields, bool isFinal, double fontSize, bool translationEnabled,
                                  bool reserveSpeakerSpace);
};

QColor toQColor(const CaptionColor& color, double opacity = 1);

class CaptionTurnPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::captions::TranscriptionItem* item READ item WRITE setItem NOTIFY inputsChanged)
    Q_PROPERTY(double fontSize READ fontSize WRITE setFontSize NOTIFY inputsChanged)
    Q_PROPERTY(bool translationEnabled READ translationEnabled WRITE setTranslationEnabled NOTIFY inputsChanged)
    Q_PROPERTY(bool reserveSpeakerSpace READ reserveSpeakerSpace WRITE setReserveSpeakerSpace NOTIFY inputsChanged)
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY inputsChanged)

    Q_PROPERTY(double textSize READ textSize NOTIFY changed)
    Q_PROPERTY(double lineSpacing READ lineSpacing NOTIFY changed)
    Q_PROPERTY(bool showsSpeakerBadge READ showsSpeakerBadge NOTIFY changed)
    // No speaker, but a blank badge-sized square keeps turns lined up.
    Q_PROPERTY(bool showsSpeakerSpace READ showsSpeakerSpace NOTIFY changed)
    Q_PROPERTY(QString speakerBadgeText READ speakerBadgeText NOTIFY changed)
    Q_PROPERTY(QString speakerSymbol READ speakerSymbol NOTIFY changed)
    Q_PROPERTY(QString speakerLabel READ speakerLabel NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(bool hasSourceText READ hasSourceText NOTIFY changed)
    Q_PROPERTY(QString sourceText READ sourceText NOTIFY changed)
    Q_PROPERTY(bool showsTranslationCard READ showsTranslationCard NOTIFY changed)
    // An invisible card the size of the source text's card holds the place of an awaited translation.
    Q_PROPERTY(bool showsPlaceholderCard READ showsPlaceholderCard NOTIFY changed)
    Q_PROPERTY(bool translationRetainsHeight READ translationRetainsHeight NOTIFY changed)
    // The card's text: the translation, or for the placeholder card the source text.
    Q_PROPERTY(QString cardText READ cardText NOTIFY changed)
    Q_PROPERTY(QString translationStatus READ translationStatus NOTIFY changed)
    Q_PROPERTY(double cardTopPadding READ cardTopPadding NOTIFY changed)
    Q_PROPERTY(bool showsPreparingTranslation READ showsPreparingTranslation NOTIFY changed)
    Q_PROPERTY(QString languageBadgeText READ languageBadgeText NOTIFY changed)
    Q_PROPERTY(bool showsDraftBadge READ showsDraftBadge NOTIFY changed)

    Q_PROPERTY(QColor primaryTextColor READ primaryTextColor NOTIFY changed)
    Q_PROPERTY(QColor secondaryTextColor READ secondaryTextColor NOTIFY changed)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY changed)
    Q_PROPERTY(QColor speakerColor READ speakerColor NOTIFY changed)
    Q_PROPERTY(QColor speakerBadgeFill READ speakerBadgeFill NOTIFY changed)
    Q_PROPERTY(QColor translationBarColor READ translationBarColor NOTIFY changed)
    Q_PROPERTY(QColor draftBadgeFill READ draftBadgeFill NOTIFY changed)

public:
    explicit CaptionTurnPresenter(QObject* parent = nullptr);

    TranscriptionItem* item() const { return m_item; }
    void setItem(TranscriptionItem* item);
    double fontSize() const { return m_fontSize; }
    void setFontSize(double value);
    bool translationEnabled() const { return m_translationEnabled; }
    void setTranslationEnabled(bool value);
    bool reserveSpeakerSpace() const { return m_reserveSpeakerSpace; }
    void setReserveSpeakerSpace(bool value);
    bool dark() const { return m_dark; }
    void setDark(bool value);

    const CaptionTurnLayout& layout() const { return m_layout; }
    // How often the turn was recomputed: a revision of another turn must leave it alone.
    int revision() const { return m_revision; }

    double textSize() const { return m_layout.textSize; }
    double lineSpacing() const { return m_layout.lineSpacing; }
    bool showsSpeakerBadge() const { return m_layout.speakerSlot == CaptionTurnLayout::SpeakerSlot::badge; }
    bool showsSpeakerSpace() const { return m_layout.speakerSlot == CaptionTurnLayout::SpeakerSlot::reserved; }
    QString speakerBadgeText() const;
    QString speakerSymbol() const;
    QString speakerLabel() const;
    QString timeText() const;
    bool hasSourceText() const { return m_layout.presentation.sourceText.has_value(); }
    QString sourceText() const;
    bool showsTranslationCard() const { return m_layout.translationBlock == CaptionTurnLayout::TranslationBlock::card; }
    bool showsPlaceholderCard() const
    {
        return m_layout.translationBlock == CaptionTurnLayout::TranslationBlock::placeholder;
    }
    bool translationRetainsHeight() const { return m_layout.translationRetainsHeight; }
    QString cardText() const;
    QString translationStatus() const;
    double cardTopPadding() const { return m_layout.cardTopPadding; }
    bool showsPreparingTranslation() const { return m_layout.showsPreparingTranslation; }
    QString languageBadgeText() const;
    bool showsDraftBadge() const { return m_layout.showsDraftBadge; }

    QColor primaryTextColor() const;
    QColor secondaryTextColor() const;
    QColor accentColor() const;
    QColor speakerColor() const;
    QColor speakerBadgeFill() const;
    QColor translationBarColor() const;
    QColor draftBadgeFill() const;

signals:
    void inputsChanged();
    void changed();

private:
    void recompute();
    CaptionPalette palette() const { return {m_dark ? ColorScheme::dark : ColorScheme::light}; }

    QPointer<TranscriptionItem> m_item;
    double m_fontSize = 14;
    bool m_translationEnabled = false;
    bool m_reserveSpeakerSpace = false;
    bool m_dark = false;
    CaptionTurnLayout m_layout;
    int m_revision = 0;
};

} // namespace parlune::captions
