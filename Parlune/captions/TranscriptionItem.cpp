/*
 * Keeps one caption turn and tells its observers what really changed. The recognised text and the
 * translation together decide the displayed text, so their setters also work out whether that
 * moved. When a translation is to be replaced, beginTranslationUpdate() sets the old one aside and
 * marks the update pending; the next non-blank translation ends that state. The QVariant accessors
 * carry optional values to and from QML through the same setters.
 */
#include "Parlune/captions/TranscriptionItem.h"
#include "core/PropertyUpdate.h"

#include "core/Text.h"

#include <QQmlEngine>

namespace parlune::captions {

namespace {

bool isBlank(const QString& text)
{
    return text::isBlank(text.toStdString());
}

// A null or invalid variant from QML means no value, which differs from a present but empty
// string.
std::optional<QString> optionalText(const QVariant& value)
{
    if (value.isNull() || !value.isValid())
        return std::nullopt;
    return value.toString();
}

QVariant variantOf(const std::optional<QString>& value)
{
    return value ? QVariant(*value) : QVariant();
}

} // namespace

TranscriptionItem::TranscriptionItem(QUuid id, QDateTime timestamp, QString originalText, QString translatedText,
                                     QString languageDetected, bool isFinal, std::optional<QString> speakerLabel,
                                     QObject* parent)
    : QObject(parent), m_id(id), m_timestamp(std::move(timestamp)), m_originalText(std::move(originalText)),
      m_translatedText(std::move(translatedText)), m_languageDetected(std::move(languageDetected)), m_isFinal(isFinal),
      m_speakerLabel(std::move(speakerLabel))
{
    // Records are owned by the session's shared pointers; QML must never collect one.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

// Passes no parent: a QObject parent would delete the object as well as the shared pointers.
std::shared_ptr<TranscriptionItem> TranscriptionItem::make(QUuid id, QDateTime timestamp, QString originalText,
                                                           QString translatedText, QString languageDetected,
                                                           bool isFinal, std::optional<QString> speakerLabel)
{
    return std::make_shared<TranscriptionItem>(id, std::move(timestamp), std::move(originalText),
                                               std::move(translatedText), std::move(languageDetected), isFinal,
                                               std::move(speakerLabel));
}

void TranscriptionItem::setOriginalText(const QString& value)
{
    if (m_originalText == value)
        return;
    // The recognised text is on show only while the translation is empty; otherwise revising it
    // leaves the displayed text as it was.
    const bool displayMoves = m_translatedText.isEmpty();
    m_originalText = value;
    emit originalTextChanged();
    if (displayMoves)
        emit displayTextChanged();
}

void TranscriptionItem::setTranslatedText(const QString& value)
{
    if (m_translatedText != value) {
        // Compared by value, as a new translation may leave the display unchanged: with speech
        // "Hello" and no translation, setting "Hello" changes translatedText but not displayText.
        const QString before = displayText();
        m_translatedText = value;
        emit translatedTextChanged();
        if (displayText() != before)
            emit displayTextChanged();
    }
    // Runs for an equal value too, so the same translation arriving again still ends a pending
    // update.
    translatedTextDidChange();
}

void TranscriptionItem::translatedTextDidChange()
{
    // This return is also what lets beginTranslationUpdate() clear the translation without losing
    // the text it has just set aside.
    if (isBlank(m_translatedText))
        return; // a blank translation keeps the previous one on show
    setRetainedTranslationText(std::nullopt);
    setIsTranslationUpdatePending(false);
}

void TranscriptionItem::setRetainedTranslationText(const std::optional<QString>& value)
{
    if (!updateField(m_retainedTranslationText, value))
        return;
    emit retainedTranslationTextChanged();
}

void TranscriptionItem::setIsTranslationUpdatePending(bool value)
{
    if (!updateField(m_isTranslationUpdatePending, value))
        return;
    emit isTranslationUpdatePendingChanged();
}

void TranscriptionItem::setLanguageDetected(const QString& value)
{
    if (!updateField(m_languageDetected, value))
        return;
    emit languageDetectedChanged();
}

void TranscriptionItem::setIsFinal(bool value)
{
    if (!updateField(m_isFinal, value))
        return;
    emit isFinalChanged();
}

void TranscriptionItem::setSpeakerLabel(const std::optional<QString>& value)
{
    if (!updateField(m_speakerLabel, value))
        return;
    emit speakerLabelChanged();
}

// From the translation "Hello" this leaves "Hello" retained, an empty translation and the pending
// flag set; a following setTranslatedText("Hi") drops the retained text and the flag.
void TranscriptionItem::beginTranslationUpdate()
{
    // A blank current translation leaves an older retained one in place, so it survives several
    // revisions of the speech.
    if (!isBlank(m_translatedText))
        setRetainedTranslationText(m_translatedText);
    // Must come after the copy above, which reads the text cleared here. Observers of this change
    // already find the retained text in place.
    setTranslatedText(QString());
    // A turn that never had a translation has nothing to keep on show, so it is not marked
    // pending.
    setIsTranslationUpdatePending(m_retainedTranslationText.has_value());
}

QString TranscriptionItem::displayText() const
{
    // Tests for empty, not blank: a translation of spaces only is still returned.
    return m_translatedText.isEmpty() ? m_originalText : m_translatedText;
}

QVariant TranscriptionItem::retainedTranslationTextValue() const
{
    return variantOf(m_retainedTranslationText);
}

void TranscriptionItem::setRetainedTranslationTextValue(const QVariant& value)
{
    setRetainedTranslationText(optionalText(value));
}

QVariant TranscriptionItem::speakerLabelValue() const
{
    return variantOf(m_speakerLabel);
}

void TranscriptionItem::setSpeakerLabelValue(const QVariant& value)
{
    setSpeakerLabel(optionalText(value));
}

} // namespace parlune::captions
