/*
 * Keeps the state of on-device speech preparation and signals its changes. Status, progress and
 * the support report share statusChanged, so a listener to that one signal must reread all three;
 * preparing and error have their own signals.
 */
#include "Parlune/session/OnDeviceSpeechPreparation.h"

#include "core/PropertyUpdate.h"

namespace parlune::session {

OnDeviceSpeechPreparation::OnDeviceSpeechPreparation(QString initialStatus, QObject* parent)
    : QObject(parent), m_status(std::move(initialStatus))
{
}

void OnDeviceSpeechPreparation::setStatus(const QString& value)
{
    updateProperty(*this, m_status, value, &OnDeviceSpeechPreparation::statusChanged);
}

void OnDeviceSpeechPreparation::setProgress(std::optional<double> value)
{
    updateProperty(*this, m_progress, value, &OnDeviceSpeechPreparation::statusChanged);
}

void OnDeviceSpeechPreparation::setPreparing(bool value)
{
    updateProperty(*this, m_isPreparing, value, &OnDeviceSpeechPreparation::isPreparingChanged);
}

void OnDeviceSpeechPreparation::setError(const std::optional<QString>& value)
{
    updateProperty(*this, m_error, value, &OnDeviceSpeechPreparation::errorChanged);
}

// Both fields are set before the signal, so listeners never see a report paired with the previous
// language. Unlike the other setters, this one emits even when nothing changed.
void OnDeviceSpeechPreparation::setSupport(const speech::OnDeviceSpeechSupport& report, const QString& language)
{
    m_support = report;
    m_supportLanguage = language;
    emit statusChanged();
}

QVariant OnDeviceSpeechPreparation::progressValue() const
{
    return m_progress ? QVariant(*m_progress) : QVariant();
}

QVariant OnDeviceSpeechPreparation::errorValue() const
{
    return m_error ? QVariant(*m_error) : QVariant();
}

} // namespace parlune::session
