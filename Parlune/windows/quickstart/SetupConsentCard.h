#pragma once

// The consent card of the quick-start guide: two buttons until the user has answered, then a
// checkbox that changes the answer at any time. Turning sharing on reports that the guide was opened,
// unless the first caption has already been seen. A build without a setup-event endpoint shows neither
// and says that it sends nothing.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace parlune::setup {
class SetupMetrics;
} // namespace parlune::setup

namespace parlune::windows::quickstart {

class SetupConsentCard final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application over its setup-event reporter.")
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool showsButtons READ showsButtons NOTIFY changed)
    Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
    Q_PROPERTY(bool showsCheckbox READ showsCheckbox NOTIFY changed)
    Q_PROPERTY(QString description READ description CONSTANT)
    // The page that explains what is shared, opened by the card's "Privacy details" link; empty (and
    // no link) in a build that sends no setup events.
    Q_PROPERTY(QUrl privacyDetailsURL READ privacyDetailsURL CONSTANT)

public:
    SetupConsentCard(setup::SetupMetrics& metrics, std::function<bool()> hasSeenFirstCaption,
                     QObject* parent = nullptr);

    QString statusText() const;
    bool showsButtons() const;
    bool sharing() const;
    bool showsCheckbox() const;
    QString description() const;
    QUrl privacyDetailsURL() const;

    // "Share Setup Counts" and the checkbox.
    Q_INVOKABLE void setSharing(bool value);
    // "Not Now".
    Q_INVOKABLE void declineSharing();

signals:
    void changed();

private:
    setup::SetupMetrics& m_metrics;
    std::function<bool()> m_hasSeenFirstCaption;
};

} // namespace parlune::windows::quickstart
