#pragma once

// What the overlay view shows around its caption rows: the resolved colour scheme and the panel's
// colours, the caption count, and the list model of the rows. It also writes the start-up log entry
// each time the caption list takes the place of the empty state.

#include "Parlune/captions/CaptionListModel.h"
#include "Parlune/captions/CaptionPresentation.h"
#include "Parlune/captions/OverlayViewModel.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace parlune {
class AppSettings;
}

namespace parlune::captions {

class OverlayPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::captions::OverlayViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    // The application's AppSettings.
    Q_PROPERTY(QObject* settings READ settings WRITE setSettings NOTIFY settingsChanged)
    // The window colour of the surrounding interface; a dark one makes `system` captions dark.
    Q_PROPERTY(QColor surroundingWindowColor READ surroundingWindowColor WRITE setSurroundingWindowColor NOTIFY
                   appearanceChanged)

    Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
    Q_PROPERTY(QColor bodyColor READ bodyColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor materialColor READ materialColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor headerColor READ headerColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor borderColor READ borderColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor primaryTextColor READ primaryTextColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor secondaryTextColor READ secondaryTextColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY appearanceChanged)

    Q_PROPERTY(double fontSize READ fontSize NOTIFY fontSizeChanged)
    Q_PROPERTY(bool reserveSpeakerSpace READ reserveSpeakerSpace NOTIFY reserveSpeakerSpaceChanged)
    Q_PROPERTY(bool hasCaptions READ hasCaptions NOTIFY countChanged)
    Q_PROPERTY(QString countText READ countText NOTIFY countChanged)
    Q_PROPERTY(QString countAccessibleName READ countAccessibleName NOTIFY countChanged)
    Q_PROPERTY(parlune::captions::CaptionListModel* captions READ captions CONSTANT)

public:
    explicit OverlayPresenter(QObject* parent = nullptr);

    OverlayViewModel* viewModel() const { return m_viewModel; }
    void setViewModel(OverlayViewModel* viewModel);
    QObject* settings() const;
    void setSettings(QObject* settings);
    QColor surroundingWindowColor() const { return m_surroundingWindowColor; }
    void setSurroundingWindowColor(const QColor& color);

    bool dark() const;
    QColor bodyColor() const;
    // Stands in for the translucent material behind the body colour.
    QColor materialColor() const;
    QColor headerColor() const;
    QColor borderColor() const;
    QColor primaryTextColor() const;
    QColor secondaryTextColor() const;
    QColor accentColor() const;

    double fontSize() const;
    bool reserveSpeakerSpace() const;
    bool hasCaptions() const { return m_captions.count() > 0; }
    QString countText() const;
    QString countAccessibleName() const;
    CaptionListModel* captions() { return &m_captions; }

    // The view calls this when its caption list appears in place of the empty state.
    Q_INVOKABLE void captionListAppeared();

signals:
    void viewModelChanged();
    void settingsChanged();
    void appearanceChanged();
    void fontSizeChanged();
    void reserveSpeakerSpaceChanged();
    void countChanged();
    // Each time the start-up log entry is written.
    void captionContentAppeared();

private:
    void syncItems();
    CaptionPalette palette() const;

    QPointer<OverlayViewModel> m_viewModel;
    QPointer<AppSettings> m_settings;
    QColor m_surroundingWindowColor = Qt::white;
    CaptionListModel m_captions;
};

} // namespace parlune::captions
