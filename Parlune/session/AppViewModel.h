#pragma once

// What the application's windows see of the recording session, and the session itself: the start
// that checks access and prepares the route, the polling loop that feeds captured audio to the
// route, the captions it publishes, the stop that finishes every engine within a bound, and the
// transcript saved at the end. One object on the main thread; the windows take it as a required
// property. The implementation is cut by concern: AppViewModel.cpp (fields, flags, construction),
// AppViewModelStart.cpp, AppViewModelPolling.cpp, AppViewModelStop.cpp, AppViewModelSaving.cpp,
// AppViewModelRouteHost.cpp (the routes in routes/ each recording builds, and what they see of the
// session through RouteHost), AppViewModelSettings.cpp (choices changed between recordings),
// AppViewModelTranslation.cpp (caption translation), AppViewModelModelPreparation.cpp (getting the
// local models ready) and AppViewModelOnDeviceSpeech.cpp (on-device speech status and setup).

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/captions/CaptionTranslationQueue.h"
#include "Parlune/transcripts/SavedTranscriptDocument.h"
#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/session/LocalModelPreparation.h"
#include "Parlune/session/OnDeviceSpeechPreparation.h"
#include "Parlune/session/RecordingServices.h"
#include "Parlune/session/SavedMeetingSelection.h"
#include "Parlune/session/RecordingSession.h"
#include "Parlune/models/ModelPreparationServices.h"
#include "Parlune/session/SessionServices.h"
#include "core/PropertyUpdate.h"
#include "Parlune/session/routes/RouteHost.h"
#include "Parlune/settings/SettingsTypes.h"
#include "Parlune/speech/OnDeviceSpeechServices.h"
#include "core/Cancellation.h"

namespace parlune {
class AppSettings;
}

namespace parlune::capture {
class CaptureAccess;
}

namespace parlune::captions {
class OverlayViewModel;
}

namespace parlune::speech {
class OnDeviceTranslationManager;
// Cloud routes.
class OpenAITranscriptionManager;
class OpenAITranscriptionRefinementManager;
class OpenAIRealtimeTranslationManager;
} // namespace parlune::speech

namespace parlune::session {

class LocalCaptionRoute;
class CloudTranscriptionRoute;
class CloudRealtimeTranslationRoute;
class OnDeviceCaptionRoute;

// On-device speech: a preparation that ended without the recognizer confirming the language's model.
enum class OnDeviceSetupFailureKind { notReady };
class OnDeviceSetupFailure : public TypedError<OnDeviceSetupFailureKind> {
public:
    explicit OnDeviceSetupFailure(OnDeviceSetupFailureKind kind);
};

class AppViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AppViewModel is made by the application and handed to its windows")
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isStartingRecording READ isStartingRecording NOTIFY isStartingRecordingChanged)
    Q_PROPERTY(bool isStoppingRecording READ isStoppingRecording NOTIFY isStoppingRecordingChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QString currentSubtitle READ currentSubtitle NOTIFY currentSubtitleChanged)
    Q_PROPERTY(QString detectedLanguage READ detectedLanguage NOTIFY detectedLanguageChanged)
    // The session's captions, oldest first (TranscriptionItem objects); notifies on every write.
    Q_PROPERTY(QList<QObject*> transcriptions READ transcriptionObjects NOTIFY transcriptionsChanged)
    Q_PROPERTY(bool showOverlay READ showOverlay NOTIFY showOverlayChanged)
    Q_PROPERTY(bool isCaptionCorrectionProcessing READ isCaptionCorrectionProcessing NOTIFY
                   isCaptionCorrectionProcessingChanged)
    Q_PROPERTY(parlune::TranscriptionMode transcriptionMode READ transcriptionMode NOTIFY transcriptionModeChanged)
    Q_PROPERTY(
        parlune::TranscriptionEngine transcriptionEngine READ transcriptionEngine NOTIFY transcriptionEngineChanged)
    Q_PROPERTY(QString sourceLanguage READ sourceLanguage NOTIFY sourceLanguageChanged)
    Q_PROPERTY(QString targetLanguage READ targetLanguage NOTIFY targetLanguageChanged)
    Q_PROPERTY(parlune::TranslationMethod translationMethod READ translationMethod NOTIFY translationMethodChanged)
    Q_PROPERTY(QVariant audioDiagnosticMessage READ audioDiagnosticMessageValue NOTIFY audioDiagnosticMessageChanged)
    // Derived from the selections: refreshed whenever mode, engine or method change.
    Q_PROPERTY(
        parlune::TranscriptionEngine activeTranscriptionEngine READ activeTranscriptionEngine NOTIFY routeChanged)
    Q_PROPERTY(bool usesLocalSpeechModels READ usesLocalSpeechModels NOTIFY routeChanged)
    Q_PROPERTY(bool usesOnDeviceSpeech READ usesOnDeviceSpeech NOTIFY routeChanged)
    Q_PROPERTY(bool usesOpenAITranscription READ usesOpenAITranscription NOTIFY routeChanged)
    Q_PROPERTY(bool areLocalModelsReady READ areLocalModelsReady NOTIFY readinessChanged)
    // Local model preparation, for the views that show it.
    Q_PROPERTY(parlune::session::LocalModelPreparation* localModels READ localModelsObject CONSTANT)
    // Settings changes, the audio diagnostic and saved transcripts.
    Q_PROPERTY(bool isSavingAudioDiagnostic READ isSavingAudioDiagnostic NOTIFY isSavingAudioDiagnosticChanged)
    Q_PROPERTY(QVariant lastAudioDiagnosticURL READ lastAudioDiagnosticValue NOTIFY lastAudioDiagnosticURLChanged)
    // The saved transcript chosen for notes.
    Q_PROPERTY(parlune::session::SavedMeetingSelection* savedMeetings READ savedMeetingsObject CONSTANT)
    // On-device speech assets and setup readiness (AppViewModelOnDeviceSpeech.cpp).
    Q_PROPERTY(parlune::session::OnDeviceSpeechPreparation* onDeviceSetup READ onDeviceSetupObject CONSTANT)
    Q_PROPERTY(bool isOnDeviceSpeechReady READ isOnDeviceSpeechReady NOTIFY setupChanged)
    Q_PROPERTY(bool isSetupReady READ isSetupReady NOTIFY setupChanged)
    // A recording's transcript could not be saved and no later save succeeded.
    Q_PROPERTY(bool hasUnsavedTranscripts READ hasUnsavedTranscripts NOTIFY unsavedTranscriptsChanged)
    Q_PROPERTY(QuickStartStep quickStartStep READ quickStartStep NOTIFY setupChanged)

public:
    // Everything the session reaches outside itself. Empty members take the production defaults:
    // the operation records are filled by the application (app/ProductionServices), the others here.
    struct Dependencies {
        AppSettings* settings = nullptr; // the one preference store; AppSettings::shared() when null
        session::RecordingServices recording;
        models::ModelPreparationServices preparation;
        std::shared_ptr<capture::CaptureAccess> permission;       // null: the Linux access model
        std::shared_ptr<MeetingNotesService> meetingIntelligence; // null: noMeetingNotes()
        std::shared_ptr<SetupMetricsRecorder> setupMetrics;       // null: noSetupMetrics()
        OverlayWindowFactory overlayWindowFactory;                // empty: no floating panel
        std::shared_ptr<SessionClock> clock;                      // null: systemClock()
        SessionRoutes routes;                                     // a route without a factory cannot start
        // The on-device translation manager; null: no language refresh at start and no language
        // detection for captions of an automatic source language.
        std::shared_ptr<speech::OnDeviceTranslationManager> translationManager;
        std::optional<std::filesystem::path> transcriptsDirectoryOverride;
        // Cloud routes: the service's clients. With a client given and `routes` leaving its factory
        // empty, each recording builds its route over it; with neither, that route cannot start.
        std::shared_ptr<speech::OpenAITranscriptionManager> openAITranscriptionManager;
        std::shared_ptr<speech::OpenAITranscriptionRefinementManager> openAIRefinementManager;
        std::shared_ptr<speech::OpenAIRealtimeTranslationManager> openAIRealtimeTranslationManager;
        // Local model preparation: true prepares the models already on disk once construction ends
        // (the application asks for it). The observer, when given, takes the handler through which a
        // translation that has to download its model first reports that download.
        bool prepareDownloadedModels = false;
        std::function<void(models::ModelPreparationServices::ProgressHandler)> observeTranslationDownloads;
        // Settings changes and the audio diagnostic: shows a file selected in the file manager, true
        // when something took the request; empty: the desktop's file manager.
        std::function<QCoro::Task<bool>(const std::filesystem::path&)> showInFileManager;
        // The on-device recognizer's operations. When given and routes.onDeviceSpeech is empty, each
        // recording builds its on-device route over them; absent, status reports say unavailable.
        std::optional<speech::OnDeviceSpeechServices> onDeviceSpeech;
    };

    // Bounds of the stop's waits, in seconds: whatever hangs, a stop always ends with every caption
    // final and the transcript saved once.
    struct StopLimits {
        double pollingLoop = 10;
        double routeFlush = 30;
        double translationWorker = 10;
    };
    // The local route's bound on caption lag: a pass that drains more than `behindSeconds` of audio
    // decodes only finished phrases and says so in the status; audio beyond `maximumBacklogSeconds`
    // is dropped, oldest first, so captions never fall further behind than that.
    struct LagLimits {
        double behindSeconds = 2.0;
        double maximumBacklogSeconds = 8.0;
    };

    // When the capture ends by itself during a recording (the sound server went away), the recording
    // keeps its captions and starts the capture again: first after `firstDelaySeconds`, then after
    // twice the last wait up to `longestDelaySeconds`. A server that is not back within
    // `giveUpSeconds` ends the recording, which is saved as after a stop.
    struct ReconnectLimits {
        double firstDelaySeconds = 0.5;
        double longestDelaySeconds = 4.0;
        double giveUpSeconds = 60.0;
    };

    explicit AppViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~AppViewModel() override;

    const Dependencies& dependencies() const { return m_dependencies; }
    AppSettings& settings() const;
    // Where this session's transcripts are saved and listed: transcripts::transcriptsFolder of the
    // override in its dependencies, made when missing.
    std::filesystem::path transcriptsFolder() const;
    captions::OverlayViewModel& overlayViewModel() const { return *m_overlayViewModel; }
    capture::CaptureAccess& captureAccess() const { return *m_permission; }
    SessionClock& clock() const { return *m_clock; }
    void setStopLimits(StopLimits limits) { m_stopLimits = limits; }
    void setLagLimits(LagLimits limits) { m_lagLimits = limits; }
    void setReconnectLimits(ReconnectLimits limits) { m_reconnectLimits = limits; }

    // ---- Observed fields
    bool isRecording() const { return m_isRecording; }
    bool isStartingRecording() const { return m_isStartingRecording; }
    bool isStoppingRecording() const { return m_isStoppingRecording; }
    QString statusMessage() const { return m_statusMessage; }
    QString currentSubtitle() const { return m_currentSubtitle; }
    QString detectedLanguage() const { return m_detectedLanguage; }
    const std::vector<captions::TranscriptionItemPtr>& transcriptions() const { return m_current.captions; }
    bool showOverlay() const { return m_showOverlay; }
    bool isCaptionCorrectionProcessing() const { return m_isCaptionCorrectionProcessing; }
    TranscriptionMode transcriptionMode() const { return m_transcriptionMode; }
    TranscriptionEngine transcriptionEngine() const { return m_transcriptionEngine; }
    QString sourceLanguage() const { return m_sourceLanguage; }
    QString targetLanguage() const { return m_targetLanguage; }
    TranslationMethod translationMethod() const { return m_translationMethod; }
    const std::optional<QString>& audioDiagnosticMessage() const { return m_audioDiagnosticMessage; }
    const std::optional<std::filesystem::path>& lastAudioDiagnosticURL() const { return m_lastAudioDiagnosticURL; }
    LocalModelPreparation& localModels() const { return *m_localModels; }
    bool isLocalModelLoading() const { return m_localModels->isLoading(); }
    QString localModelStatus() const { return m_localModels->status(); }
    const std::optional<QString>& localModelError() const { return m_localModels->error(); }
    bool localModelSpeechReady() const { return m_localModels->speechReady(); }
    bool localModelSpeakersReady() const { return m_localModels->speakersReady(); }
    std::optional<LocalTranslationModel> loadedLocalTranslationModel() const { return m_loadedLocalTranslationModel; }
    OnDeviceSpeechPreparation& onDeviceSetup() const { return *m_onDeviceSetup; }
    const std::optional<QString>& onDeviceSpeechError() const { return m_onDeviceSetup->error(); }
    bool isOnDeviceSpeechPreparing() const { return m_onDeviceSetup->isPreparing(); }
    bool onDeviceSpeechSessionFailed() const;

    // ---- Session bookkeeping, read by tests and the windows
    QUuid sessionID() const { return m_sessionID; }
    const std::optional<QDateTime>& sessionStartDate() const { return m_current.startDate; }
    const std::optional<QDateTime>& sessionEndDate() const { return m_current.endDate; }
    const std::optional<std::filesystem::path>& sessionTranscriptURL() const { return m_current.transcriptURL; }
    const std::optional<std::string>& sessionSavedMarkdown() const { return m_current.savedMarkdown; }
    const speech::LocalSpeechSegmenter& localSpeechSegmenter() const { return m_current.segmenter; }
    const std::set<std::string>& localModelStartupEvents() const { return m_current.startupEvents; }
    std::optional<double> localModelStartupTime() const { return m_localModelStartupTime; }
    const captions::CaptionTranslationQueue& translationQueue() const { return m_current.translationQueue; }
    bool hasOverlayWindow() const { return m_overlayWindow != nullptr; }
    bool isRecognizerBehind() const { return m_recognizerBehind; }
    // The routes of the recording under way, from its start until its stop has ended: null outside
    // one and for a route the recording does not use, or one a factory of `Dependencies::routes`
    // built (AppViewModelRouteHost.cpp).
    LocalCaptionRoute* localRoute() const;
    CloudTranscriptionRoute* cloudTranscriptionRoute() const;
    CloudRealtimeTranslationRoute* cloudRealtimeTranslationRoute() const;

    // ---- Derived flags
    TranscriptionEngine activeTranscriptionEngine() const;
    bool usesLocalSpeechModels() const;
    bool usesOnDeviceSpeech() const;
    bool usesOpenAITranscription() const;
    models::ModelRequirements localModelModelRequirements() const;
    bool isSelectedTranslationModelLoaded() const;
    bool areLocalModelsReady() const;

    // Automatic meeting-notes requests queued, plus one while one is being prepared.
    int pendingAutomaticNotesCount() const;

    // ---- Recording
    Q_INVOKABLE void toggleRecording();
    // Never throws; every refusal and failure ends with its status text.
    QCoro::Task<> startRecording();
    Q_INVOKABLE void stopRecording();
    // Resolves when the current stop (if any) has reached its end; for callers that must wait for it.
    QCoro::Task<> waitForStop();

    // The polling loop's timing for a mode under the current settings.
    double chunkSeconds(TranscriptionMode mode) const;
    double pollInterval(TranscriptionMode mode) const;
    // One polling pass: the silence status, then the audio to the session's route.
    QCoro::Task<> runPollingPass(double chunkSeconds);

    // Shows a created or changed caption in the windows and the overlay.
    void publishCaption(const captions::TranscriptionItemPtr& item);
    // Queues a caption change for translation by the chosen method and starts the worker when none
    // runs; `force` queues a draft as if it were final.
    void enqueueTranslation(const captions::TranscriptionItemPtr& item, bool force = false);
    // One start-up timing line per event and session, when the session times its start.
    void logStartupTiming(const std::string& event, const std::string& detail);
    void showOverlayWindow();

    // Re-reads the selections from the settings after reconciling them.
    void settingsDidChange();
    void loadSelectionsFromSettings();

    // Cloud routes: the user's text for a cloud error, and the close of the open realtime
    // translation caption at stop.
    static QString openAIErrorMessage(const QString& text);
    void finalizeRealtimeTranslationItem();

    // ---- Local model preparation (AppViewModelModelPreparation.cpp)
    // Downloads what the selections need (with progress), then loads it; never throws: failures end
    // in localModelError, localModelStatus and the status line.
    QCoro::Task<> prepareLocalModels();
    // Queues an automatic preparation of the models already on disk; queued preparations run one
    // after another, each seeing the selections of its own time, and never download.
    void scheduleDownloadedModelPreparation();
    QCoro::Task<> prepareDownloadedModelsIfNeeded();
    // Any thread: the report reaches the main thread and is shown while `downloadID` is still the
    // running download's (both absent counts as the same).
    void reportDownloadProgress(const models::ModelDownload::ProgressUpdate& update, std::optional<QUuid> downloadID);
    const std::optional<models::ModelDownload::ProgressUpdate>& localModelDownloadProgress() const
    {
        return m_localModels->downloadProgress();
    }
    std::optional<QUuid> activeLocalModelDownloadID() const { return m_activeLocalModelDownloadID; }
    const std::vector<models::ModelRequirements>& automaticallyAttemptedLocalModelRoutes() const
    {
        return m_automaticallyAttemptedLocalModelRoutes;
    }
    // An automatic preparation is queued or running.
    bool isPreparingDownloadedModels() const { return m_downloadedPreparationRunning; }
    static const QString localModelsReadyStatus;

    // ---- Caption translation worker (AppViewModelTranslation.cpp)
    bool hasTranslationWorker() const { return m_translationWorker.has_value(); }
    void clearTranslationTask();
    // Cancels the running worker without waiting for it; queued jobs stay for the next one.
    void cancelTranslationWorker();

    // ---- On-device speech route, assets and setup readiness (AppViewModelOnDeviceRoute.cpp,
    // AppViewModelOnDeviceSpeech.cpp)
    enum class QuickStartStep { models, permission, caption, complete };
    Q_ENUM(QuickStartStep)
    static const QString onDeviceStatusPrefix;
    static const QString onDeviceEndedUnexpectedly;
    static const QString onDeviceSpeechInitialStatus;
    static const QString onDeviceSpeechReadyStatus;
    static const QString onDeviceSpeechPreparingStatus;
    static const QString onDeviceSpeechFailedStatus;
    // The recording's route over Dependencies::onDeviceSpeech, as localRoute() says.
    OnDeviceCaptionRoute* onDeviceRoute() const;
    const speech::OnDeviceSpeechServices& onDeviceSpeechServices() const { return m_onDeviceSpeechServices; }
    const std::optional<speech::OnDeviceSpeechSupport>& onDeviceSpeechSupport() const
    {
        return m_onDeviceSetup->support();
    }
    const std::optional<QString>& onDeviceSpeechStatusLanguage() const { return m_onDeviceSetup->supportLanguage(); }
    QString onDeviceSpeechStatus() const { return m_onDeviceSetup->status(); }
    std::optional<double> onDeviceSpeechProgress() const { return m_onDeviceSetup->progress(); }
    std::optional<QUuid> onDeviceSpeechPreparationID() const { return m_onDeviceSpeechPreparationID; }
    bool isOnDeviceSpeechReady() const;
    bool isSetupReady() const;
    QuickStartStep quickStartStep() const;
    // Never throw; outcomes go to the status fields and setup events.
    QCoro::Task<> prepareOnDeviceSpeech();
    QCoro::Task<> refreshOnDeviceSpeechStatus();
    void applyOnDeviceSpeechSupport(const speech::OnDeviceSpeechSupport& report, const QString& language);
    void finishOnDeviceSpeechPreparation();
    // Safe from any thread: the value reaches the view model on the main thread, and only while
    // that preparation is the running one.
    static void reportOnDeviceSpeechProgress(QPointer<AppViewModel> model, std::optional<double> value,
                                             std::optional<QUuid> preparation);
    Q_INVOKABLE void refreshSetupAfterActivation();
    QCoro::Task<> requestCaptureAccess();
    Q_INVOKABLE void openCaptureAccessSettings();
    QCoro::Task<> prepareSelectedModels();

    // ---- Saving
    std::filesystem::path sessionTranscriptFileURL(const QDateTime& start);
    void saveSessionTranscript(const QDateTime& endDate);
    void appendNotesToSavedTranscript(const transcripts::TranscriptNotes& notes,
                                      const transcripts::TranscriptDocument& exported, const QDateTime& start,
                                      const std::optional<std::filesystem::path>& location,
                                      const std::optional<std::string>& previousMarkdown);
    // The snapshot notes are made from: the final, non-empty captions as numbered turns.
    static transcripts::MeetingTranscriptSnapshot snapshotOf(const std::vector<captions::TranscriptionItemPtr>& items);
    transcripts::TranscriptDocument exportOf(const QDateTime& start, const std::optional<QDateTime>& end) const;

    // ---- Settings changes and the audio diagnostic (AppViewModelSettings.cpp)
    // Idle only: while recording, starting, stopping, loading local models or preparing on-device
    // speech assets they change nothing and say nothing.
    Q_INVOKABLE void setTranscriptionMode(parlune::TranscriptionMode mode);
    Q_INVOKABLE void setTranscriptionEngine(parlune::TranscriptionEngine engine);
    Q_INVOKABLE void setSourceLanguage(const QString& language);
    Q_INVOKABLE void setTargetLanguage(const QString& language);
    Q_INVOKABLE void setTranslationMethod(parlune::TranslationMethod method);
    Q_INVOKABLE void setLocalTranslationModel(parlune::LocalTranslationModel model);
    Q_INVOKABLE void setNemotronQuality(parlune::NemotronTranscriptionQuality quality);
    Q_INVOKABLE void setSpeakerDiarizationEnabled(bool enabled);
    // At any time; during a recording the floating panel follows at once.
    Q_INVOKABLE void toggleOverlay();
    // Saves the recent system audio; a request while one runs or while a stop is under way is ignored.
    QCoro::Task<> saveAudioDiagnostic();
    Q_INVOKABLE void requestAudioDiagnostic() { saveAudioDiagnostic(); }
    Q_INVOKABLE void revealAudioDiagnostic();
    bool isSavingAudioDiagnostic() const { return m_isSavingAudioDiagnostic; }

    // ---- Saved transcripts and meeting notes (AppViewModelSaving.cpp)
    // Writes the session's transcript now, with the current notes when they match; none when there
    // is nothing to save. Throws the write's error.
    std::optional<std::filesystem::path> saveCurrentTranscript();
    // For the windows: saves now and shows the file in the file manager; returns the error's
    // description, empty when saved or when there was nothing to save.
    Q_INVOKABLE QString exportCurrentTranscript();
    // The quit's save while a stop is still running: with auto-save on, writes the captions held now
    // to the session's transcript file, which the stop's own save then replaces in place. Does
    // nothing once the stop has saved, or without captions. A failure leaves the transcript unsaved.
    void saveTranscriptBeforeQuit();
    // Recordings whose save failed stay unsaved, the last one and those a new start replaced, until
    // a save of each succeeds. This tries each again, in its own planned file; returns the error of
    // one still unsaved, empty when none is left.
    bool hasUnsavedTranscripts() const { return m_current.saveError || !m_unsavedSessions.empty(); }
    Q_INVOKABLE QString saveUnsavedTranscripts();
    // The recordings a new start replaced before their transcript could be saved, oldest first.
    const std::vector<RecordingSession>& unsavedSessions() const { return m_unsavedSessions; }
    std::optional<transcripts::TranscriptNotes> currentSessionNotes() const;
    Q_INVOKABLE void generateNotesForLastRecording();
    SavedMeetingSelection& savedMeetings() const { return *m_savedMeetings; }
    Q_INVOKABLE void generateNotesForSelectedMeeting();
    void saveNotesToSavedMeeting(const transcripts::TranscriptNotes& notes,
                                 const transcripts::SavedTranscriptDocument& meeting);

    // Fixed status texts.
    static const QString readyStatus;
    static const QString recordingStatus;
    static const QString draftStatus;
    static const QString listeningStatus;
    static const QString stoppingStatus;
    static const QString stoppedStatus;
    static const QString reconnectingStatus;

signals:
    void isRecordingChanged();
    void isStartingRecordingChanged();
    void isStoppingRecordingChanged();
    void statusMessageChanged();
    void currentSubtitleChanged();
    void detectedLanguageChanged();
    void transcriptionsChanged();
    void showOverlayChanged();
    void isCaptionCorrectionProcessingChanged();
    void transcriptionModeChanged();
    void transcriptionEngineChanged();
    void sourceLanguageChanged();
    void targetLanguageChanged();
    void translationMethodChanged();
    void audioDiagnosticMessageChanged();
    void isLocalModelLoadingChanged();
    void localModelStatusChanged();
    void localModelErrorChanged();
    void localModelSpeechReadyChanged();
    void localModelSpeakersReadyChanged();
    void onDeviceSpeechErrorChanged();
    void isOnDeviceSpeechPreparingChanged();
    void routeChanged();
    void readinessChanged();
    // Every write of the segmenter, the caption-time map and the translation queue.
    void localSpeechSegmenterChanged();
    void translationQueueChanged();
    void stopFinished();
    void unsavedTranscriptsChanged();
    void localModelDownloadProgressChanged();
    // Settings changes, the audio diagnostic and saved transcripts.
    void isSavingAudioDiagnosticChanged();
    void lastAudioDiagnosticURLChanged();
    // Any input of the setup flags or of the on-device asset status changed.
    void setupChanged();

private:
    // Marks the speech model (and, unless `speakersOff` says why not, the speaker model) loaded.
    void markLocalSpeechLoaded(bool speakersRequested, const std::optional<QString>& speakersOff);
    QString localModelsReadyMessage() const;
    // What the routes see of the session (AppViewModelRouteHost.h).
    class SessionRouteHost;

    // Compares, stores, and notifies only a real change.
    template <typename T>
    bool assign(T& field, const T& value, void (AppViewModel::*changed)())
    {
        return updateProperty(*this, field, value, changed);
    }
    void setIsRecording(bool value);
    void setIsStartingRecording(bool value);
    void setIsStoppingRecording(bool value);
    void setStatusMessage(const QString& value);
    void setCurrentSubtitle(const QString& value);
    void setDetectedLanguage(const QString& value);
    void setTranscriptions(std::vector<captions::TranscriptionItemPtr> items);
    void appendTranscription(const captions::TranscriptionItemPtr& item);
    void setLocalModelError(const std::optional<QString>& value);
    void setLocalModelStatus(const QString& value);
    void setOnDeviceSpeechError(const std::optional<QString>& value);
    void recordSetupEvent(const std::string& event);
    QList<QObject*> transcriptionObjects() const;
    QVariant audioDiagnosticMessageValue() const;
    LocalModelPreparation* localModelsObject() const { return m_localModels; }
    OnDeviceSpeechPreparation* onDeviceSetupObject() const { return m_onDeviceSetup; }
    std::optional<SessionRoute*> externalRoute() const; // the route other than local, when one is active
    std::string storedSourceLanguage() const;

    // Start (AppViewModelStart.cpp).
    void finishStartAttempt();
    // The status of a running recording: "Recording...", or a warning while an earlier recording's
    // transcript is not saved.
    QString runningStatus() const;
    QCoro::Task<> runStart();
    QCoro::Task<bool> checkPermissionAtStart();
    QCoro::Task<bool> startExternalRoutes();
    QCoro::Task<bool> startCaptureStep();
    void disconnectCloudRoutes();
    // Routes (AppViewModelRouteHost.cpp): the factories of the routes built over the given clients
    // and recognizer; the routes the current choices use, for the recording starting now; and their
    // end with the recording's stop.
    void installRouteFactories();
    RecordingRoutes buildRoutes();
    void dropRoutes();
    void insertCaption(const captions::TranscriptionItemPtr& item); // placed by its timestamp, list and overlay
    void removeCaptions(const std::vector<QUuid>& ids);             // from the list and the overlay
    // Puts a new session in place, keeping the previous one aside.
    void replaceSession(RecordingSession next);
    // After a start: drops the session kept aside once recording runs, else puts it back.
    void endStartAttempt();

    // Polling (AppViewModelPolling.cpp).
    QCoro::Task<> runTranscriptionLoop(QUuid session);
    void applySilenceStatus();
    // The capture ended by itself: starts it again within the reconnect limits, or stops the
    // recording when the sound server does not come back.
    QCoro::Task<> recoverCapture(QUuid session);
    // Enters or leaves the behind-real-time state; while in it the status line shows `status`.
    void setRecognizerBehind(bool behind, const QString& status);

    // Stop (AppViewModelStop.cpp).
    QCoro::Task<> runStopSequence(QUuid session);
    QCoro::Task<> finishEngines(QUuid session);
    // Waits on the clock until `done` holds or `seconds` passed; true when it held.
    QCoro::Task<bool> waitUntil(std::function<bool()> done, double seconds);
    void finishStopping();

    // Local model preparation (AppViewModelModelPreparation.cpp).
    void finishLocalModelPreparation(bool notWasReady);
    void setLocalModelDownloadProgress(const std::optional<models::ModelDownload::ProgressUpdate>& value);
    void setLoadedLocalTranslationModel(std::optional<LocalTranslationModel> value);
    void setIsLocalModelLoading(bool value);
    QCoro::Task<> runDownloadedModelPreparations();
    void showTranslationDownloadProgress(const models::ModelDownload::ProgressUpdate& update);
    static void postDownloadProgress(QPointer<AppViewModel> self, const models::ModelDownload::ProgressUpdate& update,
                                     std::optional<QUuid> downloadID);

    // Caption translation worker (AppViewModelTranslation.cpp).
    std::optional<QString> translationSourceFor(const QString& text) const;
    captions::TranscriptionItemPtr captionFor(const captions::CaptionTranslationQueue::Job& job) const;
    QCoro::Task<> processTranslationQueue(std::uint64_t worker, CancellationToken cancellation);
    // Waits at most `seconds` for the worker; what is still untranslated then is given up, and the
    // number of captions left untranslated is returned.
    QCoro::Task<int> awaitTranslationWorker(double seconds);
    // The stop gave up on translations: the worker, which outlives recordings, is cancelled and the
    // recording's queue emptied.
    void resetTranslationQueue();
    void noteUntranslatedCaptions(int count);
    // Settings changes and the audio diagnostic (AppViewModelSettings.cpp).
    bool isBusyForSettings() const;
    void setAudioDiagnosticMessage(const std::optional<QString>& value);
    void setLastAudioDiagnosticURL(const std::optional<std::filesystem::path>& value);
    QCoro::Task<bool> showInFileManager(const std::filesystem::path& file) const;
    QVariant lastAudioDiagnosticValue() const;
    // Saved transcripts (AppViewModelSaving.cpp).
    SavedMeetingSelection* savedMeetingsObject() const { return m_savedMeetings; }
    void reportNotesNotSaved(const std::exception& error);
    // Writes a recording whose save failed again; true once it is saved.
    bool retrySave(RecordingSession& session);
    // Tries the recordings a start replaced again; the error of one still unsaved.
    std::optional<QString> retryReplacedSessions();
    // On-device speech (AppViewModelOnDeviceSpeech.cpp).
    void setUpOnDeviceSpeech();
    void setOnDeviceSpeechStatus(const QString& value);
    void setIsOnDeviceSpeechPreparing(bool value);
    void setOnDeviceSpeechProgress(std::optional<double> value);

    // First, so that it outlives every route built over it.
    std::unique_ptr<SessionRouteHost> m_routeHost;
    Dependencies m_dependencies;
    std::shared_ptr<SessionClock> m_clock;
    std::shared_ptr<MeetingNotesService> m_meetingIntelligence;
    std::shared_ptr<SetupMetricsRecorder> m_setupMetrics;
    std::shared_ptr<capture::CaptureAccess> m_permission;
    std::unique_ptr<captions::OverlayViewModel> m_overlayViewModel;
    std::unique_ptr<OverlayWindow> m_overlayWindow;
    StopLimits m_stopLimits;
    LagLimits m_lagLimits;
    ReconnectLimits m_reconnectLimits;

    bool m_isRecording = false;
    // The current recording's state and routes, or the last one's state while idle.
    RecordingSession m_current;
    QString m_currentSubtitle;
    QString m_detectedLanguage;
    QString m_statusMessage = readyStatus;
    bool m_showOverlay = true;
    bool m_isCaptionCorrectionProcessing = false;
    bool m_isStoppingRecording = false;
    TranscriptionMode m_transcriptionMode = TranscriptionMode::live;
    TranscriptionEngine m_transcriptionEngine = TranscriptionEngine::localModel;
    QString m_sourceLanguage = QStringLiteral("auto");
    QString m_targetLanguage = QStringLiteral("en");
    TranslationMethod m_translationMethod = TranslationMethod::onDevice;
    std::optional<QString> m_audioDiagnosticMessage;
    std::optional<std::filesystem::path> m_lastAudioDiagnosticURL;
    LocalModelPreparation* m_localModels; // a child, made first
    // Why speaker labels are off although they are asked for: the speaker model did not load.
    std::optional<QString> m_speakerLabelsOff;
    std::optional<LocalTranslationModel> m_loadedLocalTranslationModel;

    bool m_isStartingRecording = false;
    QUuid m_sessionID = QUuid::createUuid();
    std::optional<double> m_localModelStartupTime;

    // The running session's polling loop and stop; the session identifier tells a late one apart.
    std::shared_ptr<bool> m_loopRunning;
    bool m_stopFinished = true;
    bool m_recognizerBehind = false;
    QString m_behindStatus;

    // The session a start replaced, kept whole until capture runs.
    std::optional<RecordingSession> m_replacedSession;
    // Replaced recordings whose transcript is not saved yet (see saveUnsavedTranscripts).
    std::vector<RecordingSession> m_unsavedSessions;

    // Local model preparation.
    std::optional<QUuid> m_activeLocalModelDownloadID;
    std::vector<models::ModelRequirements> m_automaticallyAttemptedLocalModelRoutes;
    int m_queuedDownloadedPreparations = 0;
    bool m_downloadedPreparationRunning = false;
    CancellationToken m_preparationCancellation; // cancelled when the view model goes, ending loads and downloads

    // Caption translation worker: the running worker's number and cancellation, and the job it is
    // translating.
    std::optional<std::uint64_t> m_translationWorker;
    std::uint64_t m_nextTranslationWorker = 0;
    CancellationToken m_translationCancellation;
    std::optional<captions::CaptionTranslationQueue::Job> m_translationInFlight;
    bool m_translationDownloadShown = false;
    // Settings changes and the audio diagnostic.
    bool m_isSavingAudioDiagnostic = false;
    // Saved transcripts.
    SavedMeetingSelection* m_savedMeetings;     // a child
    OnDeviceSpeechPreparation* m_onDeviceSetup; // a child
    // On-device speech: the recognizer's operations and the asset status of the spoken language.
    speech::OnDeviceSpeechServices m_onDeviceSpeechServices;
    QUuid m_onDeviceSpeechStatusRequest;
    std::optional<QUuid> m_onDeviceSpeechPreparationID;
};

} // namespace parlune::session
