/*
 * Derives the consent card's texts and controls from the metrics object and writes the user's
 * answer back to it. The card keeps no copy of the answer: getters ask the metrics each time, and
 * the metrics' signals are passed on as `changed`. The metrics are held by reference and must
 * outlive the card.
 */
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
    if (!m_metrics.canSend())
        return QStringLiteral("Not sent by this build");
    return m_metrics.enabled() ? QStringLiteral("Sharing on") : QStringLiteral("Sharing off");
}

bool SetupConsentCard::showsButtons() const
{
    // Opposite of showsCheckbox on hasChosen: when events can be sent exactly one of the two is
    // true, otherwise neither.
    return m_metrics.canSend() && !m_metrics.hasChosen();
}

bool SetupConsentCard::showsCheckbox() const
{
    return m_metrics.canSend() && m_metrics.hasChosen();
}

QString SetupConsentCard::description() const
{
    if (!m_metrics.canSend())
        return QStringLiteral("This build of Parlune sends no setup events: it has no address to send them to, so "
                              "nothing about your setup leaves this computer.");
    return QStringLiteral("Parlune can share basic setup successes and failures with its makers until your first "
                          "caption appears. No audio, captions or error details are included. Sharing is off unless "
                          "you turn it on, and you can turn it off here at any time.");
}

bool SetupConsentCard::sharing() const
{
    return m_metrics.enabled();
}

QUrl SetupConsentCard::privacyDetailsURL() const
{
    return setup::setupPrivacyDetailsURL(m_metrics.endpoint());
}

void SetupConsentCard::setSharing(bool value)
{
    // The answer is stored before the event is recorded, so the event comes under the new setting.
    // Turning sharing off and on again calls record once more while no caption has been seen.
    m_metrics.setEnabled(value);
    if (value && !m_hasSeenFirstCaption())
        m_metrics.record(setup::SetupMetricsEvent::guideOpened);
}

void SetupConsentCard::declineSharing()
{
    m_metrics.setEnabled(false);
}

} // namespace parlune::windows::quickstart
