/*
 * Derives the button's symbol, help text and colour from one question, whether the captions are
 * drawn dark, which effectiveDark answers afresh on each call. None of these results is stored, so
 * a single changed signal can serve for every property. A press only writes to the settings, whose
 * own signal is passed on as changed.
 */
#include "Parlune/captions/CaptionAppearanceToggle.h"
#include "core/PropertyUpdate.h"

#include "Parlune/captions/CaptionPresentation.h"
#include "Parlune/captions/CaptionTurnPresenter.h"
#include "Parlune/settings/AppSettings.h"

namespace parlune::captions {

CaptionAppearanceToggle::CaptionAppearanceToggle(QObject* parent) : QObject(parent) {}

QObject* CaptionAppearanceToggle::settings() const
{
    return m_settings;
}

void CaptionAppearanceToggle::setSettings(QObject* settings)
{
    // An object of another type casts to null and counts as no settings; effectiveDark then
    // follows the surroundings alone.
    auto* appSettings = qobject_cast<AppSettings*>(settings);
    if (m_settings == appSettings)
        return;
    if (m_settings)
        disconnect(m_settings, nullptr, this, nullptr);
    m_settings = appSettings;
    if (appSettings)
        connect(appSettings, &AppSettings::captionAppearanceChanged, this, &CaptionAppearanceToggle::changed);
    emit changed();
}

void CaptionAppearanceToggle::setSurroundingDark(bool value)
{
    if (!updateField(m_surroundingDark, value))
        return;
    emit changed();
}

bool CaptionAppearanceToggle::effectiveDark() const
{
    return captionsAreDark(m_settings, m_surroundingDark);
}

QString CaptionAppearanceToggle::symbolName() const
{
    return effectiveDark() ? QStringLiteral("sun.max") : QStringLiteral("moon");
}

QString CaptionAppearanceToggle::helpText() const
{
    return effectiveDark() ? QStringLiteral("Use light captions") : QStringLiteral("Use dark captions");
}

QColor CaptionAppearanceToggle::foregroundColor() const
{
    return toQColor(CaptionPalette{effectiveDark() ? ColorScheme::dark : ColorScheme::light}.secondaryText());
}

// When the appearance is `system` and the surroundings are dark, a press stores light.
void CaptionAppearanceToggle::toggleAppearance()
{
    if (m_settings)
        m_settings->setCaptionAppearance(effectiveDark() ? CaptionAppearance::light : CaptionAppearance::dark);
}

} // namespace parlune::captions
