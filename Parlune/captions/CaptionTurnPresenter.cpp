/*
 * Derives everything a view shows of one caption turn from the caption's fields and a few view
 * parameters, and hands it out as Qt strings and colours. Setters that bring a new value and the
 * item's signals end in `recompute`, which rebuilds `m_layout` as a whole and then emits
 * `changed`. The text getters read that layout, except for the time, which comes straight from the
 * item; the colours come from the palette. `CaptionTurnLayout::make` works on its arguments alone,
 * so the same input gives the same layout.
 */
#include "Parlune/captions/CaptionTurnPresenter.h"
#include "core/PropertyUpdate.h"

#include "core/Text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace parlune::captions {

namespace {

std::string uppercased(std::string_view s)
{
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

QString qt(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

// The code is trimmed and compared in lower case, so " EN " and "Unknown" give no badge while " de
// " gives "DE".
std::optional<std::string> languageBadgeText(std::string_view languageDetected)
{
    const std::string code = text::trimmed(languageDetected);
    const std::string lower = text::lowercased(code);
    if (code.empty() || lower == "unknown" || lower == "detected" || lower == "en")
        return std::nullopt;
    return uppercased(code);
}

CaptionTurnLayout CaptionTurnLayout::make(const CaptionFields& fields, bool isFinal, double fontSize,
                                          bool translationEnabled, bool reserveSpeakerSpace)
{
    CaptionTurnLayout layout;
    // A font size of 12 is raised to 14 and gets a line spacing of 3.08; a size of 20 stays and
    // gets 4.4.
    layout.textSize = std::max(fontSize, 14.0);
    layout.lineSpacing = 0.22 * layout.textSize;
    layout.presentation = CaptionPresentation::make(fields);
    const CaptionPresentation& p = layout.presentation;

    if (p.speaker) {
        layout.speakerSlot = SpeakerSlot::badge;
        // Only a numbered speaker has badge text. A name is reduced to a symbol here, and its full
        // text is available through `speakerLabel`.
        if (const auto* numbered = std::get_if<CaptionSpeaker::Numbered>(&p.speaker->value))
            layout.speakerBadgeText = std::to_string(numbered->number);
        else if (std::holds_alternative<CaptionSpeaker::Named>(p.speaker->value))
            layout.speakerSymbol = SpeakerSymbol::person;
        else
            layout.speakerSymbol = SpeakerSymbol::people;
    } else if (reserveSpeakerSpace) {
        // The slot is held open without text or symbol; with neither a speaker nor this request it
        // keeps its default.
        layout.speakerSlot = SpeakerSlot::reserved;
    }

    // The qualifier is needed because inside this member function the plain name would find the
    // field of the same name instead of the free function.
    layout.languageBadgeText = captions::languageBadgeText(fields.languageDetected);

    // A translation dropped because it equals the speech reserves nothing.
    if (translationEnabled && p.sourceText)
        layout.reservesTranslationSpace = text::isBlank(fields.translatedText) || p.translationText.has_value();
    // Wider than the reservation: a translation on show also retains its height when translation
    // is switched off or the speech is blank, where no space is reserved.
    layout.translationRetainsHeight = layout.reservesTranslationSpace || p.translationText.has_value();
    // A text to show always wins, so the placeholder appears only while space is reserved and
    // there is nothing to put in it.
    if (p.translationText)
        layout.translationBlock = TranslationBlock::card;
    else if (layout.reservesTranslationSpace)
        layout.translationBlock = TranslationBlock::placeholder;
    // An update pending on a current translation sets no status; only a previous translation still
    // on show is labelled.
    if (p.isPreviousTranslation)
        layout.translationStatus = p.isTranslationUpdating ? "Updating…" : "Previous translation";
    layout.cardTopPadding = p.sourceText ? 3 : 0;
    // A final caption that still lacks its translation keeps the placeholder block but no longer
    // announces one in preparation.
    layout.showsPreparingTranslation = layout.translationBlock == TranslationBlock::placeholder && !isFinal;
    layout.showsDraftBadge = !isFinal;
    return layout;
}

// The two opacities multiply: a colour of opacity 0.8 drawn at 0.35 ends up with an alpha of 0.28.
QColor toQColor(const CaptionColor& color, double opacity)
{
    return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                            static_cast<float>(color.blue), static_cast<float>(color.opacity * opacity));
}

// Builds the layout of the empty turn at once, so the getters have one to read before an item is
// set.
CaptionTurnPresenter::CaptionTurnPresenter(QObject* parent) : QObject(parent)
{
    recompute();
}

void CaptionTurnPresenter::setItem(TranscriptionItem* item)
{
    if (m_item == item)
        return;
    // Without this, revisions of the former item would still rebuild the layout of the new one.
    if (m_item)
        disconnect(m_item, nullptr, this, nullptr);
    m_item = item;
    if (item) {
        // Every field the turn shows; the timestamp and id never change.
        for (auto signal :
             {&TranscriptionItem::originalTextChanged, &TranscriptionItem::translatedTextChanged,
              &TranscriptionItem::retainedTranslationTextChanged, &TranscriptionItem::isTranslationUpdatePendingChanged,
              &TranscriptionItem::languageDetectedChanged, &TranscriptionItem::isFinalChanged,
              &TranscriptionItem::speakerLabelChanged})
            connect(item, signal, this, &CaptionTurnPresenter::recompute);
    }
    emit inputsChanged();
    recompute();
}

void CaptionTurnPresenter::setFontSize(double value)
{
    if (!updateField(m_fontSize, value))
        return;
    emit inputsChanged();
    recompute();
}

void CaptionTurnPresenter::setTranslationEnabled(bool value)
{
    if (!updateField(m_translationEnabled, value))
        return;
    emit inputsChanged();
    recompute();
}

void CaptionTurnPresenter::setReserveSpeakerSpace(bool value)
{
    if (!updateField(m_reserveSpeakerSpace, value))
        return;
    emit inputsChanged();
    recompute();
}

void CaptionTurnPresenter::setDark(bool value)
{
    if (!updateField(m_dark, value))
        return;
    // The colour scheme is no input of the layout; the recompute here serves to raise the revision
    // and emit `changed`, so that the colours are read again.
    emit inputsChanged();
    recompute();
}

void CaptionTurnPresenter::recompute()
{
    // Without an item the fields are empty and the turn counts as final, so it shows neither a
    // draft badge nor a translation in preparation.
    const CaptionFields fields = m_item ? CaptionFields::of(*m_item) : CaptionFields{};
    const bool isFinal = m_item ? m_item->isFinal() : true;
    m_layout = CaptionTurnLayout::make(fields, isFinal, m_fontSize, m_translationEnabled, m_reserveSpeakerSpace);
    // Layout and revision are both updated before the signal, so its receivers read the new
    // values. The revision rises even if the new layout equals the old one.
    ++m_revision;
    emit changed();
}

QString CaptionTurnPresenter::speakerBadgeText() const
{
    return qt(m_layout.speakerBadgeText);
}

QString CaptionTurnPresenter::speakerSymbol() const
{
    switch (m_layout.speakerSymbol) {
    case CaptionTurnLayout::SpeakerSymbol::person: return QStringLiteral("person.fill");
    case CaptionTurnLayout::SpeakerSymbol::people: return QStringLiteral("person.2.fill");
    case CaptionTurnLayout::SpeakerSymbol::none: break;
    }
    return {};
}

QString CaptionTurnPresenter::speakerLabel() const
{
    const auto& speaker = m_layout.presentation.speaker;
    return speaker ? qt(speaker->label()) : QString();
}

QString CaptionTurnPresenter::timeText() const
{
    // The timestamp is converted to the local time zone and written on the 24-hour clock, as in
    // "09:05:07"; without an item the text is empty.
    return m_item ? m_item->timestamp().toLocalTime().toString(QStringLiteral("HH:mm:ss")) : QString();
}

QString CaptionTurnPresenter::sourceText() const
{
    return qt(m_layout.presentation.sourceText.value_or(std::string()));
}

QString CaptionTurnPresenter::cardText() const
{
    switch (m_layout.translationBlock) {
    // The dereference relies on `make`, which chooses the card only when the translation text has
    // a value.
    case CaptionTurnLayout::TranslationBlock::card: return qt(*m_layout.presentation.translationText);
    // The placeholder carries the speech itself, so the space it takes follows the length of the
    // source text.
    case CaptionTurnLayout::TranslationBlock::placeholder: return sourceText();
    case CaptionTurnLayout::TranslationBlock::none: break;
    }
    return {};
}

QString CaptionTurnPresenter::translationStatus() const
{
    return qt(m_layout.translationStatus);
}

QString CaptionTurnPresenter::languageBadgeText() const
{
    return qt(m_layout.languageBadgeText.value_or(std::string()));
}

QColor CaptionTurnPresenter::primaryTextColor() const
{
    return toQColor(palette().primaryText());
}

QColor CaptionTurnPresenter::secondaryTextColor() const
{
    return toQColor(palette().secondaryText());
}

QColor CaptionTurnPresenter::accentColor() const
{
    return toQColor(palette().accent());
}

QColor CaptionTurnPresenter::speakerColor() const
{
    const auto& speaker = m_layout.presentation.speaker;
    // The secondary text colour stands in when there is no speaker, so the getter has a colour to
    // return in either case.
    return toQColor(speaker ? palette().speakerColor(*speaker) : palette().secondaryText());
}

QColor CaptionTurnPresenter::speakerBadgeFill() const
{
    QColor fill = speakerColor();
    // This replaces the alpha of the speaker's colour, unlike the opacity given to `toQColor`,
    // which scales it.
    fill.setAlphaF(m_dark ? 0.15f : 0.11f);
    return fill;
}

QColor CaptionTurnPresenter::translationBarColor() const
{
    return toQColor(palette().accent(), 0.35);
}

QColor CaptionTurnPresenter::draftBadgeFill() const
{
    return toQColor(palette().accent(), 0.1);
}

} // namespace parlune::captions
