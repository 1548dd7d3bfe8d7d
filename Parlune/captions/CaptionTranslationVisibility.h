#pragma once

// Whether a caption row carries a translation row, kept current as its caption is revised. The
// translation method and languages are read from the settings at each revision and whenever
// `translationChoices` changes: views bind it to the session's method and languages, so a later
// change of either reaches rows already drawn.

#include "Parlune/captions/TranscriptionItem.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace parlune {
class AppSettings;
}

namespace parlune::captions {

class CaptionTranslationVisibility : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::captions::TranscriptionItem* item READ item WRITE setItem NOTIFY itemChanged)
    // The application's AppSettings.
    Q_PROPERTY(QObject* settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(bool showsTranslation READ showsTranslation NOTIFY showsTranslationChanged)
    // Any value that changes with the translation method or the languages.
    Q_PROPERTY(QVariant translationChoices READ translationChoices WRITE setTranslationChoices NOTIFY
                   translationChoicesChanged)

public:
    explicit CaptionTranslationVisibility(QObject* parent = nullptr);

    TranscriptionItem* item() const { return m_item; }
    void setItem(TranscriptionItem* item);
    QObject* settings() const;
    void setSettings(QObject* settings);
    bool showsTranslation() const { return m_showsTranslation; }
    QVariant translationChoices() const { return m_translationChoices; }
    void setTranslationChoices(const QVariant& choices);

signals:
    void itemChanged();
    void settingsChanged();
    void showsTranslationChanged();
    void translationChoicesChanged();

private:
    void update();

    QPointer<TranscriptionItem> m_item;
    QPointer<AppSettings> m_settings;
    QVariant m_translationChoices;
    bool m_showsTranslation = false;
};

} // namespace parlune::captions
