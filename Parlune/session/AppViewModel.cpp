/*
 * Builds the session's view model and keeps its observable state consistent. The constructor fills
 * in absent dependencies, copies the settings into members, then connects the signals that
 * recompute the overlay's translation choices and the model requirements, running each
 * recomputation once by hand for the first state. Plain fields are written through assign, which
 * notifies only on a real change, while the caption list notifies on each write. The derived flags
 * are worked out on each call from mode, engine and translation method. Publishing a caption and
 * logging start-up times act on the current recording's state.
 */
#include "Parlune/session/AppViewModel.h"

#include <QCoreApplication>

#include <cstdio>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/capture/CaptionStartupLog.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/AppViewModelRouteHost.h"
#include "Parlune/session/routes/CloudRealtimeTranslationRoute.h"
#include "Parlune/session/routes/CloudTranscriptionRoute.h"
#include "Parlune/session/routes/LocalCaptionRoute.h"
#include "Parlune/session/routes/OnDeviceCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "core/Text.h"

namespace parlune::session {

using captions::TranscriptionItemPtr;

const QString AppViewModel::readyStatus = QStringLiteral("Ready");
const QString AppViewModel::recordingStatus = plainRecordingStatus();
const QString AppViewModel::draftStatus = QStringLiteral("Recording... (draft)");
const QString AppViewModel::listeningStatus = QStringLiteral("Listening — waiting for system audio");
const QString AppViewModel::stoppingStatus = QStringLiteral("Stopping...");
const QString AppViewModel::stoppedStatus = QStringLiteral("Stopped");
const QString AppViewModel::reconnectingStatus =
    QStringLiteral("Lost the sound server — no system audio; reconnecting...");
// Both texts come from the route itself, so what it reports and what is compared here cannot drift
// apart.
const QString AppViewModel::onDeviceStatusPrefix = OnDeviceCaptionRoute::statusPrefix();
const QString AppViewModel::onDeviceEndedUnexpectedly = OnDeviceCaptionRoute::endedUnexpectedly();

// Members are initialised in the order of their declaration, so m_dependencies is filled before
// m_localModels reads missingModels from it; the parameter has been moved from by then. The three
// objects created with this as parent are deleted by QObject's destructor, after the members of
// this class are gone.
AppViewModel::AppViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_routeHost(std::make_unique<SessionRouteHost>(*this)), m_dependencies(std::move(dependencies)),
      m_localModels(new LocalModelPreparation(m_dependencies.preparation.missingModels, this)),
      m_savedMeetings(new SavedMeetingSelection(this)),
      m_onDeviceSetup(new OnDeviceSpeechPreparation(onDeviceSpeechInitialStatus, this))
{
    // The session's own signals of the preparation, for what watches the whole session.
    connect(m_localModels, &LocalModelPreparation::isLoadingChanged, this, &AppViewModel::isLocalModelLoadingChanged);
    connect(m_localModels, &LocalModelPreparation::statusChanged, this, &AppViewModel::localModelStatusChanged);
    connect(m_localModels, &LocalModelPreparation::errorChanged, this, &AppViewModel::localModelErrorChanged);
    connect(m_localModels, &LocalModelPreparation::speechReadyChanged, this,
            &AppViewModel::localModelSpeechReadyChanged);
    connect(m_localModels, &LocalModelPreparation::speakersReadyChanged, this,
            &AppViewModel::localModelSpeakersReadyChanged);
    connect(m_localModels, &LocalModelPreparation::downloadProgressChanged, this,
            &AppViewModel::localModelDownloadProgressChanged);
    // A status change is passed on as setupChanged, the signal that the readiness and quick-start
    // properties notify with.
    connect(m_onDeviceSetup, &OnDeviceSpeechPreparation::statusChanged, this, &AppViewModel::setupChanged);
    connect(m_onDeviceSetup, &OnDeviceSpeechPreparation::isPreparingChanged, this,
            &AppViewModel::isOnDeviceSpeechPreparingChanged);
    connect(m_onDeviceSetup, &OnDeviceSpeechPreparation::errorChanged, this, &AppViewModel::onDeviceSpeechErrorChanged);

    // The overlay model exists for the whole life of the object; the routes for one recording each.
    m_overlayViewModel = std::make_unique<captions::OverlayViewModel>();
    // Later code uses these four pointers without a null check, so each absent one gets its
    // default here.
    m_setupMetrics = m_dependencies.setupMetrics ? m_dependencies.setupMetrics : noSetupMetrics();
    m_permission = m_dependencies.permission ? m_dependencies.permission : std::make_shared<capture::CaptureAccess>();
    m_meetingIntelligence = m_dependencies.meetingIntelligence ? m_dependencies.meetingIntelligence : noMeetingNotes();
    m_clock = m_dependencies.clock ? m_dependencies.clock : systemClock();

    // The mirrors of the settings, read as they are stored.
    AppSettings& store = settings();
    // Written straight to the members, not through setters, so no change signal fires while
    // construction is still under way.
    m_showOverlay = store.showOverlay();
    m_transcriptionMode = store.transcriptionMode();
    m_transcriptionEngine = store.transcriptionEngine();
    m_sourceLanguage = QString::fromStdString(store.preferences().stringValue(keys::sourceLanguage).value_or("auto"));
    m_targetLanguage = QString::fromStdString(store.preferences().stringValue(keys::targetLanguage).value_or("en"));
    m_translationMethod = store.translationMethod();
    // The overlay's rows work out which turns carry a translation again when the method or a
    // language changes.
    auto translationChoicesMayHaveChanged = [this] {
        // Reads the members when called, not when connected, so each signal hands over the current
        // method and both languages together.
        m_overlayViewModel->setTranslationChoices(
            QVariantList{static_cast<int>(m_translationMethod), m_sourceLanguage, m_targetLanguage});
    };
    for (auto signal : {&AppViewModel::translationMethodChanged, &AppViewModel::sourceLanguageChanged,
                        &AppViewModel::targetLanguageChanged})
        connect(this, signal, this, translationChoicesMayHaveChanged);
    // No signal has fired yet, so the overlay gets its first choices through this direct call.
    translationChoicesMayHaveChanged();
    installRouteFactories();
    setUpOnDeviceSpeech();

    // What the selections and the speaker-label and translation-model settings ask to prepare.
    auto requirementsMayHaveChanged = [this] { m_localModels->setRequirements(localModelModelRequirements()); };
    for (auto signal : {&AppViewModel::routeChanged, &AppViewModel::translationMethodChanged,
                        &AppViewModel::transcriptionModeChanged, &AppViewModel::transcriptionEngineChanged})
        connect(this, signal, this, requirementsMayHaveChanged);
    // The store may be shared and outlive this object; with this as context, Qt drops the
    // connection when the view model goes.
    connect(&store, &AppSettings::speakerDiarizationEnabledChanged, this, requirementsMayHaveChanged);
    connect(&store, &AppSettings::localTranslationModelChanged, this, requirementsMayHaveChanged);
    // As above, the first requirements are set by hand, from the selections just read.
    requirementsMayHaveChanged();

    // Local model preparation.
    if (m_dependencies.observeTranslationDownloads) {
        QPointer<AppViewModel> self(this);
        // The handler may be called away from the main thread, so it only queues the update to the
        // application's thread and looks at the guarded pointer there. The application is the
        // context because the view model may already be gone. Without an application object the
        // update is dropped.
        m_dependencies.observeTranslationDownloads([self](const models::ModelDownload::ProgressUpdate& update) {
            if (QCoreApplication* application = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    application,
                    [self, update] {
                        if (self)
                            self->showTranslationDownloadProgress(update);
                    },
                    Qt::QueuedConnection);
        });
    }
    // Comes last, when the selections and requirements that a preparation depends on are in place.
    if (m_dependencies.prepareDownloadedModels)
        scheduleDownloadedModelPreparation();
}

AppViewModel::~AppViewModel()
{
    // Loads, downloads and translations still under way give up; their results reach nobody.
    m_preparationCancellation.cancel();
    m_translationCancellation.cancel();
    // Replaces the handler with an empty one so that no new reports come here. A report already
    // queued finds its guarded pointer null and does nothing.
    if (m_dependencies.observeTranslationDownloads)
        m_dependencies.observeTranslationDownloads({});
}

AppSettings& AppViewModel::settings() const
{
    return m_dependencies.settings ? *m_dependencies.settings : AppSettings::shared();
}

bool AppViewModel::onDeviceSpeechSessionFailed() const
{
    // Outside an on-device recording there is no route, which counts as not failed.
    const OnDeviceCaptionRoute* route = onDeviceRoute();
    return route && route->sessionFailed();
}

// ---- Fields

void AppViewModel::setIsRecording(bool value)
{
    assign(m_isRecording, value, &AppViewModel::isRecordingChanged);
}

void AppViewModel::setIsStartingRecording(bool value)
{
    assign(m_isStartingRecording, value, &AppViewModel::isStartingRecordingChanged);
}

void AppViewModel::setIsStoppingRecording(bool value)
{
    assign(m_isStoppingRecording, value, &AppViewModel::isStoppingRecordingChanged);
}

void AppViewModel::setStatusMessage(const QString& value)
{
    assign(m_statusMessage, value, &AppViewModel::statusMessageChanged);
}

void AppViewModel::setCurrentSubtitle(const QString& value)
{
    // Comes before the early returns, so the subtitle also changes while idle, for example when it
    // is cleared.
    assign(m_currentSubtitle, value, &AppViewModel::currentSubtitleChanged);
    // The first caption ever shown during a recording is a setup milestone, recorded once.
    if (!m_isRecording && !m_isStoppingRecording)
        return;
    // Clearing the subtitle or showing only blanks does not count as a caption.
    if (value.trimmed().isEmpty())
        return;
    AppSettings& store = settings();
    if (store.hasSeenFirstCaption())
        return;
    m_setupMetrics->record("first_caption");
    // Stored in the settings, so the milestone holds across runs. From here on recordSetupEvent
    // also drops its events.
    store.setHasSeenFirstCaption(true);
}

void AppViewModel::setDetectedLanguage(const QString& value)
{
    assign(m_detectedLanguage, value, &AppViewModel::detectedLanguageChanged);
}

void AppViewModel::setTranscriptions(std::vector<TranscriptionItemPtr> items)
{
    m_current.captions = std::move(items);
    // Emitted without comparing, so even an identical list makes the views read it again.
    emit transcriptionsChanged();
}

void AppViewModel::appendTranscription(const TranscriptionItemPtr& item)
{
    m_current.captions.push_back(item);
    emit transcriptionsChanged();
}

void AppViewModel::setLocalModelError(const std::optional<QString>& value)
{
    // The preparation object holds the value; its change signal reaches this object's listeners
    // through the forwarding made in the constructor.
    m_localModels->setError(value);
}

void AppViewModel::setLocalModelStatus(const QString& value)
{
    m_localModels->setStatus(value);
}

void AppViewModel::setOnDeviceSpeechError(const std::optional<QString>& value)
{
    m_onDeviceSetup->setError(value);
}

QList<QObject*> AppViewModel::transcriptionObjects() const
{
    // The list holds plain pointers and keeps nothing alive: each is valid only while its item is
    // held elsewhere, as m_current.captions does.
    QList<QObject*> objects;
    objects.reserve(static_cast<qsizetype>(m_current.captions.size()));
    for (const auto& item : m_current.captions)
        objects.append(item.get());
    return objects;
}

namespace {
QVariant optionalText(const std::optional<QString>& value)
{
    // An absent value becomes an invalid QVariant, which QML sees as undefined, so it stays
    // distinct from an empty text.
    return value ? QVariant(*value) : QVariant();
}
} // namespace

QVariant AppViewModel::audioDiagnosticMessageValue() const
{
    return optionalText(m_audioDiagnosticMessage);
}

void AppViewModel::recordSetupEvent(const std::string& event)
{
    // Setup events matter only until the first caption has been seen; later ones are dropped.
    if (!settings().hasSeenFirstCaption())
        m_setupMetrics->record(event);
}

std::string AppViewModel::storedSourceLanguage() const
{
    // Reads the store and not the m_sourceLanguage mirror, with the same fallback as the
    // constructor.
    return settings().preferences().stringValue(keys::sourceLanguage).value_or("auto");
}

// ---- Derived flags

TranscriptionEngine AppViewModel::activeTranscriptionEngine() const
{
    const bool cloudSelected = m_transcriptionEngine == TranscriptionEngine::cloudLive ||
                               m_transcriptionEngine == TranscriptionEngine::cloudHybrid;
    // Realtime translation runs over a cloud engine only with the OpenAI realtime method. With
    // cloudLive selected and on-device translation, this returns localModel; with openAIRealtime
    // it returns cloudLive. The stored selection is untouched, so leaving the mode brings the
    // cloud engine back.
    if (m_transcriptionMode == TranscriptionMode::realtimeTranslation &&
        m_translationMethod != TranslationMethod::openAIRealtime && cloudSelected)
        return TranscriptionEngine::localModel;
    return m_transcriptionEngine;
}

bool AppViewModel::usesLocalSpeechModels() const
{
    // The second condition is needed because the engine may still be localModel while the OpenAI
    // realtime method is chosen. In that case this flag and usesOnDeviceSpeech are both false.
    return activeTranscriptionEngine() == TranscriptionEngine::localModel &&
           m_translationMethod != TranslationMethod::openAIRealtime;
}

bool AppViewModel::usesOnDeviceSpeech() const
{
    return activeTranscriptionEngine() == TranscriptionEngine::onDevice &&
           m_translationMethod != TranslationMethod::openAIRealtime;
}

bool AppViewModel::usesOpenAITranscription() const
{
    // Outside realtime translation the active engine equals the selected one, so the selection is
    // read directly. The translation method plays no part here.
    return m_transcriptionMode != TranscriptionMode::realtimeTranslation &&
           (m_transcriptionEngine == TranscriptionEngine::cloudLive ||
            m_transcriptionEngine == TranscriptionEngine::cloudHybrid);
}

models::ModelRequirements AppViewModel::localModelModelRequirements() const
{
    models::ModelRequirements requirements;
    requirements.speech = usesLocalSpeechModels();
    // Speaker labels are asked for only together with local speech. Translation is independent:
    // on-device speech with local translation requires the translation model alone.
    requirements.speakers = requirements.speech && settings().speakerDiarizationEnabled();
    requirements.translation = m_translationMethod == TranslationMethod::localModel;
    requirements.translationModel = settings().localTranslationModel();
    return requirements;
}

bool AppViewModel::isSelectedTranslationModelLoaded() const
{
    // A loaded model other than the selected one counts as not loaded, so changing the setting is
    // enough to turn this false.
    return m_loadedLocalTranslationModel && *m_loadedLocalTranslationModel == settings().localTranslationModel();
}

bool AppViewModel::areLocalModelsReady() const
{
    // Local speech and local translation are checked separately, and both must pass when both are
    // used. With neither in use nothing has to load and the answer is true.
    if (usesLocalSpeechModels()) {
        if (!m_localModels->speechReady())
            return false;
        try {
            // Called only for the exception it throws on an unsupported language; the result is
            // discarded.
            speech::LocalSpeechRuntime::normalizedLanguage(m_sourceLanguage.toStdString());
        } catch (const std::exception&) {
            return false; // a spoken language the local model cannot transcribe
        }
        // A speaker model that failed to load leaves the recording without labels, not without speech.
        if (settings().speakerDiarizationEnabled() && !m_localModels->speakersReady() && !m_speakerLabelsOff)
            return false;
    }
    if (m_translationMethod == TranslationMethod::localModel)
        return isSelectedTranslationModelLoaded();
    return true;
}

int AppViewModel::pendingAutomaticNotesCount() const
{
    return m_meetingIntelligence->automaticQueueCount() + (m_meetingIntelligence->isPreparingAutomaticNotes() ? 1 : 0);
}

// ---- Shared session steps

void AppViewModel::publishCaption(const TranscriptionItemPtr& item)
{
    // Compares pointers, so only the newest caption drives the subtitle and detected language. A
    // late change to an older caption leaves both as they are and touches at most the status line.
    if (!m_current.captions.empty() && m_current.captions.back() == item) {
        setCurrentSubtitle(item->displayText());
        setDetectedLanguage(item->languageDetected());
    }
    // While stopping, late captions must not overwrite the stop's own status.
    if (m_isStoppingRecording)
        return;
    // The behind status takes precedence, otherwise the next caption would replace the warning
    // with the normal recording text.
    if (m_recognizerBehind)
        setStatusMessage(m_behindStatus);
    else
        setStatusMessage(item->isFinal() ? recordingStatus : draftStatus);
}

void AppViewModel::logStartupTiming(const std::string& event, const std::string& detail)
{
    // Without a start time nothing is timed, and the event is not marked as logged.
    if (!m_localModelStartupTime)
        return;
    // insert reports false for a name already present, so a repeated event is ignored. The set
    // belongs to the current session, so a new session logs its events afresh.
    if (!m_current.startupEvents.insert(event).second)
        return;
    const double elapsed = m_clock->now() - *m_localModelStartupTime;
    char seconds[64];
    // Six decimals: a start at 10 and a clock now at 11.5 give "elapsed=1.500000s". The size
    // argument keeps the text within the buffer.
    std::snprintf(seconds, sizeof seconds, "%f", elapsed);
    capture::writeCaptionStartupEvent(event + " elapsed=" + seconds + "s " + detail);
}

void AppViewModel::showOverlayWindow()
{
    // The window is made on first use and kept for later calls. Without a factory, or when it
    // returns none, nothing is shown.
    if (!m_overlayWindow && m_dependencies.overlayWindowFactory)
        m_overlayWindow = m_dependencies.overlayWindowFactory(*m_overlayViewModel, settings());
    if (m_overlayWindow)
        m_overlayWindow->showWindow();
}

} // namespace parlune::session
