/*
 * Boils the item and the settings down to one flag. Each setter that brings a new value, and each
 * text or language change of the item, leads to `update`, which signals only when the flag flips.
 */
#include "Parlune/captions/CaptionTranslationVisibility.h"
#include "core/PropertyUpdate.h"

#include "Parlune/captions/CaptionPresentation.h"
#include "Parlune/settings/AppSettings.h"

namespace parlune::captions {

CaptionTranslationVisibility::CaptionTranslationVisibility(QObject* parent) : QObject(parent) {}

void CaptionTranslationVisibility::setItem(TranscriptionItem* item)
{
    if (m_item == item)
        return;
    // Otherwise the former item would go on triggering updates, and setting it again later would
    // connect it twice.
    if (m_item)
        disconnect(m_item, nullptr, this, nullptr);
    m_item = item;
    if (item) {
        for (auto signal :
             {&TranscriptionItem::originalTextChanged, &TranscriptionItem::translatedTextChanged,
              &TranscriptionItem::retainedTranslationTextChanged, &TranscriptionItem::languageDetectedChanged})
            connect(item, signal, this, &CaptionTranslationVisibility::update);
    }
    emit itemChanged();
    update();
}

QObject* CaptionTranslationVisibility::settings() const
{
    return m_settings;
}

void CaptionTranslationVisibility::setSettings(QObject* settings)
{
    // An object of another class casts to null, which counts as no settings and hides the row.
    auto* appSettings = qobject_cast<AppSettings*>(settings);
    if (!updateField(m_settings, appSettings))
        return;
    emit settingsChanged();
    update();
}

void CaptionTranslationVisibility::setTranslationChoices(const QVariant& choices)
{
    if (m_translationChoices == choices)
        return;
    // The decision never reads this value; its change is only the cue to read the settings again.
    m_translationChoices = choices;
    emit translationChoicesChanged();
    update();
}

void CaptionTranslationVisibility::update()
{
    const bool shows = m_item && m_settings && shouldShowCaptionTranslation(*m_item, *m_settings);
    if (shows == m_showsTranslation)
        return;
    m_showsTranslation = shows;
    emit showsTranslationChanged();
}

} // namespace parlune::captions
