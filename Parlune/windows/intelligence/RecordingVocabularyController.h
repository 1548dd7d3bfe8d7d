#pragma once

// The recording-vocabulary section of the Context tab: whether its controls can be changed, the
// status line for the current route and switch, and a preview of the phrases the next recording
// will use, computed a moment after the last change of the switch, the custom phrases or the
// enabled folders. Waits go through the session's clock. Main thread only.

#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/session/AppViewModel.h"
#include "core/Cancellation.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlune::windows::intelligence {

inline constexpr double vocabularyPreviewDelaySeconds = 0.2;
// The number the explanation names; how many phrases are chosen is the vocabulary's own rule.
inline constexpr long long vocabularyPhrasesPerRecording = 64;

// Empty when nothing needs saying (the local route with the switch on). Off the local route the
// line names the route in use: the on-device recognizer, or a cloud route.
QString vocabularyStatusLine(bool usesLocalSpeechModels, bool usesOnDeviceSpeech, bool vocabularyEnabled);
QString vocabularyPreviewTitle(long long phrases);
QString vocabularyExplanation();

class RecordingVocabularyController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    Q_PROPERTY(parlune::intelligence::MeetingIntelligenceViewModel* notesModel READ notesModel WRITE setNotesModel
                   NOTIFY changed)
    // The switch and the custom phrases cannot change while a recording starts, runs or stops, or
    // while a local speech engine is being prepared.
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(QStringList preview READ preview NOTIFY changed)
    Q_PROPERTY(bool showsPreview READ showsPreview NOTIFY changed)
    Q_PROPERTY(bool showsEmptyPreview READ showsEmptyPreview NOTIFY changed)
    Q_PROPERTY(QString previewTitle READ previewTitle NOTIFY changed)
    Q_PROPERTY(QString previewText READ previewText NOTIFY changed)

public:
    explicit RecordingVocabularyController(QObject* parent = nullptr);
    ~RecordingVocabularyController() override;

    session::AppViewModel* appViewModel() const { return m_app; }
    void setAppViewModel(session::AppViewModel* app);
    parlune::intelligence::MeetingIntelligenceViewModel* notesModel() const { return m_notes; }
    void setNotesModel(parlune::intelligence::MeetingIntelligenceViewModel* notes);

    bool controlsEnabled() const;
    QString statusLine() const;
    QString explanation() const { return vocabularyExplanation(); }
    QStringList preview() const { return m_preview; }
    bool showsPreview() const;
    bool showsEmptyPreview() const;
    QString previewTitle() const { return vocabularyPreviewTitle(m_preview.size()); }
    QString previewText() const;
    // How many times the preview was computed.
    int computations() const { return m_computations; }

    // The preview follows its inputs from start() (the window opened) to stop() (it closed).
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();

signals:
    void changed();

private:
    QString taskKey() const;
    void restartIfKeyChanged();
    void restart();
    QCoro::Task<> computePreview(CancellationToken cancellation);

    QPointer<session::AppViewModel> m_app;
    QPointer<parlune::intelligence::MeetingIntelligenceViewModel> m_notes;
    std::vector<QMetaObject::Connection> m_connections;
    QStringList m_preview;
    bool m_running = false;
    QString m_key;
    std::optional<CancellationToken> m_task;
    std::shared_ptr<session::SessionClock> m_ownClock; // when no session gives one
    int m_computations = 0;
};

} // namespace parlune::windows::intelligence
