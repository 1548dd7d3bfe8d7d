#pragma once

// One caption turn: its recognised text, its translation, the translation it replaced while a new one
// is prepared, its language, its speaker and whether the engine may still revise it. One shared
// instance per turn is held by the session's caption list and by the overlay; views observe it
// directly. Main thread only.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace parlune::captions {

class TranscriptionItem : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Caption turns are made by the recording session")
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QDateTime timestamp READ timestamp CONSTANT)
    Q_PROPERTY(QString originalText READ originalText WRITE setOriginalText NOTIFY originalTextChanged)
    Q_PROPERTY(QString translatedText READ translatedText WRITE setTranslatedText NOTIFY translatedTextChanged)
    // Null when there is no retained translation.
    Q_PROPERTY(QVariant retainedTranslationText READ retainedTranslationTextValue WRITE setRetainedTranslationTextValue
                   NOTIFY retainedTranslationTextChanged)
    Q_PROPERTY(bool isTranslationUpdatePending READ isTranslationUpdatePending WRITE setIsTranslationUpdatePending
                   NOTIFY isTranslationUpdatePendingChanged)
    Q_PROPERTY(QString languageDetected READ languageDetected WRITE setLanguageDetected NOTIFY languageDetectedChanged)
    Q_PROPERTY(bool isFinal READ isFinal WRITE setIsFinal NOTIFY isFinalChanged)
    // Null when the turn has no speaker.
    Q_PROPERTY(QVariant speakerLabel READ speakerLabelValue WRITE setSpeakerLabelValue NOTIFY speakerLabelChanged)
    Q_PROPERTY(QString displayText READ displayText NOTIFY displayTextChanged)

public:
    TranscriptionItem(QUuid id, QDateTime timestamp, QString originalText, QString translatedText,
                      QString languageDetected, bool isFinal, std::optional<QString> speakerLabel = std::nullopt,
                      QObject* parent = nullptr);

    // The usual way to make one: the session and the overlay share it.
    static std::shared_ptr<TranscriptionItem> make(QUuid id, QDateTime timestamp, QString originalText,
                                                   QString translatedText, QString languageDetected, bool isFinal,
                                                   std::optional<QString> speakerLabel = std::nullopt);

    QUuid id() const { return m_id; }
    QDateTime timestamp() const { return m_timestamp; }
    const QString& originalText() const { return m_originalText; }
    const QString& translatedText() const { return m_translatedText; }
    const std::optional<QString>& retainedTranslationText() const { return m_retainedTranslationText; }
    bool isTranslationUpdatePending() const { return m_isTranslationUpdatePending; }
    const QString& languageDetected() const { return m_languageDetected; }
    bool isFinal() const { return m_isFinal; }
    const std::optional<QString>& speakerLabel() const { return m_speakerLabel; }

    // Each setter stores an equal value silently and notifies only a real change.
    void setOriginalText(const QString& value);
    // A non-blank translation also drops the retained one and the pending flag, equal value or not.
    void setTranslatedText(const QString& value);
    void setRetainedTranslationText(const std::optional<QString>& value);
    void setIsTranslationUpdatePending(bool value);
    void setLanguageDetected(const QString& value);
    void setIsFinal(bool value);
    void setSpeakerLabel(const std::optional<QString>& value);

    // Moves a non-blank current translation aside so it stays on show while a new one is prepared.
    Q_INVOKABLE void beginTranslationUpdate();

    // The translation when there is one (untrimmed), otherwise the recognised text.
    QString displayText() const;

signals:
    void originalTextChanged();
    void translatedTextChanged();
    void retainedTranslationTextChanged();
    void isTranslationUpdatePendingChanged();
    void languageDetectedChanged();
    void isFinalChanged();
    void speakerLabelChanged();
    void displayTextChanged();

private:
    QVariant retainedTranslationTextValue() const;
    void setRetainedTranslationTextValue(const QVariant& value);
    QVariant speakerLabelValue() const;
    void setSpeakerLabelValue(const QVariant& value);
    void translatedTextDidChange();

    const QUuid m_id;
    const QDateTime m_timestamp;
    QString m_originalText;
    QString m_translatedText;
    std::optional<QString> m_retainedTranslationText;
    bool m_isTranslationUpdatePending = false;
    QString m_languageDetected;
    bool m_isFinal;
    std::optional<QString> m_speakerLabel;
};

using TranscriptionItemPtr = std::shared_ptr<TranscriptionItem>;

} // namespace parlune::captions
