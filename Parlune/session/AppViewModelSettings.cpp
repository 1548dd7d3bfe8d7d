// Changes of the choices a recording is built from, accepted only while nothing records, starts,
// stops or prepares; the resynchronisation that follows each of them; the overlay switch; and the
// recent system audio saved as a diagnostic file.

#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/ErrorText.h"

#include <cstdio>

#include "Parlune/captions/DesktopActions.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"
#include "Parlune/speech/OpenAITranscriptionManager.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"

namespace parlune::session {

namespace {

QString targetLanguageOf(const AppSettings& store)
{
    // English is the target until a language has been stored.
    return QString::fromStdString(store.preferences().stringValue(keys::targetLanguage).value_or("en"));
}

} // namespace

// Loading local models and preparing on-device speech count as busy too, since both work from the
// choices made when they began.
bool AppViewModel::isBusyForSettings() const
{
    return m_isRecording || m_isStartingRecording || m_isStoppingRecording || m_localModels->isLoading() ||
           m_onDeviceSetup->isPreparing();
}

// ---- Idle-only setters

void AppViewModel::setTranscriptionMode(TranscriptionMode mode)
{
    // A refused change is silent. An accepted one is written to the store first, and the view
    // model's own field follows from there in settingsDidChange(), so it shows what the store kept
    // after reconciling.
    if (isBusyForSettings())
        return;
    settings().setTranscriptionMode(mode);
    settingsDidChange();
}

void AppViewModel::setTranscriptionEngine(TranscriptionEngine engine)
{
    if (isBusyForSettings())
        return;
    settings().setTranscriptionEngine(engine);
    settingsDidChange();
}

void AppViewModel::setSourceLanguage(const QString& language)
{
    if (isBusyForSettings())
        return;
    AppSettings& store = settings();
    // Another spoken language may make routes worth trying again that were tried for the old one.
    if (language.toStdString() != storedSourceLanguage())
        m_automaticallyAttemptedLocalModelRoutes.clear();
    // Has to come after the comparison above, which needs the language stored before.
    store.preferences().set(keys::sourceLanguage, language.toStdString());
    // The translation method is matched to the new language before the fields are loaded, so that
    // listeners do not see the new language beside a method that has just been replaced.
    store.reconcileTranslationMethod();
    settingsDidChange();
}

void AppViewModel::setTargetLanguage(const QString& language)
{
    if (isBusyForSettings())
        return;
    AppSettings& store = settings();
    store.preferences().set(keys::targetLanguage, language.toStdString());
    store.reconcileTranslationMethod();
    settingsDidChange();
}

void AppViewModel::setTranslationMethod(TranslationMethod method)
{
    if (isBusyForSettings())
        return;
    settings().setTranslationMethod(method);
    settingsDidChange();
}

void AppViewModel::setLocalTranslationModel(LocalTranslationModel model)
{
    if (isBusyForSettings())
        return;
    AppSettings& store = settings();
    // Choosing the same model again must not forget that it is loaded or start another
    // preparation.
    if (store.localTranslationModel() == model)
        return;
    store.setLocalModelTranslationModel(model);
    // What is loaded belongs to the previous choice. Forgetting it changes whether a recording can
    // start, so readiness is announced here; this setter does not go through settingsDidChange().
    if (m_loadedLocalTranslationModel) {
        m_loadedLocalTranslationModel.reset();
        emit readinessChanged();
    }
    m_automaticallyAttemptedLocalModelRoutes.clear();
    scheduleDownloadedModelPreparation();
}

void AppViewModel::setNemotronQuality(NemotronTranscriptionQuality quality)
{
    if (isBusyForSettings())
        return;
    // Read by the next start only.
    settings().setNemotronQuality(quality);
}

void AppViewModel::setSpeakerDiarizationEnabled(bool enabled)
{
    if (isBusyForSettings())
        return;
    settings().setSpeakerDiarizationEnabled(enabled);
    emit readinessChanged();
    scheduleDownloadedModelPreparation();
}

// ---- At any time

void AppViewModel::toggleOverlay()
{
    // The choice is stored whenever it is made, but the window is only opened or closed during a
    // recording.
    const bool shown = !m_showOverlay;
    assign(m_showOverlay, shown, &AppViewModel::showOverlayChanged);
    settings().setShowOverlay(shown);
    if (!m_isRecording)
        return;
    if (shown)
        showOverlayWindow();
    else if (m_overlayWindow)
        m_overlayWindow->close();
}

// ---- Resynchronisation

void AppViewModel::loadSelectionsFromSettings()
{
    AppSettings& store = settings();
    // assign() reports whether the value changed. Each result is put in a variable first, because
    // calls joined directly with || would stop at the first change and leave the later fields
    // stale. When mode and engine change together, routeChanged is sent once, after all the fields
    // are loaded.
    const bool mode = assign(m_transcriptionMode, store.transcriptionMode(), &AppViewModel::transcriptionModeChanged);
    const bool engine =
        assign(m_transcriptionEngine, store.transcriptionEngine(), &AppViewModel::transcriptionEngineChanged);
    assign(m_sourceLanguage, QString::fromStdString(storedSourceLanguage()), &AppViewModel::sourceLanguageChanged);
    assign(m_targetLanguage, targetLanguageOf(store), &AppViewModel::targetLanguageChanged);
    const bool method = assign(m_translationMethod, store.translationMethod(), &AppViewModel::translationMethodChanged);
    if (mode || engine || method)
        emit routeChanged();
    emit readinessChanged();
}

// The order counts: the store is made consistent for its mode, the fields are loaded from it, and
// only then are the language state, the cloud connections and the local models brought in line
// with the result.
void AppViewModel::settingsDidChange()
{
    AppSettings& store = settings();
    store.reconcileAfterModeChange(store.transcriptionMode());
    loadSelectionsFromSettings();
    if (m_dependencies.translationManager)
        m_dependencies.translationManager->resetLanguageState();
    // Cloud clients the current choices do not use are disconnected.
    if (store.translationMethod() != TranslationMethod::openAIRealtime &&
        m_dependencies.openAIRealtimeTranslationManager)
        m_dependencies.openAIRealtimeTranslationManager->disconnect();
    if (!usesOpenAITranscription() && m_dependencies.openAITranscriptionManager)
        m_dependencies.openAITranscriptionManager->disconnect();
    scheduleDownloadedModelPreparation();
}

// ---- Audio diagnostic

void AppViewModel::setAudioDiagnosticMessage(const std::optional<QString>& value)
{
    assign(m_audioDiagnosticMessage, value, &AppViewModel::audioDiagnosticMessageChanged);
}

void AppViewModel::setLastAudioDiagnosticURL(const std::optional<std::filesystem::path>& value)
{
    assign(m_lastAudioDiagnosticURL, value, &AppViewModel::lastAudioDiagnosticURLChanged);
}

QVariant AppViewModel::lastAudioDiagnosticValue() const
{
    // An invalid QVariant stands for no file, which a reader can tell apart from an empty path.
    return m_lastAudioDiagnosticURL ? QVariant(QString::fromStdString(m_lastAudioDiagnosticURL->string())) : QVariant();
}

// A coroutine that may be suspended for a while, so the flag set below turns away a second request
// until this one ends. A recording that is stopping is refused as well.
QCoro::Task<> AppViewModel::saveAudioDiagnostic()
{
    if (m_isSavingAudioDiagnostic || m_isStoppingRecording)
        co_return;
    QPointer<AppViewModel> self(this);
    assign(m_isSavingAudioDiagnostic, true, &AppViewModel::isSavingAudioDiagnosticChanged);
    setAudioDiagnosticMessage(QStringLiteral("Saving recent system audio..."));
    // Clears the previous result, so that revealAudioDiagnostic() cannot open an older file while
    // the new one is being made.
    setLastAudioDiagnosticURL(std::nullopt);
    // Copied: the operation must outlive a view model that goes while it is awaited.
    const auto save = m_dependencies.recording.saveRecentSystemAudio;
    std::optional<capture::AudioDiagnosticFile> saved;
    QString failure;
    try {
        // A missing capture operation is thrown as an error, so it ends in the same message path
        // as a failed save.
        if (!save)
            throw Error("System audio capture is not available.");
        auto saving = save();
        saved = co_await saving;
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    // The view model may have gone during the wait. This check precedes the first use of a member
    // after it, whether the save succeeded or failed.
    if (!self)
        co_return;
    if (saved) {
        const std::filesystem::path file = saved->url.toLocalFile().toStdString();
        setLastAudioDiagnosticURL(file);
        char seconds[32];
        // One decimal is enough for the message: 12.34 seconds reads "Saved 12.3s to" and the file
        // name. Both texts go into a single arg() call, so a "%1" inside the file name is not
        // taken for a placeholder.
        std::snprintf(seconds, sizeof seconds, "%.1f", saved->duration);
        setAudioDiagnosticMessage(
            QStringLiteral("Saved %1s to %2")
                .arg(QString::fromLatin1(seconds), QString::fromStdString(file.filename().string())));
    } else {
        setAudioDiagnosticMessage(QStringLiteral("Could not save audio: ") + failure);
    }
    // Reached after success and after a caught error alike, otherwise no further diagnostic could
    // be saved.
    assign(m_isSavingAudioDiagnostic, false, &AppViewModel::isSavingAudioDiagnosticChanged);
}

void AppViewModel::revealAudioDiagnostic()
{
    if (m_lastAudioDiagnosticURL)
        showInFileManager(*m_lastAudioDiagnosticURL);
}

QCoro::Task<bool> AppViewModel::showInFileManager(const std::filesystem::path& file) const
{
    // An operation supplied in the dependencies replaces the desktop's own. Either way the task is
    // passed on to the caller without being awaited here.
    if (m_dependencies.showInFileManager)
        return m_dependencies.showInFileManager(file);
    return captions::desktop::showInFileManager(file);
}

} // namespace parlune::session
