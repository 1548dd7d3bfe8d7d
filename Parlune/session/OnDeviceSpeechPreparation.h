#pragma once

// What the windows see of the on-device recognizer's model for the spoken language: the last
// support report and the language it was made for, the status line, whether a preparation runs and
// how far it got, and the error that ended the last one. The session writes it.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "Parlune/speech/OnDeviceSpeechServices.h"

namespace parlune::session {

class OnDeviceSpeechPreparation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The on-device speech preparation is reached through AppViewModel.onDeviceSetup")
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QVariant progress READ progressValue NOTIFY statusChanged)
    Q_PROPERTY(bool isPreparing READ isPreparing NOTIFY isPreparingChanged)
    Q_PROPERTY(QVariant error READ errorValue NOTIFY errorChanged)

public:
    explicit OnDeviceSpeechPreparation(QString initialStatus, QObject* parent = nullptr);

    const QString& status() const { return m_status; }
    std::optional<double> progress() const { return m_progress; }
    bool isPreparing() const { return m_isPreparing; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<speech::OnDeviceSpeechSupport>& support() const { return m_support; }
    // The spoken language the support report is for.
    const std::optional<QString>& supportLanguage() const { return m_supportLanguage; }

    // Written by the session only; each notifies a real change.
    void setStatus(const QString& value);
    void setProgress(std::optional<double> value);
    void setPreparing(bool value);
    void setError(const std::optional<QString>& value);
    void setSupport(const speech::OnDeviceSpeechSupport& report, const QString& language);

signals:
    // The status line, the progress or the support report changed.
    void statusChanged();
    void isPreparingChanged();
    void errorChanged();

private:
    QVariant progressValue() const;
    QVariant errorValue() const;

    QString m_status;
    std::optional<double> m_progress;
    bool m_isPreparing = false;
    std::optional<QString> m_error;
    std::optional<speech::OnDeviceSpeechSupport> m_support;
    std::optional<QString> m_supportLanguage;
};

} // namespace parlune::session
