/*
 * Combines the overlay's view model, the application settings and the surrounding window colour
 * into what QML draws around the caption rows. Colours and sizes are not cached: each getter works
 * them out from the current inputs, so a change only has to emit the matching signal for bindings
 * to read again. The rows are the exception, as `syncItems` copies them into the list model
 * whenever the view model's items change.
 */
#include "Parlune/captions/OverlayPresenter.h"
#include "core/PropertyUpdate.h"

#include "Parlune/captions/CaptionPresentation.h"
#include "Parlune/captions/CaptionTurnPresenter.h"
#include "Parlune/capture/CaptionStartupLog.h"
#include "Parlune/settings/AppSettings.h"

namespace parlune::captions {

OverlayPresenter::OverlayPresenter(QObject* parent) : QObject(parent)
{
    connect(&m_captions, &CaptionListModel::countChanged, this, &OverlayPresenter::countChanged);
}

void OverlayPresenter::setViewModel(OverlayViewModel* viewModel)
{
    if (m_viewModel == viewModel)
        return;
    // Drops every connection from the old view model, which would otherwise keep refreshing the
    // rows and colours after being replaced.
    if (m_viewModel)
        disconnect(m_viewModel, nullptr, this, nullptr);
    m_viewModel = viewModel;
    if (viewModel) {
        connect(viewModel, &OverlayViewModel::itemsChanged, this, &OverlayPresenter::syncItems);
        connect(viewModel, &OverlayViewModel::fontSizeChanged, this, &OverlayPresenter::fontSizeChanged);
        connect(viewModel, &OverlayViewModel::opacityChanged, this, &OverlayPresenter::appearanceChanged);
    }
    // Runs after `m_viewModel` is replaced, because it reads the rows from there; a null view
    // model empties the list.
    syncItems();
    emit viewModelChanged();
    emit fontSizeChanged();
    emit appearanceChanged();
}

QObject* OverlayPresenter::settings() const
{
    return m_settings;
}

void OverlayPresenter::setSettings(QObject* settings)
{
    // An object of another type casts to null and so clears the settings, just as passing null
    // does.
    auto* appSettings = qobject_cast<AppSettings*>(settings);
    if (m_settings == appSettings)
        return;
    if (m_settings)
        disconnect(m_settings, nullptr, this, nullptr);
    m_settings = appSettings;
    if (appSettings) {
        connect(appSettings, &AppSettings::captionAppearanceChanged, this, &OverlayPresenter::appearanceChanged);
        connect(appSettings, &AppSettings::speakerDiarizationEnabledChanged, this,
                &OverlayPresenter::reserveSpeakerSpaceChanged);
    }
    emit settingsChanged();
    emit appearanceChanged();
    emit reserveSpeakerSpaceChanged();
}

void OverlayPresenter::setSurroundingWindowColor(const QColor& color)
{
    if (!updateField(m_surroundingWindowColor, color))
        return;
    emit appearanceChanged();
}

void OverlayPresenter::syncItems()
{
    QList<QObject*> objects;
    if (m_viewModel) {
        objects.reserve(m_viewModel->items().size());
        // The list model receives plain pointers; get() hands over no ownership.
        for (const auto& item : m_viewModel->items())
            objects.append(item.get());
    }
    m_captions.setItems(objects);
}

bool OverlayPresenter::dark() const
{
    // The default white has lightness 1.0 and counts as light; a grey of 64 out of 255 has about
    // 0.25 and counts as dark. Exactly 0.5 is light.
    const ColorScheme surrounding =
        m_surroundingWindowColor.lightnessF() < 0.5 ? ColorScheme::dark : ColorScheme::light;
    const CaptionAppearance appearance = m_settings ? m_settings->captionAppearance() : CaptionAppearance::system;
    return resolvedColorScheme(appearance, surrounding) == ColorScheme::dark;
}

CaptionPalette OverlayPresenter::palette() const
{
    return {dark() ? ColorScheme::dark : ColorScheme::light};
}

QColor OverlayPresenter::bodyColor() const
{
    // Only the body follows the user's opacity, with 0.85 standing in until a view model is set.
    return toQColor(palette().background(), m_viewModel ? m_viewModel->opacity() : 0.85);
}

QColor OverlayPresenter::materialColor() const
{
    // No blur behind windows here: a neutral translucent tone of the scheme takes its place.
    return dark() ? QColor::fromRgbF(0.16f, 0.16f, 0.18f, 0.8f) : QColor::fromRgbF(0.96f, 0.96f, 0.97f, 0.8f);
}

QColor OverlayPresenter::headerColor() const
{
    return toQColor(palette().headerBackground(), 0.9);
}

QColor OverlayPresenter::borderColor() const
{
    return toQColor(palette().border());
}

QColor OverlayPresenter::primaryTextColor() const
{
    return toQColor(palette().primaryText());
}

QColor OverlayPresenter::secondaryTextColor() const
{
    return toQColor(palette().secondaryText());
}

QColor OverlayPresenter::accentColor() const
{
    return toQColor(palette().accent());
}

double OverlayPresenter::fontSize() const
{
    return m_viewModel ? m_viewModel->fontSize() : 18;
}

bool OverlayPresenter::reserveSpeakerSpace() const
{
    // Without settings no speaker space is reserved.
    return m_settings && m_settings->speakerDiarizationEnabled();
}

QString OverlayPresenter::countText() const
{
    // An empty list gives an empty text, not "0".
    return hasCaptions() ? QString::number(m_captions.count()) : QString();
}

QString OverlayPresenter::countAccessibleName() const
{
    // Three turns read as "3 caption turns".
    return hasCaptions() ? QStringLiteral("%1 caption turns").arg(m_captions.count()) : QString();
}

void OverlayPresenter::captionListAppeared()
{
    // Nothing here guards against repeats, so each call writes an entry, and the signal follows
    // once it is written.
    capture::writeCaptionStartupEvent("overlay_caption_content_appeared");
    emit captionContentAppeared();
}

} // namespace parlune::captions
