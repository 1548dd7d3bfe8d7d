#pragma once

// What the windows see of preparing the local models: whether a preparation runs, its status line
// and error, which models are loaded, the running download's last report, and which models the
// current selections need. The session writes it; the views that show the preparation take it alone.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "Parlune/models/ModelDownload.h"
#include "Parlune/models/ModelPreparationServices.h"

namespace parlune::session {

class LocalModelPreparation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The session's local-model preparation is reached through AppViewModel.localModels")
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QVariant error READ errorValue NOTIFY errorChanged)
    Q_PROPERTY(bool speechReady READ speechReady NOTIFY speechReadyChanged)
    Q_PROPERTY(bool speakersReady READ speakersReady NOTIFY speakersReadyChanged)
    // The running download's last report (model, phase, fraction, completedBytes, totalBytes), null
    // while none runs.
    Q_PROPERTY(QVariant downloadProgress READ downloadProgressValue NOTIFY downloadProgressChanged)

public:
    using MissingModels = decltype(models::ModelPreparationServices::missingModels);

    explicit LocalModelPreparation(MissingModels missingModels, QObject* parent = nullptr);

    bool isLoading() const { return m_isLoading; }
    const QString& status() const { return m_status; }
    const std::optional<QString>& error() const { return m_error; }
    bool speechReady() const { return m_speechReady; }
    bool speakersReady() const { return m_speakersReady; }
    const std::optional<models::ModelDownload::ProgressUpdate>& downloadProgress() const { return m_downloadProgress; }
    // The models the current selections need, and which of them have no complete folder yet (the
    // lookup may be empty: the download size is then unknown).
    const models::ModelRequirements& requirements() const { return m_requirements; }
    const MissingModels& missingModels() const { return m_missingModels; }

    // Written by the session only; each notifies a real change.
    void setLoading(bool value);
    void setStatus(const QString& value);
    void setError(const std::optional<QString>& value);
    void setSpeechReady(bool value);
    void setSpeakersReady(bool value);
    void setDownloadProgress(const std::optional<models::ModelDownload::ProgressUpdate>& value);
    void setRequirements(const models::ModelRequirements& value);

signals:
    void isLoadingChanged();
    void statusChanged();
    void errorChanged();
    void speechReadyChanged();
    void speakersReadyChanged();
    void downloadProgressChanged();
    void requirementsChanged();

private:
    QVariant errorValue() const;
    QVariant downloadProgressValue() const;

    MissingModels m_missingModels;
    bool m_isLoading = false;
    QString m_status = QStringLiteral("Prepare the local models before recording.");
    std::optional<QString> m_error;
    bool m_speechReady = false;
    bool m_speakersReady = false;
    std::optional<models::ModelDownload::ProgressUpdate> m_downloadProgress;
    models::ModelRequirements m_requirements;
};

} // namespace parlune::session
