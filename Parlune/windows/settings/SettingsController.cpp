/*
 * Holds a settings page's copy of the stored preferences and carries the user's changes back.
 * setAppViewModel connects the signals that refresh the page, and reloadFromSettings refills the
 * cached fields and starts an asynchronous read of the API key. Guarded choices go through the
 * view model and then reload, while direct writes set the store and update the cached field
 * themselves. The counters m_keyGeneration and m_keyWrites keep late keyring answers from
 * replacing newer state. Labels, tags and language rows are worked out on demand from these fields
 * and tables.
 */
#include "Parlune/windows/settings/SettingsController.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>

#include "Parlune/windows/common/SettingsWindowRaising.h"
#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/captions/DesktopActions.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/Languages.h"
#include "Parlune/settings/PreferenceDomain.h"

namespace parlune::windows::settings {

namespace {

// Gives the enum's stored text, which enumFromRawValue turns back into the value in the tag
// setters. The length is passed along, so the text need not end in a null character.
template <class E>
QString tagOf(E value)
{
    return QString::fromLatin1(rawValue(value).data(), static_cast<qsizetype>(rawValue(value).size()));
}

} // namespace

SettingsController::SettingsController(QObject* parent) : QObject(parent) {}

// Every connection made below goes into m_connections, including those to the capture access and
// the settings store, so that switching models releases them together.
void SettingsController::setAppViewModel(session::AppViewModel* model)
{
    if (m_model == model)
        return;
    for (const auto& connection : m_connections)
        disconnect(connection);
    m_connections.clear();
    m_model = model;
    if (model) {
        using VM = session::AppViewModel;
        // Choices changed from any window show here at once.
        for (auto signal : {&VM::transcriptionModeChanged, &VM::transcriptionEngineChanged, &VM::sourceLanguageChanged,
                            &VM::targetLanguageChanged, &VM::translationMethodChanged})
            m_connections << connect(model, signal, this, &SettingsController::reloadFromSettings);
        // These five signals match the five flags that isSettingsLocked reads; a flag added there
        // needs its signal here, or the page keeps a stale lock.
        for (auto signal :
             {&VM::isStartingRecordingChanged, &VM::isLocalModelLoadingChanged, &VM::isOnDeviceSpeechPreparingChanged,
              &VM::isRecordingChanged, &VM::isStoppingRecordingChanged})
            m_connections << connect(model, signal, this, &SettingsController::lockChanged);
        m_connections << connect(model, &VM::routeChanged, this, &SettingsController::changed);
        // showsModelsReady depends on the loading flag as well as on readiness, so the loading
        // signal must refresh the texts in addition to the lock.
        for (auto signal : {&VM::readinessChanged, &VM::localModelErrorChanged, &VM::isLocalModelLoadingChanged})
            m_connections << connect(model, signal, this, &SettingsController::changed);
        // isRequestAccessLocked reads the recording flags, so a lock change also changes the
        // access section. This connection is between the controller and itself, and is listed too
        // so that a second model does not double it.
        m_connections << connect(this, &SettingsController::lockChanged, this, &SettingsController::accessChanged);
        capture::CaptureAccess* access = &model->captureAccess();
        using Access = capture::CaptureAccess;
        for (auto signal : {&Access::isGrantedChanged, &Access::isRequestingChanged, &Access::requiresRestartChanged,
                            &Access::messageChanged})
            m_connections << connect(access, signal, this, &SettingsController::accessChanged);
        // Settings the page shows straight from the store.
        AppSettings* settings = &model->settings();
        for (auto signal : {&AppSettings::showQuickStartOnLaunchChanged, &AppSettings::captionAppearanceChanged,
                            &AppSettings::autoGenerateMeetingNotesChanged, &AppSettings::nemotronQualityChanged,
                            &AppSettings::localTranslationModelChanged})
            m_connections << connect(settings, signal, this, &SettingsController::changed);
        // Fills the cached fields only after the signals are connected, and also starts a key
        // read. Without a model the fields keep their last values.
        reloadFromSettings();
    }
    emit appViewModelChanged();
    emit lockChanged();
}

// Access can be changed outside the program, so it is checked again each time the window appears.
// The reload also repeats the key read, which gives a failed keyring another try.
void SettingsController::windowAppeared()
{
    if (m_model)
        m_model->captureAccess().refresh();
    reloadFromSettings();
    common::bringSettingsWindowToFront();
}

// ---- Audio capture access

QString SettingsController::accessState() const
{
    // Without a model there is nothing to ask for, so the page shows no warning.
    if (!m_model)
        return QStringLiteral("granted");
    const auto& access = m_model->captureAccess();
    // A pending restart outranks the granted flag: access that is granted but needs a restart
    // still reads "restart".
    if (access.requiresRestart())
        return QStringLiteral("restart");
    return access.isGranted() ? QStringLiteral("granted") : QStringLiteral("needed");
}

QString SettingsController::accessTitle() const
{
    const QString state = accessState();
    if (state == QLatin1String("restart"))
        return tr("Quit and Reopen Parlune");
    if (state == QLatin1String("needed"))
        return tr("System Audio Access Needed");
    return tr("System Audio Access Allowed");
}

QString SettingsController::accessMessage() const
{
    return m_model ? m_model->captureAccess().message() : QString();
}

// Looks at the grant alone, so the button can show next to the restart notice when access is not
// yet granted.
bool SettingsController::showsRequestAccess() const
{
    return m_model && !m_model->captureAccess().isGranted();
}

QString SettingsController::requestAccessLabel() const
{
    return m_model && m_model->captureAccess().isRequesting() ? tr("Requesting…") : tr("Request Access");
}

// Narrower than isSettingsLocked in one way and wider in another: preparing models does not block
// a request, but a request already under way does.
bool SettingsController::isRequestAccessLocked() const
{
    return m_model && (m_model->captureAccess().isRequesting() || m_model->isStartingRecording() ||
                       m_model->isRecording() || m_model->isStoppingRecording());
}

bool SettingsController::showsOpenSystemSettings() const
{
    // Offered whenever the system has a page for the access; Linux has none.
    return m_model && m_model->captureAccess().hasSettingsPage();
}

bool SettingsController::showsQuitToApplyAccess() const
{
    return m_model && m_model->captureAccess().requiresRestart();
}

QString SettingsController::activeEngineDescription() const
{
    return m_model ? descriptionOfEngine(m_model->activeTranscriptionEngine()) : QString();
}

// Checks the lock itself, so a call that arrives after recording has begun does nothing, whatever
// state the button shows.
void SettingsController::requestAccess()
{
    if (m_model && !isRequestAccessLocked())
        m_model->requestCaptureAccess();
}

// Uses the general settings lock, so preparing models blocks this action although it does not
// block requestAccess.
void SettingsController::openSystemSettings()
{
    if (m_model && !isSettingsLocked())
        m_model->openCaptureAccessSettings();
}

// Only records that the quick start should resume after the restart; the quitting is left to the
// caller.
void SettingsController::prepareQuitToApplyAccess()
{
    if (AppSettings* settings = store())
        settings->setResumeQuickStartAfterPermission(true);
}

// ---- Local models

QString SettingsController::qualityTag() const
{
    return store() ? tagOf(store()->nemotronQuality()) : QString();
}

QString SettingsController::qualityDescription() const
{
    // The 320 ms text serves both the other quality and a missing model.
    if (store() && store()->nemotronQuality() == NemotronTranscriptionQuality::moreAccurate)
        return tr("Uses 1.12 s audio chunks for more context, which may improve accuracy with later captions. Uses "
                  "the same model; no extra download.");
    return tr("Uses 320 ms audio chunks for responsive captions. Actual caption delay also includes processing.");
}

QString SettingsController::translationModelTag() const
{
    return store() ? tagOf(store()->localTranslationModel()) : QString();
}

QString SettingsController::prepareModelsTitle() const
{
    return m_model && m_model->areLocalModelsReady() ? tr("Prepare Local Models Again") : tr("Prepare Local Models");
}

// Hidden while a preparation runs, even if the models were ready before, so that "ready" and
// "loading" never show together.
bool SettingsController::showsModelsReady() const
{
    return m_model && !m_model->isLocalModelLoading() && m_model->areLocalModelsReady();
}

QString SettingsController::modelsError() const
{
    return m_model && m_model->localModelError() ? *m_model->localModelError() : QString();
}

// An unknown tag yields no value and is ignored. A valid one goes to the view model instead of the
// store.
void SettingsController::chooseQualityTag(const QString& tag)
{
    if (auto quality = enumFromRawValue<NemotronTranscriptionQuality>(tag.toStdString()); quality && m_model)
        m_model->setNemotronQuality(*quality);
    emit changed(); // a refused choice shows the stored value again
}

void SettingsController::chooseTranslationModelTag(const QString& tag)
{
    if (auto model = enumFromRawValue<LocalTranslationModel>(tag.toStdString()); model && m_model)
        m_model->setLocalTranslationModel(*model);
    emit changed();
}

// Ignored during recording and while a preparation is already running, because the lock covers
// both.
void SettingsController::prepareLocalModels()
{
    if (m_model && !isSettingsLocked())
        m_model->prepareLocalModels();
}

// ---- Display

bool SettingsController::showQuickStartOnLaunch() const
{
    return store() && store()->showQuickStartOnLaunch();
}

QString SettingsController::captionAppearanceTag() const
{
    return store() ? tagOf(store()->captionAppearance()) : QString();
}

bool SettingsController::autoGenerateMeetingNotes() const
{
    return store() && store()->autoGenerateMeetingNotes();
}

std::filesystem::path SettingsController::transcriptsFolder() const
{
    // The folder the session saves to, made when missing; one that cannot be made is shown all the
    // same, and opening it then says what is wrong.
    return m_model ? m_model->transcriptsFolder() : std::filesystem::path();
}

QString SettingsController::transcriptsPath() const
{
    return QString::fromStdString(transcriptsFolder().string());
}

void SettingsController::writeShowQuickStartOnLaunch(bool shown)
{
    if (AppSettings* settings = store())
        settings->setShowQuickStartOnLaunch(shown);
}

// Emits nothing itself: the value is not cached here, and the store's captionAppearanceChanged
// signal is already connected to changed.
void SettingsController::chooseCaptionAppearanceTag(const QString& tag)
{
    if (auto appearance = enumFromRawValue<CaptionAppearance>(tag.toStdString()); appearance && store())
        store()->setCaptionAppearance(*appearance);
}

void SettingsController::writeAutoGenerateMeetingNotes(bool enabled)
{
    if (AppSettings* settings = store())
        settings->setAutoGenerateMeetingNotes(enabled);
}

void SettingsController::openTranscriptsFolder()
{
    if (!m_model)
        return;
    const auto folder = transcriptsFolder();
    // A folder opener set on the controller replaces the desktop call.
    if (m_openFolder)
        m_openFolder(folder);
    else
        captions::desktop::openFolder(folder);
}

// A non-null result also proves that m_model is set, which the overlay writers below rely on when
// they use m_model without a check.
AppSettings* SettingsController::store() const
{
    return m_model ? &m_model->settings() : nullptr;
}

bool SettingsController::isSettingsLocked() const
{
    return m_model &&
           (m_model->isStartingRecording() || m_model->isLocalModelLoading() || m_model->isOnDeviceSpeechPreparing() ||
            m_model->isRecording() || m_model->isStoppingRecording());
}

// Copies the store into the cached fields, announces them once, then starts the key read. The key
// arrives later with its own changed signal, so the page must not expect it right after this call.
void SettingsController::reloadFromSettings()
{
    AppSettings* settings = store();
    if (!settings)
        return;
    const PreferenceDomain& defaults = settings->preferences();
    m_transcriptionMode = settings->transcriptionMode();
    m_transcriptionEngine = settings->transcriptionEngine();
    m_speakerDiarizationEnabled = settings->speakerDiarizationEnabled();
    // Both languages are read as stored text; with nothing stored the spoken language is "auto"
    // and the target is "en".
    m_sourceLanguage = QString::fromStdString(defaults.stringValue(keys::sourceLanguage).value_or("auto"));
    m_translationMethod = settings->translationMethod();
    m_targetLanguage = QString::fromStdString(defaults.stringValue(keys::targetLanguage).value_or("en"));
    m_showOverlay = settings->showOverlay();
    m_overlayOpacity = settings->overlayOpacity();
    // Sizes below 14 are raised for the page: a stored 11 shows as 14, while 18 stays 18. The
    // stored value itself is not changed.
    m_overlayFontSize = std::max(settings->overlayFontSize(), 14.0);
    m_autoSaveTranscripts = settings->autoSaveTranscripts();
    m_correctionWindowSeconds = settings->captionCorrectionWindowSeconds();
    m_openAIRealtimeModel = settings->openAIRealtimeModel();
    m_openAIRealtimeChunkSeconds = settings->openAIRealtimeChunkSeconds();
    m_openAITranscriptionDelay = settings->openAITranscriptionDelay();
    m_openAITranscriptionChunkSeconds = settings->openAITranscriptionChunkSeconds();
    emit changed();
    // Each reload takes a new generation, so with two quick reloads only the second read may fill
    // the key field.
    loadStoredKey(++m_keyGeneration);
}

// Runs up to the first wait inside the caller, which has already checked that the store exists.
// The generation is a parameter, so it keeps its value while m_keyGeneration moves on.
QCoro::Task<> SettingsController::loadStoredKey(int generation)
{
    QPointer<SettingsController> self(this);
    AppSettings* settings = store();
    std::optional<QString> stored;
    QString failure;
    try {
        // The keychain's item only: the environment's key is never shown.
        stored = co_await settings->storedOpenAIAPIKey();
    } catch (const std::exception& error) {
        failure = tr("%1. The key cannot be shown or changed until the keyring answers: open Settings again to "
                     "try once more.")
                      .arg(QString::fromUtf8(error.what()));
    }
    // The controller may have been destroyed during the wait, so self is tested before any member
    // is read. A different generation means that a newer reload or a typed key has taken over.
    if (!self || generation != m_keyGeneration)
        co_return;
    // An unanswered read is not an empty item: the field shows nothing and takes no edit, so that
    // clearing or retyping it cannot replace a key it never showed.
    m_keyReadError = failure;
    // A read that succeeds but finds no key counts as known: the field is empty and can be edited.
    // Only a failed read leaves it unknown.
    m_apiKeyKnown = failure.isEmpty();
    m_openAIAPIKey = stored.value_or(QString());
    emit changed();
}

// ---- Guarded changes

void SettingsController::chooseTranscriptionMode(TranscriptionMode mode)
{
    // The view model decides what becomes of the choice. The reload then shows what the store
    // holds, so the page cannot keep showing a value that was not accepted.
    if (m_model)
        m_model->setTranscriptionMode(mode);
    reloadFromSettings();
}

void SettingsController::chooseTranscriptionEngine(TranscriptionEngine engine)
{
    if (m_model)
        m_model->setTranscriptionEngine(engine);
    reloadFromSettings();
}

void SettingsController::chooseTranslationMethod(TranslationMethod method)
{
    if (m_model)
        m_model->setTranslationMethod(method);
    reloadFromSettings();
}

void SettingsController::chooseSourceLanguage(const QString& code)
{
    if (m_model)
        m_model->setSourceLanguage(code);
    reloadFromSettings();
}

void SettingsController::chooseTargetLanguage(const QString& code)
{
    if (m_model)
        m_model->setTargetLanguage(code);
    reloadFromSettings();
}

// Turning this on needs two settings, the mode and the method. Turning it off changes only the
// method, to onDevice, and only if it was openAIRealtime; the mode stays at realtimeTranslation,
// and another method chosen meanwhile is kept.
void SettingsController::setOpenAIRealtimeTranslate(bool on)
{
    if (m_model) {
        if (on) {
            m_model->setTranscriptionMode(TranscriptionMode::realtimeTranslation);
            m_model->setTranslationMethod(TranslationMethod::openAIRealtime);
        } else if (m_translationMethod == TranslationMethod::openAIRealtime) {
            m_model->setTranslationMethod(TranslationMethod::onDevice);
        }
    }
    reloadFromSettings();
}

// ---- Direct writes

namespace {

// Expects low to be no greater than high. With limits 8 and 25, a value of 30 gives 25, 3 gives 8
// and 12 stays 12.
double clamped(double value, double low, double high)
{
    return std::min(std::max(value, low), high);
}

} // namespace

void SettingsController::writeCorrectionWindowSeconds(double seconds)
{
    if (AppSettings* settings = store()) {
        // The limited number goes to the preferences under its key, and the cached field is then
        // read back through the settings getter, so the page shows the value the rest of the
        // program gets.
        settings->preferences().set(keys::captionCorrectionWindowSeconds, clamped(seconds, 8, 25));
        m_correctionWindowSeconds = settings->captionCorrectionWindowSeconds();
        emit changed();
    }
}

void SettingsController::writeOpenAIRealtimeChunkSeconds(double seconds)
{
    if (AppSettings* settings = store()) {
        // Keeps the chunk between half a second and two seconds: 3.0 is stored as 2.0 and 0.1 as
        // 0.5.
        settings->preferences().set(keys::openAIRealtimeChunkSeconds, clamped(seconds, 0.5, 2.0));
        m_openAIRealtimeChunkSeconds = settings->openAIRealtimeChunkSeconds();
        emit changed();
    }
}

void SettingsController::writeOpenAITranscriptionChunkSeconds(double seconds)
{
    if (AppSettings* settings = store()) {
        // Same limits as the realtime chunk, but under a separate key, so the two lengths can
        // differ.
        settings->preferences().set(keys::openAITranscriptionChunkSeconds, clamped(seconds, 0.5, 2.0));
        m_openAITranscriptionChunkSeconds = settings->openAITranscriptionChunkSeconds();
        emit changed();
    }
}

void SettingsController::writeOpenAITranscriptionDelay(OpenAITranscriptionDelay delay)
{
    if (AppSettings* settings = store()) {
        settings->setOpenAITranscriptionDelay(delay);
        m_openAITranscriptionDelay = delay;
        emit changed();
    }
}

void SettingsController::writeOpenAIRealtimeModel(const QString& model)
{
    if (AppSettings* settings = store()) {
        settings->preferences().set(keys::openAIRealtimeModel, model.toStdString());
        m_openAIRealtimeModel = model;
        emit changed();
    }
}

void SettingsController::writeShowOverlay(bool shown)
{
    if (AppSettings* settings = store()) {
        settings->setShowOverlay(shown);
        m_showOverlay = shown;
        // The view model offers a toggle here, not a setter. Calling it when the overlay is
        // already in the wanted state would flip it the wrong way.
        if (m_model->showOverlay() != shown)
            m_model->toggleOverlay();
        emit changed();
    }
}

void SettingsController::writeOverlayOpacity(double opacity)
{
    if (AppSettings* settings = store()) {
        settings->setOverlayOpacity(opacity);
        m_overlayOpacity = opacity;
        m_model->overlayViewModel().setOpacity(opacity); // the preference first, then the live overlay
        emit changed();
    }
}

// Updates three places: the stored preference, the page's copy and the live overlay, which
// therefore changes size without a reload.
void SettingsController::writeOverlayFontSize(double size)
{
    if (AppSettings* settings = store()) {
        settings->setOverlayFontSize(size);
        m_overlayFontSize = size;
        m_model->overlayViewModel().setFontSize(size);
        emit changed();
    }
}

void SettingsController::writeAutoSaveTranscripts(bool enabled)
{
    if (AppSettings* settings = store()) {
        settings->setAutoSaveTranscripts(enabled);
        m_autoSaveTranscripts = enabled;
        emit changed();
    }
}

// Goes through the view model, unlike the writes above, so the cached flag is taken from the store
// by the reload.
void SettingsController::writeSpeakerDiarizationEnabled(bool enabled)
{
    if (m_model)
        m_model->setSpeakerDiarizationEnabled(enabled);
    reloadFromSettings();
}

void SettingsController::writeOpenAIAPIKey(const QString& text)
{
    // The field keeps what was typed; a reload later shows what the keychain holds.
    m_openAIAPIKey = text;
    // Typing makes the field's content known even after a failed read, so the old read error is
    // cleared with it.
    m_apiKeyKnown = true;
    m_keyReadError.clear();
    emit changed();
    // Trimmed: a pasted line break would end up in the request's header.
    if (store())
        storeKey(text.trimmed());
}

// Starts running at once, so the generation is raised before writeOpenAIAPIKey returns. The key is
// taken by value because the coroutine outlives the caller's text.
QCoro::Task<> SettingsController::storeKey(QString key)
{
    QPointer<SettingsController> self(this);
    AppSettings* settings = store();
    ++m_keyGeneration; // a read still under way sees the item before this write: its answer is dropped
    // Each write remembers its own number, which is compared with the latest one after the wait.
    const int write = ++m_keyWrites;
    QString error;
    try {
        // Queued at once on the keychain's one thread, behind the writes typed before it; a queued
        // write still runs when this controller goes with its window.
        co_await settings->setOpenAIAPIKey(key);
    } catch (const std::exception& failure) {
        error = tr("The key could not be stored in the keyring: %1").arg(QString::fromUtf8(failure.what()));
    }
    if (!self)
        co_return;
    // Only the newest write's outcome is shown: an older one's failure was overwritten anyway.
    if (write == m_keyWrites && error != m_apiKeyError) {
        m_apiKeyError = error;
        emit changed();
    }
    emit apiKeyCommitted();
}

// ---- Derived texts

QString SettingsController::chunkSecondsLabel(double seconds)
{
    // Whole numbers lose their decimals and others get two: 2.0 gives "2s" and 0.5 gives "0.50s".
    if (seconds == std::floor(seconds))
        return QStringLiteral("%1s").arg(static_cast<long long>(seconds));
    return QString::asprintf("%.2fs", seconds);
}

QString SettingsController::secondsLabel(double seconds)
{
    // Rounds to the nearest second, with halves going away from zero: 12.5 gives "13s".
    return QStringLiteral("%1s").arg(static_cast<long long>(std::lround(seconds)));
}

QString SettingsController::overlayOpacityLabel() const
{
    // Cuts to a whole percent. The small addition makes up for binary fractions: 0.29 * 100 comes
    // out just under 29 and would otherwise show as 28%, while 0.856 still shows as 85%.
    return QStringLiteral("%1%").arg(static_cast<long long>(std::trunc(m_overlayOpacity * 100 + 1e-9)));
}

QString SettingsController::overlayFontSizeLabel() const
{
    // Cuts instead of rounding, so 17.9 shows as "17pt".
    return QStringLiteral("%1pt").arg(static_cast<long long>(std::trunc(m_overlayFontSize)));
}

QString SettingsController::descriptionOfMethod(TranslationMethod method)
{
    // There is no default case, so a compiler can warn when a new method lacks a text. The empty
    // return covers values outside the enum.
    switch (method) {
    case TranslationMethod::off: return tr("Transcription only — no translation");
    case TranslationMethod::onDevice:
        return tr("Fast text-based translation on this computer (Apertium language pairs)");
    case TranslationMethod::localModel:
        return tr("Translates captions on this computer with TranslateGemma after its model is downloaded.");
    case TranslationMethod::openAIRealtime:
        return tr("Streams audio to OpenAI Realtime Translate and displays translated transcript text");
    }
    return {};
}

QString SettingsController::descriptionOfEngine(TranscriptionEngine engine)
{
    switch (engine) {
    case TranscriptionEngine::localModel:
        return tr("Live captions and optional speaker labels, entirely on this computer.");
    case TranscriptionEngine::onDevice:
        return tr("On-device speech recognition on this computer; its speech model comes with a system package.");
    case TranscriptionEngine::cloudLive: return tr("Streams low-latency transcript deltas from gpt-live-transcribe.");
    case TranscriptionEngine::cloudHybrid:
        return tr("Shows gpt-live-transcribe deltas, then refines completed turns with gpt-transcribe.");
    }
    return {};
}

namespace {

// Keeps the table's order, because the index that rowOf finds is a position in these same rows.
QVariantList languageRows(std::span<const SupportedLanguage> table)
{
    QVariantList rows;
    for (const SupportedLanguage& language : table)
        rows.append(QVariantMap{
            {QStringLiteral("code"), QString::fromUtf8(language.code.data(), qsizetype(language.code.size()))},
            {QStringLiteral("name"), QString::fromUtf8(language.name.data(), qsizetype(language.name.size()))}});
    return rows;
}

int rowOf(std::span<const SupportedLanguage> table, const QString& code)
{
    // The string needs a name of its own: the view used in the search points into it and would
    // dangle over a temporary.
    const std::string wanted = code.toStdString();
    const auto found = std::ranges::find(table, std::string_view(wanted), &SupportedLanguage::code);
    // Gives -1 when no row has this code, so callers must not use the result as an index
    // unchecked.
    return found == table.end() ? -1 : static_cast<int>(found - table.begin());
}

} // namespace

// The source table without "auto", and the fixed list of targets the service translates into.
QVariantList SettingsController::realtimeSourceLanguageOptions()
{
    return languageRows(targetLanguages());
}

QVariantList SettingsController::realtimeTargetLanguageOptions()
{
    return languageRows(targetLanguageTable());
}

// Searches the table that realtimeSourceLanguageOptions lists, so the index fits those rows. An
// exact match wins; otherwise the normalized language is tried, and -1 remains when that fails
// too.
int SettingsController::realtimeSourceIndex() const
{
    // The spoken language is a locale ("en-US"); the service's rows are languages.
    const int row = rowOf(targetLanguages(), m_sourceLanguage);
    const auto language = normalizedLanguageCode(m_sourceLanguage.toStdString());
    return row >= 0 || !language ? row : rowOf(targetLanguages(), QString::fromStdString(*language));
}

int SettingsController::realtimeTargetIndex() const
{
    // Uses the fixed target table, not the one for the source; mixing them would select the wrong
    // row.
    return rowOf(targetLanguageTable(), m_targetLanguage);
}

bool SettingsController::isOpenAIRealtimeTranslateOn() const
{
    return m_transcriptionMode == TranscriptionMode::realtimeTranslation &&
           m_translationMethod == TranslationMethod::openAIRealtime;
}

QString SettingsController::transcriptionModeDescription() const
{
    // This pair is tested before the switch, because its captions behave differently from the
    // general text for the accurate mode.
    if (m_transcriptionEngine == TranscriptionEngine::localModel && m_transcriptionMode == TranscriptionMode::accurate)
        return tr(
            "Local Streaming captions finish at pauses. Choose Fast or More Accurate in the Model tab to control speech "
            "latency and accuracy.");
    switch (m_transcriptionMode) {
    case TranscriptionMode::live: return tr("Live drafts that settle into phrases at pauses");
    case TranscriptionMode::accurate: return tr("Finalized captions; refinement depends on the selected engine");
    case TranscriptionMode::realtimeTranslation: return tr("Spoken-language captions with matching translations");
    }
    return {};
}

QString SettingsController::liveEngineDescription() const
{
    if (m_transcriptionMode == TranscriptionMode::realtimeTranslation)
        return tr(
            "Choose Local Streaming or On-device speech for Translate in Audio Settings. OpenAI Realtime uses its own "
            "speech service.");
    return descriptionOfEngine(m_transcriptionEngine);
}

QString SettingsController::liveTranscriptionNote() const
{
    if (m_transcriptionEngine == TranscriptionEngine::cloudHybrid)
        return tr("gpt-live-transcribe captions with gpt-transcribe turn refinement.");
    return tr("OpenAI modes use gpt-live-transcribe; Local keeps all audio on this computer.");
}

// Empty unless both the accurate mode and the hybrid engine are selected, since the note describes
// the two together.
QString SettingsController::refinementNote() const
{
    if (m_transcriptionMode != TranscriptionMode::accurate || m_transcriptionEngine != TranscriptionEngine::cloudHybrid)
        return {};
    return tr("Shows growing draft captions, then refines completed speech turns with OpenAI.");
}

QString SettingsController::realtimeTranslationSummary() const
{
    const auto source = normalizedLanguageCode(m_sourceLanguage.toStdString());
    const auto target = normalizedLanguageCode(m_targetLanguage.toStdString());
    // Compares normalized codes, so regional forms of one language can count as the same. If
    // either code cannot be normalized, the test is skipped and the method decides the text.
    if (source && target && *source == *target)
        return tr("Same-language captions; translation is off.");
    switch (m_translationMethod) {
    case TranslationMethod::openAIRealtime:
        return tr("OpenAI Realtime Translate streams source transcript and translated captions.");
    case TranslationMethod::localModel:
        return tr("Shows the spoken language, then translates each phrase on this computer.");
    default: return tr("Transcribes speech first, then translates it on this computer.");
    }
}

QString SettingsController::modeTag() const
{
    return tagOf(m_transcriptionMode);
}
QString SettingsController::engineTag() const
{
    return tagOf(m_transcriptionEngine);
}
QString SettingsController::methodTag() const
{
    return tagOf(m_translationMethod);
}
QString SettingsController::delayTag() const
{
    return tagOf(m_openAITranscriptionDelay);
}

// An unknown tag is dropped without a reload or a signal; a known one takes the same guarded path
// as chooseTranscriptionMode.
void SettingsController::chooseModeTag(const QString& tag)
{
    if (auto mode = enumFromRawValue<TranscriptionMode>(tag.toStdString()))
        chooseTranscriptionMode(*mode);
}

void SettingsController::chooseEngineTag(const QString& tag)
{
    if (auto engine = enumFromRawValue<TranscriptionEngine>(tag.toStdString()))
        chooseTranscriptionEngine(*engine);
}

void SettingsController::chooseMethodTag(const QString& tag)
{
    if (auto method = enumFromRawValue<TranslationMethod>(tag.toStdString()))
        chooseTranslationMethod(*method);
}

// Ends in a direct write to the store, unlike the three tag setters above, which go through the
// view model.
void SettingsController::writeDelayTag(const QString& tag)
{
    if (auto delay = enumFromRawValue<OpenAITranscriptionDelay>(tag.toStdString()))
        writeOpenAITranscriptionDelay(*delay);
}

// Either use of local models is enough: speech models reported by the view model, or the local
// translation method, which is tested on the cached field and so works without a view model.
bool SettingsController::showsLocalModelsSection() const
{
    return (m_model && m_model->usesLocalSpeechModels()) || m_translationMethod == TranslationMethod::localModel;
}

} // namespace parlune::windows::settings
