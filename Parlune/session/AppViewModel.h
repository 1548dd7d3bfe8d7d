#pragma once

// What the application's windows see of the recording session. The windows take it as a required
// property; it is built over the records of the operations it needs, the production ones or a test's.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "Parlune/capture/RecordingServices.h"
#include "Parlune/models/ModelPreparationServices.h"

namespace parlune {
class AppSettings;
}

namespace parlune::session {

class AppViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AppViewModel is made by the application and handed to its windows")
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isStartingRecording READ isStartingRecording NOTIFY isStartingRecordingChanged)
    Q_PROPERTY(bool isStoppingRecording READ isStoppingRecording NOTIFY isStoppingRecordingChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QString currentSubtitle READ currentSubtitle NOTIFY currentSubtitleChanged)

public:
    // The records of everything the session reaches outside itself. Empty members are filled with
    // the production operations by the application (app/ProductionServices).
    struct Dependencies {
        AppSettings* settings = nullptr; // the one preference store; AppSettings::shared() when null
        capture::RecordingServices recording;
        models::ModelPreparationServices preparation;
    };

    explicit AppViewModel(Dependencies dependencies, QObject* parent = nullptr);

    const Dependencies& dependencies() const { return m_dependencies; }
    AppSettings& settings() const;

    bool isRecording() const { return m_isRecording; }
    bool isStartingRecording() const { return m_isStartingRecording; }
    bool isStoppingRecording() const { return m_isStoppingRecording; }
    QString statusMessage() const { return m_statusMessage; }
    QString currentSubtitle() const { return m_currentSubtitle; }

    // Automatic meeting-notes requests queued, plus one while one is being prepared.
    int pendingAutomaticNotesCount() const { return 0; }

    Q_INVOKABLE void toggleRecording();
    Q_INVOKABLE void stopRecording();

signals:
    void isRecordingChanged();
    void isStartingRecordingChanged();
    void isStoppingRecordingChanged();
    void statusMessageChanged();
    void currentSubtitleChanged();

private:
    Dependencies m_dependencies;
    bool m_isRecording = false;
    bool m_isStartingRecording = false;
    bool m_isStoppingRecording = false;
    QString m_statusMessage = QStringLiteral("Ready");
    QString m_currentSubtitle;
};

} // namespace parlune::session
