#pragma once

// The caption appearance button's rule: it offers the other scheme than the one the captions are
// drawn in, and a press stores that scheme (never `system`).

#include "Parlune/settings/SettingsTypes.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace parlune {
class AppSettings;
}

namespace parlune::captions {

class CaptionAppearanceToggle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application's AppSettings.
    Q_PROPERTY(QObject* settings READ settings WRITE setSettings NOTIFY changed)
    Q_PROPERTY(bool surroundingDark READ surroundingDark WRITE setSurroundingDark NOTIFY changed)
    Q_PROPERTY(bool effectiveDark READ effectiveDark NOTIFY changed)
    Q_PROPERTY(QString symbolName READ symbolName NOTIFY changed)
    Q_PROPERTY(QString helpText READ helpText NOTIFY changed)
    Q_PROPERTY(QColor foregroundColor READ foregroundColor NOTIFY changed)

public:
    explicit CaptionAppearanceToggle(QObject* parent = nullptr);

    QObject* settings() const;
    void setSettings(QObject* settings);
    bool surroundingDark() const { return m_surroundingDark; }
    void setSurroundingDark(bool value);

    bool effectiveDark() const;
    QString symbolName() const;
    QString helpText() const;
    QColor foregroundColor() const;

    Q_INVOKABLE void toggleAppearance();

signals:
    void changed();

private:
    QPointer<AppSettings> m_settings;
    bool m_surroundingDark = false;
};

} // namespace parlune::captions
