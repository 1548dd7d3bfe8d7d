#include "Parlune/windows/quickstart/SetupConsentCard.h"

#include "Parlune/setup/SetupMetrics.h"

namespace parlune::windows::quickstart {

SetupConsentCard::SetupConsentCard(setup::SetupMetrics& metrics, std::function<bool()> hasSeenFirstCaption,
                                   QObject* parent)
    : QObject(parent), m_metrics(metrics), m_hasSeenFirstCaption(std::move(hasSeenFirstCaption))
{
    connect(&metrics, &setup::SetupMetrics::enabledChanged, this, &SetupConsentCard::changed);
    connect(&metrics, &setup::SetupMetrics::hasChosenChanged, this, &SetupConsentCard::changed);
}

QString SetupConsentCard::statusText() const
{
    return m_metrics.enabled() ? QStringLiteral("Sharing on") : QStringLiteral("Sharing off");
}

bool SetupConsentCard::showsButtons() const
{
    return !m_metrics.hasChosen();
}

bool SetupConsentCard::sharing() const
{
    return m_metrics.enabled();
}

QUrl SetupConsentCard::privacyDetailsURL() const
{
    return QUrl(QStringLiteral("https://setup.parlune.app/privacy#privacy-details"));
}

void SetupConsentCard::setSharing(bool value)
{
    m_metrics.setEnabled(value);
    if (value && !m_hasSeenFirstCaption())
        m_metrics.record(setup::SetupMetricsEvent::guideOpened);
}

void SetupConsentCard::declineSharing()
{
    m_metrics.setEnabled(false);
}

} // namespace parlune::windows::quickstart
