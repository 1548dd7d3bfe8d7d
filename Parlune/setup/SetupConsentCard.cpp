/*
 * Shows the sharing choice held by SetupMetrics and passes the user's answer back to it. The card
 * stores no answer of its own: its getters ask the metrics object, whose two change signals are
 * forwarded as one. That object is held by reference and has to outlive the card.
 */
#include "Parlune/setup/SetupConsentCard.h"

#include "Parlune/setup/SetupMetrics.h"

namespace parlune::setup {

SetupConsentCard::SetupConsentCard(SetupMetrics& metrics, std::function<bool()> hasSeenFirstCaption, QObject* parent)
    : QObject(parent), m_metrics(metrics), m_hasSeenFirstCaption(std::move(hasSeenFirstCaption))
{
    connect(&metrics, &SetupMetrics::enabledChanged, this, &SetupConsentCard::changed);
    connect(&metrics, &SetupMetrics::hasChosenChanged, this, &SetupConsentCard::changed);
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
    // Must come before record(): an event recorded while sharing is off is marked as observed and
    // never sent.
    m_metrics.setEnabled(value);
    if (value && !m_hasSeenFirstCaption())
        m_metrics.record(SetupMetricsEvent::guideOpened);
}

void SetupConsentCard::declineSharing()
{
    m_metrics.setEnabled(false);
}

} // namespace parlune::setup
