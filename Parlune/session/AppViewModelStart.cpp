// The recording start: access, the route's models, the session reset, the route, capture, and the
// polling loop. Every refusal and failure ends with its own status text; none throws to the caller.

#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/ErrorText.h"

#include <QTimer>

#include <QCoroTimer>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/routes/LocalCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/Languages.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "core/Console.h"

namespace parlune::session {

namespace {

const QString permissionMissingAtStart =
    QStringLiteral("Allow Parlune to record what this computer plays, then quit and reopen Parlune.");
const QString permissionMissingBeforeCapture =
    QStringLiteral("Enable system audio access, then quit and reopen Parlune before recording.");
const QString capturePermissionDenied =
    QStringLiteral("The sound server refused Parlune access to what this computer plays. Allow it there, then "
                   "start recording again.");

// Lets other main-thread work run once before the start goes on.
QCoro::Task<> yieldToEventLoop()
{
    // A zero-length timer fires when control is back in the event loop. It lives in the coroutine
    // frame, so it lasts through the wait.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

// The route is the recording's, which owns it: a task of the view model never holds one, so a route
// goes as soon as its recording does and its own tasks find it gone.
QCoro::Task<> startRoute(SessionRoute* route, const char* unavailable)
{
    // The throw gives the caller one path for a null route and for a start that failed; the text
    // passed in tells which service is concerned.
    if (!route)
        throw Error(unavailable);
    auto starting = route->start();
    co_await starting;
}

} // namespace

void AppViewModel::toggleRecording()
{
    if (m_isStoppingRecording)
        return;
    if (m_isRecording) {
        stopRecording();
        return;
    }
    startRecording(); // runs to one of its ends by itself
}

QCoro::Task<> AppViewModel::startRecording()
{
    // The conditions are tested and m_isStartingRecording is raised before the first co_await, so
    // a second press while a start is waiting does nothing.
    if (m_isRecording || m_isStoppingRecording || m_isStartingRecording || m_localModels->isLoading() ||
        m_onDeviceSetup->isPreparing())
        co_return;
    setIsStartingRecording(true);
    recordSetupEvent("recording_attempted");
    QPointer<AppViewModel> self(this);
    try {
        auto starting = runStart();
        co_await starting;
    } catch (const std::exception& error) {
        if (self)
            setStatusMessage(QStringLiteral("Recording failed: ") + errorText(error));
    }
    if (!self)
        co_return;
    // The sessions are settled before the starting flag falls, so a new attempt cannot find
    // m_replacedSession still occupied. This also runs when the start was refused or threw;
    // m_isRecording tells endStartAttempt which way it went.
    endStartAttempt();
    finishStartAttempt();
}

void AppViewModel::finishStartAttempt()
{
    setIsStartingRecording(false);
    recordSetupEvent(m_isRecording ? "recording_started" : "recording_failed");
}

QCoro::Task<bool> AppViewModel::checkPermissionAtStart()
{
    QPointer<AppViewModel> self(this);
    std::shared_ptr<capture::CaptureAccess> permission = m_permission;
    permission->refresh();
    // Asks only when access is missing. Access that is granted but needs a restart is not asked
    // for again and ends in the refusal below, since another request would not supply the restart.
    if (!permission->isGranted()) {
        settings().setResumeQuickStartAfterPermission(true);
        recordSetupEvent("permission_requested");
        auto requesting = permission->requestAccess();
        co_await requesting;
        if (!self)
            co_return false;
        if (!permission->isGranted())
            recordSetupEvent("permission_not_granted");
    }
    if (permission->isGranted() && !permission->requiresRestart()) {
        recordSetupEvent("permission_ready");
        co_return true;
    }
    settings().setResumeQuickStartAfterPermission(true);
    setStatusMessage(permissionMissingAtStart);
    co_return false;
}

void AppViewModel::disconnectCloudRoutes()
{
    if (m_current.routes.cloudRealtimeTranslation)
        m_current.routes.cloudRealtimeTranslation->cancel();
    if (m_current.routes.cloudTranscription)
        m_current.routes.cloudTranscription->cancel();
}

// The old session is moved to m_replacedSession rather than dropped, and the signals follow once
// both are in place, so listeners read the new one. endStartAttempt must run afterwards to give
// the old one back or let it go.
void AppViewModel::replaceSession(RecordingSession next)
{
    m_replacedSession = std::exchange(m_current, std::move(next));
    emit transcriptionsChanged();
    emit translationQueueChanged();
    emit localSpeechSegmenterChanged();
}

// A start that failed after the new session was put in place gives the previous one back whole, so
// what was said before is still on screen and can still be saved or turned into notes; the new
// session goes with the routes built for it.
void AppViewModel::endStartAttempt()
{
    // Nothing was replaced when the start ended early, for example at the permission check;
    // m_current is then still the previous session and needs no repair.
    if (!m_replacedSession)
        return;
    if (m_isRecording) {
        // A recording whose transcript could not be saved is kept until a save of it succeeds.
        if (m_replacedSession->saveError) {
            console::write(std::string(console::kTranscription) +
                           "Keeping the last recording: its transcript is not saved yet");
            m_unsavedSessions.push_back(std::move(*m_replacedSession));
            emit unsavedTranscriptsChanged();
        }
        // Needed after the move as well: a moved-from value leaves the optional engaged, and both
        // runningStatus and the next endStartAttempt test whether it holds one.
        m_replacedSession.reset();
        return;
    }
    m_current = std::move(*m_replacedSession);
    m_replacedSession.reset();
    emit transcriptionsChanged();
    emit translationQueueChanged();
    emit localSpeechSegmenterChanged();
}

QCoro::Task<> AppViewModel::runStart()
{
    QPointer<AppViewModel> self(this);
    AppSettings& store = settings();
    settingsDidChange();

    auto permitted = checkPermissionAtStart();
    if (!co_await permitted || !self)
        co_return;

    // The route's models or assets.
    if (usesOnDeviceSpeech() && !m_dependencies.routes.onDeviceSpeech) {
        setOnDeviceSpeechError(QStringLiteral("On-device speech recognition is not available in this build."));
        setStatusMessage(onDeviceStatusPrefix + *m_onDeviceSetup->error());
        co_return;
    }
    if (usesOnDeviceSpeech()) {
        // Re-reads the model's state on every start, also when it was ready before.
        auto preparing = prepareOnDeviceSpeech();
        co_await preparing;
        // prepareOnDeviceSpeech returns no result, so its outcome is read from the setup state.
        // The start ends here without writing a status of its own.
        if (!self || !isOnDeviceSpeechReady() || m_onDeviceSetup->error())
            co_return;
    }
    if (usesLocalSpeechModels() || store.translationMethod() == TranslationMethod::localModel) {
        auto preparing = prepareLocalModels();
        co_await preparing;
        if (!self)
            co_return;
        if (m_localModels->error()) {
            setStatusMessage(QStringLiteral("Local transcription: ") + *m_localModels->error());
            co_return;
        }
        if (!areLocalModelsReady()) {
            try {
                // Called for its exception alone: models that are not ready, yet report no error,
                // may be held back by the source language, and the thrown text then becomes the
                // status. If it does not throw, the status stays as it is.
                speech::LocalSpeechRuntime::normalizedLanguage(m_sourceLanguage.toStdString());
            } catch (const std::exception& error) {
                setStatusMessage(QStringLiteral("Local transcription: ") + errorText(error));
            }
            co_return;
        }
    }

    // The last recording's transcript, if its save failed, is tried again before it is replaced.
    saveUnsavedTranscripts();

    // A new session; the previous one is kept aside until capture runs.
    RecordingSession next;
    next.startDate = QDateTime::currentDateTime();
    cancelTranslationWorker();
    replaceSession(std::move(next));
    if (m_audioDiagnosticMessage) {
        m_audioDiagnosticMessage.reset();
        emit audioDiagnosticMessageChanged();
    }
    setLastAudioDiagnosticURL(std::nullopt);
    m_sessionID = QUuid::createUuid();
    m_recognizerBehind = false;
    // Built only after the swap because the routes belong to the new session: if the start fails,
    // endStartAttempt drops them along with it.
    m_current.routes = buildRoutes();
    auto yielding = yieldToEventLoop();
    co_await yielding;
    if (!self)
        co_return;

    if (usesLocalSpeechModels()) {
        auto vocabularyTask = m_meetingIntelligence->vocabularyForNextRecording(std::string());
        std::vector<std::string> vocabulary = co_await vocabularyTask;
        if (!self)
            co_return;
        if (m_dependencies.recording.resetSpeechSession) {
            auto resetting =
                m_dependencies.recording.resetSpeechSession(store.nemotronQuality(), std::move(vocabulary));
            co_await resetting;
            if (!self)
                co_return;
        }
    }
    m_current.segmenter = speech::LocalSpeechSegmenter::forRecording(store.captionCorrectionWindowSeconds());
    emit localSpeechSegmenterChanged();

    // The routes are started before capture, so no audio is captured for a recording whose route
    // cannot start.
    auto routesStarted = startExternalRoutes();
    if (!co_await routesStarted || !self)
        co_return;

    auto captureStarted = startCaptureStep();
    if (!co_await captureStarted || !self)
        co_return;

    auto handOver = yieldToEventLoop();
    co_await handOver;
    if (!self)
        co_return;
    // What the previous session showed goes only now that this one runs, its notes too (a failed
    // start leaves them, and a notes job still running for them, as they were).
    m_meetingIntelligence->startNewSession();
    setCurrentSubtitle(QString());
    m_overlayViewModel->clear();
    if (m_showOverlay)
        showOverlayWindow();
    // endStartAttempt takes this flag as the sign of success, so it is raised only after the last
    // step that can refuse the start. A refusal before this point brings the previous session
    // back.
    setIsRecording(true);
    // runningStatus looks at m_replacedSession, which is still held here; endStartAttempt lets go
    // of it only after runStart has returned.
    setStatusMessage(runningStatus());
    logStartupTiming("recording_started", "");
    m_stopFinished = false;
    m_loopRunning = std::make_shared<bool>(true);
    runTranscriptionLoop(m_sessionID); // ends by itself once the stop begins
}

QString AppViewModel::runningStatus() const
{
    // The recording just replaced is the most recent, so its error comes first; otherwise the last
    // kept session supplies it. With two kept sessions and a replaced one that was saved, the
    // error of the second kept one is shown.
    std::optional<QString> unsaved;
    if (m_replacedSession && m_replacedSession->saveError)
        unsaved = m_replacedSession->saveError;
    else if (!m_unsavedSessions.empty())
        unsaved = m_unsavedSessions.back().saveError;
    // Not a "Recording... (" text: the silence rule must not replace it while captions are unsaved.
    return unsaved ? QStringLiteral("Recording... The last transcript is not saved yet: ") + *unsaved : recordingStatus;
}

QCoro::Task<bool> AppViewModel::startExternalRoutes()
{
    QPointer<AppViewModel> self(this);
    AppSettings& store = settings();
    const RecordingRoutes& routes = m_current.routes; // unchanged until the start has ended

    // Realtime translation goes first, so if it fails no other route of this recording has been
    // started and there is nothing else to cancel.
    if (store.translationMethod() == TranslationMethod::openAIRealtime) {
        try {
            auto starting = startRoute(routes.cloudRealtimeTranslation.get(),
                                       "Cloud realtime translation is not available in this build.");
            co_await starting;
        } catch (const std::exception& error) {
            if (self)
                setStatusMessage(QStringLiteral("OpenAI Realtime unavailable: ") + errorText(error));
            co_return false;
        }
        if (!self)
            co_return false;
    }
    if (usesOpenAITranscription()) {
        try {
            auto starting =
                startRoute(routes.cloudTranscription.get(), "Cloud transcription is not available in this build.");
            co_await starting;
        } catch (const std::exception& error) {
            if (!self)
                co_return false;
            // The translation route may be running by now; it is cancelled so that it does not
            // stay active for a recording that does not start.
            if (routes.cloudRealtimeTranslation)
                routes.cloudRealtimeTranslation->cancel();
            setStatusMessage(QStringLiteral("OpenAI transcription unavailable: ") + errorText(error));
            co_return false;
        }
        if (!self)
            co_return false;
    }
    if (store.translationMethod() == TranslationMethod::onDevice && m_dependencies.translationManager) {
        std::shared_ptr<speech::OnDeviceTranslationManager> manager = m_dependencies.translationManager;
        const std::string stored = storedSourceLanguage();
        std::optional<QString> source;
        // An empty source means auto-detect. For on-device speech the stored language is
        // normalised first, and one without a code leaves the source empty. Otherwise a stored
        // "auto" gives "auto" to the availability check and an empty source to updateSelection.
        if (usesOnDeviceSpeech()) {
            if (auto code = normalizedLanguageCode(stored))
                source = QString::fromStdString(*code);
        } else if (stored != "auto") {
            source = QString::fromStdString(stored);
        }
        // Read through a function because it is needed before and after the wait: if the target
        // changes during the refresh, the new one is selected. With no stored target it is "en".
        // The source is not read again.
        auto targetOf = [&store] {
            return QString::fromStdString(store.preferences().stringValue(keys::targetLanguage).value_or("en"));
        };
        auto refreshing = manager->refreshAvailability(source.value_or(QStringLiteral("auto")), targetOf());
        co_await refreshing;
        if (!self)
            co_return false;
        manager->updateSelection(source, targetOf());
    }

    // The waits above can take a while and access may have changed since checkPermissionAtStart,
    // so it is checked again before the on-device route and capture. Cloud routes may already be
    // running at this point and have to be cancelled.
    m_permission->refresh();
    if (!m_permission->isGranted() || m_permission->requiresRestart()) {
        disconnectCloudRoutes();
        store.setResumeQuickStartAfterPermission(true);
        setStatusMessage(permissionMissingBeforeCapture);
        co_return false;
    }

    if (usesOnDeviceSpeech()) {
        SessionRoute* route = routes.onDeviceSpeech.get();
        try {
            auto starting = route->start();
            co_await starting;
        } catch (const std::exception& error) {
            if (!self)
                co_return false;
            route->cancel();
            setOnDeviceSpeechError(errorText(error));
            setStatusMessage(onDeviceStatusPrefix + errorText(error));
            co_return false;
        }
        if (!self)
            co_return false;
        // Starting the on-device route is one more wait, so both access and the session's own
        // state are looked at again. Lost access writes its status; a failed session returns
        // without changing the status here.
        m_permission->refresh();
        if (!m_permission->isGranted() || m_permission->requiresRestart() || onDeviceSpeechSessionFailed()) {
            route->cancel();
            if (!m_permission->isGranted() || m_permission->requiresRestart()) {
                store.setResumeQuickStartAfterPermission(true);
                setStatusMessage(permissionMissingBeforeCapture);
            }
            co_return false;
        }
    }
    co_return true;
}

QCoro::Task<bool> AppViewModel::startCaptureStep()
{
    QPointer<AppViewModel> self(this);
    // Replaces the date set when the session was made, so the time spent on models and routes is
    // not counted as part of the recording.
    m_current.startDate = QDateTime::currentDateTime();
    if (usesLocalSpeechModels())
        m_localModelStartupTime = m_clock->now();
    else
        m_localModelStartupTime.reset();
    m_current.startupEvents.clear(); // the timing starts here; earlier lines were of the last start's clock

    // The error is carried out of the handlers because C++ does not allow co_await inside a catch
    // block, and the cleanup below has to wait. permissionDenied travels with it and picks the
    // final text.
    std::optional<QString> failure;
    bool permissionDenied = false;
    try {
        if (!m_dependencies.recording.startCapture)
            throw Error("System audio capture is not available.");
        auto starting = m_dependencies.recording.startCapture();
        co_await starting;
    } catch (const capture::SystemAudioCaptureError& error) {
        permissionDenied = error.kind() == capture::SystemAudioCaptureErrorKind::permissionDenied;
        failure = errorText(error);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (!self)
        co_return false;
    if (failure) {
        if (usesOnDeviceSpeech() && m_current.routes.onDeviceSpeech)
            m_current.routes.onDeviceSpeech->cancel();
        if (permissionDenied) {
            m_permission->refresh();
            settings().setResumeQuickStartAfterPermission(true);
        }
        disconnectCloudRoutes();
        // Work set off by the cancellations gets a turn first, so the capture error is written
        // after whatever status that work may leave in this turn.
        auto yielding = yieldToEventLoop();
        co_await yielding;
        if (!self)
            co_return false;
        setStatusMessage(permissionDenied ? capturePermissionDenied
                                          : QStringLiteral("Audio capture failed: ") + *failure);
        co_return false;
    }
    // The on-device session can fail while capture is starting. Capture is running by then, so it
    // is stopped before the route is cancelled; otherwise audio would go on being captured for a
    // start that has failed.
    if (usesOnDeviceSpeech() && onDeviceSpeechSessionFailed()) {
        if (m_dependencies.recording.stopCapture) {
            auto stopping = m_dependencies.recording.stopCapture();
            co_await stopping;
            if (!self)
                co_return false;
        }
        if (m_current.routes.onDeviceSpeech)
            m_current.routes.onDeviceSpeech->cancel();
        co_return false;
    }
    co_return true;
}

} // namespace parlune::session
