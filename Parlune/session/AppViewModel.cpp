#include "Parlune/session/AppViewModel.h"

#include <QCoreApplication>

#include <cstdio>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/capture/CaptionStartupLog.h"
#include "Parlune/speech/MLXSpeechRuntime.h"
#include "Parlune/capture/ScreenRecordingPermission.h"
#include "Parlune/session/CloudCaptionRoutes.h"
#include "Parlune/session/LocalCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/UserDefaults.h"
#include "Parlune/speech/TranslationManager.h"
#include "core/Text.h"

namespace parlune::session {

using captions::TranscriptionItemPtr;

const QString AppViewModel::readyStatus = QStringLiteral("Ready");
const QString AppViewModel::recordingStatus = QStringLiteral("Recording...");
const QString AppViewModel::draftStatus = QStringLiteral("Recording... (draft)");
const QString AppViewModel::listeningStatus = QStringLiteral("Listening — waiting for system audio");
const QString AppViewModel::stoppingStatus = QStringLiteral("Stopping...");
const QString AppViewModel::stoppedStatus = QStringLiteral("Stopped");

AppViewModel::AppViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_dependencies(std::move(dependencies))
{
    // The overlay model and the local route exist for the whole life of the object.
    m_overlayViewModel = std::make_unique<captions::OverlayViewModel>();
    m_localRoute = std::make_unique<LocalCaptionRoute>(*this);
    m_setupMetrics = m_dependencies.setupMetrics ? m_dependencies.setupMetrics : noSetupMetrics();
    m_permission =
        m_dependencies.permission ? m_dependencies.permission : std::make_shared<capture::ScreenRecordingPermission>();
    m_meetingIntelligence = m_dependencies.meetingIntelligence ? m_dependencies.meetingIntelligence : noMeetingNotes();
    m_clock = m_dependencies.clock ? m_dependencies.clock : systemClock();

    // The mirrors of the settings, read as they are stored.
    AppSettings& store = settings();
    m_showOverlay = store.showOverlay();
    m_transcriptionMode = store.transcriptionMode();
    m_transcriptionEngine = store.transcriptionEngine();
    m_sourceLanguage = QString::fromStdString(store.userDefaults().stringValue(keys::sourceLanguage).value_or("auto"));
    m_targetLanguage = QString::fromStdString(store.userDefaults().stringValue(keys::targetLanguage).value_or("en"));
    m_translationMethod = store.translationMethod();
    installCloudRoutes();
    setUpOnDeviceSpeech();

    // Local model preparation.
    if (m_dependencies.observeTranslationDownloads) {
        QPointer<AppViewModel> self(this);
        m_dependencies.observeTranslationDownloads([self](const models::MLXModelDownload::ProgressUpdate& update) {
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
    if (m_dependencies.prepareDownloadedModels)
        scheduleDownloadedModelPreparation();
}

AppViewModel::~AppViewModel()
{
    // Loads, downloads and translations still under way give up; their results reach nobody.
    m_preparationCancellation.cancel();
    m_translationCancellation.cancel();
    if (m_dependencies.observeTranslationDownloads)
        m_dependencies.observeTranslationDownloads({});
}

AppSettings& AppViewModel::settings() const
{
    return m_dependencies.settings ? *m_dependencies.settings : AppSettings::shared();
}

const std::vector<SpeakerInterval>& AppViewModel::speakerIntervals() const
{
    return m_localRoute->speakerIntervals();
}

const std::map<QUuid, std::pair<double, double>>& AppViewModel::mlxCaptionTimes() const
{
    return m_localRoute->captionTimes();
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
    assign(m_currentSubtitle, value, &AppViewModel::currentSubtitleChanged);
    // The first caption ever shown during a recording is a setup milestone, recorded once.
    if (!m_isRecording && !m_isStoppingRecording)
        return;
    if (value.trimmed().isEmpty())
        return;
    AppSettings& store = settings();
    if (store.hasSeenFirstCaption())
        return;
    m_setupMetrics->record("first_caption");
    store.setHasSeenFirstCaption(true);
}

void AppViewModel::setDetectedLanguage(const QString& value)
{
    assign(m_detectedLanguage, value, &AppViewModel::detectedLanguageChanged);
}

void AppViewModel::setTranscriptions(std::vector<TranscriptionItemPtr> items)
{
    m_transcriptions = std::move(items);
    emit transcriptionsChanged();
}

void AppViewModel::appendTranscription(const TranscriptionItemPtr& item)
{
    m_transcriptions.push_back(item);
    emit transcriptionsChanged();
}

void AppViewModel::setMlxError(const std::optional<QString>& value)
{
    assign(m_mlxError, value, &AppViewModel::mlxErrorChanged);
}

void AppViewModel::setMlxStatus(const QString& value)
{
    assign(m_mlxStatus, value, &AppViewModel::mlxStatusChanged);
}

void AppViewModel::setAppleSpeechError(const std::optional<QString>& value)
{
    assign(m_appleSpeechError, value, &AppViewModel::appleSpeechErrorChanged);
}

QList<QObject*> AppViewModel::transcriptionObjects() const
{
    QList<QObject*> objects;
    objects.reserve(static_cast<qsizetype>(m_transcriptions.size()));
    for (const auto& item : m_transcriptions)
        objects.append(item.get());
    return objects;
}

namespace {
QVariant optionalText(const std::optional<QString>& value)
{
    return value ? QVariant(*value) : QVariant();
}
} // namespace

QVariant AppViewModel::audioDiagnosticMessageValue() const
{
    return optionalText(m_audioDiagnosticMessage);
}

QVariant AppViewModel::mlxErrorValue() const
{
    return optionalText(m_mlxError);
}

QVariant AppViewModel::appleSpeechErrorValue() const
{
    return optionalText(m_appleSpeechError);
}

void AppViewModel::recordSetupEvent(const std::string& event)
{
    if (!settings().hasSeenFirstCaption())
        m_setupMetrics->record(event);
}

std::string AppViewModel::storedSourceLanguage() const
{
    return settings().userDefaults().stringValue(keys::sourceLanguage).value_or("auto");
}

// ---- Derived flags

TranscriptionEngine AppViewModel::activeTranscriptionEngine() const
{
    const bool cloudSelected = m_transcriptionEngine == TranscriptionEngine::openAILive ||
                               m_transcriptionEngine == TranscriptionEngine::openAIHybrid;
    if (m_transcriptionMode == TranscriptionMode::realtimeTranslation &&
        m_translationMethod != TranslationMethod::openAIRealtime && cloudSelected)
        return TranscriptionEngine::localMLX;
    return m_transcriptionEngine;
}

bool AppViewModel::usesLocalSpeechModels() const
{
    return activeTranscriptionEngine() == TranscriptionEngine::localMLX &&
           m_translationMethod != TranslationMethod::openAIRealtime;
}

bool AppViewModel::usesAppleSpeech() const
{
    return activeTranscriptionEngine() == TranscriptionEngine::appleSpeech &&
           m_translationMethod != TranslationMethod::openAIRealtime;
}

bool AppViewModel::usesOpenAITranscription() const
{
    return m_transcriptionMode != TranscriptionMode::realtimeTranslation &&
           (m_transcriptionEngine == TranscriptionEngine::openAILive ||
            m_transcriptionEngine == TranscriptionEngine::openAIHybrid);
}

models::MLXModelRequirements AppViewModel::mlxModelRequirements() const
{
    models::MLXModelRequirements requirements;
    requirements.speech = usesLocalSpeechModels();
    requirements.speakers = requirements.speech && settings().speakerDiarizationEnabled();
    requirements.translation = m_translationMethod == TranslationMethod::localModel;
    requirements.translationModel = settings().mlxTranslationModel();
    return requirements;
}

bool AppViewModel::isSelectedTranslationModelLoaded() const
{
    return m_loadedMLXTranslationModel && *m_loadedMLXTranslationModel == settings().mlxTranslationModel();
}

bool AppViewModel::areLocalModelsReady() const
{
    if (usesLocalSpeechModels()) {
        if (!m_mlxSpeechReady)
            return false;
        try {
            speech::MLXSpeechRuntime::normalizedLanguage(m_sourceLanguage.toStdString());
        } catch (const std::exception&) {
            return false; // a spoken language the local model cannot transcribe
        }
        if (settings().speakerDiarizationEnabled() && !m_mlxSpeakersReady)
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

// ---- Session reset

void AppViewModel::beginSessionRecord(const QDateTime& start)
{
    m_meetingIntelligence->startNewSession();
    setTranscriptions({});
    m_sessionStartDate = start;
    m_sessionEndDate.reset();
    m_sessionTranscriptURL.reset();
    m_sessionSavedMarkdown.reset();
}

void AppViewModel::resetRealtimeTranslationState()
{
    if (m_cloudRealtimeRoute)
        m_cloudRealtimeRoute->resetState();
}

void AppViewModel::resetOpenAITranscriptionState()
{
    if (m_cloudTranscriptionRoute)
        m_cloudTranscriptionRoute->resetState();
    assign(m_isCaptionCorrectionProcessing, false, &AppViewModel::isCaptionCorrectionProcessingChanged);
}

void AppViewModel::resetTranslationQueue()
{
    cancelTranslationWorker();
    m_translationQueue.jobs.clear();
    emit translationQueueChanged();
}

// ---- Shared session steps

void AppViewModel::publishCaption(const TranscriptionItemPtr& item)
{
    if (!m_transcriptions.empty() && m_transcriptions.back() == item) {
        setCurrentSubtitle(item->displayText());
        setDetectedLanguage(item->languageDetected());
    }
    if (m_isStoppingRecording)
        return;
    if (m_recognizerBehind)
        setStatusMessage(QStringLiteral("Recording... (recognizer behind real time: drafts paused)"));
    else
        setStatusMessage(item->isFinal() ? recordingStatus : draftStatus);
}

void AppViewModel::logStartupTiming(const std::string& event, const std::string& detail)
{
    if (!m_mlxStartupTime)
        return;
    if (!m_mlxStartupEvents.insert(event).second)
        return;
    const double elapsed = m_clock->now() - *m_mlxStartupTime;
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%f", elapsed);
    capture::writeCaptionStartupEvent(event + " elapsed=" + seconds + "s " + detail);
}

void AppViewModel::showOverlayWindow()
{
    if (!m_overlayWindow && m_dependencies.overlayWindowFactory)
        m_overlayWindow = m_dependencies.overlayWindowFactory(*m_overlayViewModel, settings());
    if (m_overlayWindow)
        m_overlayWindow->showWindow();
}

} // namespace parlune::session
