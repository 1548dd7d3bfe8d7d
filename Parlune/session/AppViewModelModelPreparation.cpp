// Getting the local models ready: on request (download what is missing, with progress, then load),
// and automatically for models already complete on disk whenever the selections change. Both run
// on the main thread and suspend while the preparation services work; isLocalModelLoading marks either,
// and the session's other entries refuse while it is set.

#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/ErrorText.h"
#include "core/PropertyUpdate.h"

#include <QCoreApplication>
#include <QVariantMap>

#include <algorithm>

#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/settings/AppSettings.h"

namespace parlune::session {

using models::CachedModelDirectories;
using models::ModelDownload;
using models::ModelRequirements;

const QString AppViewModel::localModelsReadyStatus =
    QStringLiteral("Local models ready — audio stays on this computer.");

namespace {

const QString checkingStatus = QStringLiteral("Checking selected model files…");
const QString loadingSpeechAndSpeakersStatus = QStringLiteral("Loading speech and speaker models…");
const QString loadingSpeechStatus = QStringLiteral("Loading Nemotron…");
const QString loadingTranslationStatus = QStringLiteral("Loading TranslateGemma…");
const QString preparationFailedStatus = QStringLiteral("Could not prepare local models.");
const QString notOnDiskStatus = QStringLiteral("Prepare the local models needed for your selections.");
const QString preparingDownloadedStatus = QStringLiteral("Preparing downloaded local models…");
// The text names the button because the automatic preparation does not try again requirements that
// it has already noted as attempted.
const QString downloadedPreparationFailedStatus =
    QStringLiteral("Could not prepare downloaded models. Use Prepare Local Models to retry.");
const QString downloadingForTranslationStatus = QStringLiteral("Downloading TranslateGemma for translation…");

// With none of the three flags set there is nothing to fetch: the requested preparation then skips
// its download step, and the automatic one ends at once.
bool namesAnyModel(const ModelRequirements& requirements)
{
    return requirements.speech || requirements.speakers || requirements.translation;
}

} // namespace

void AppViewModel::setIsLocalModelLoading(bool value)
{
    m_localModels->setLoading(value);
}

void AppViewModel::setLocalModelDownloadProgress(const std::optional<ModelDownload::ProgressUpdate>& value)
{
    m_localModels->setDownloadProgress(value);
}

void AppViewModel::setLoadedLocalTranslationModel(std::optional<LocalTranslationModel> value)
{
    // readinessChanged goes out just when updateField reports a change, so storing the same model
    // again does not make listeners evaluate readiness anew.
    if (!updateField(m_loadedLocalTranslationModel, value))
        return;
    emit readinessChanged();
}

// ---- On request

QCoro::Task<> AppViewModel::prepareLocalModels()
{
    // A second call during a preparation returns without effect, because the loading mark is set
    // below before the first suspension. The steps run in the order download, speech, translation,
    // and an exception in one of them skips those after it.
    if (m_localModels->isLoading() || m_onDeviceSetup->isPreparing() || m_isRecording || m_isStoppingRecording)
        co_return;
    // The view model can be destroyed while a step is awaited. The weak pointer is therefore
    // tested after each co_await before a member is touched, and a preparation that finds it empty
    // ends without reporting.
    QPointer<AppViewModel> self(this);
    // Taken before anything changes: the started and finished events are recorded for a
    // preparation that began with models not ready, so preparing again when all is loaded adds
    // neither.
    const bool wasReady = areLocalModelsReady();
    if (!wasReady)
        recordSetupEvent("models_started");
    setIsLocalModelLoading(true);
    setLocalModelDownloadProgress(std::nullopt);
    setLocalModelError(std::nullopt);
    setLocalModelStatus(checkingStatus);

    const ModelRequirements requirements = localModelModelRequirements();
    AppSettings& store = settings();
    // The speaker setting and the translation model are read before the first suspension. The
    // model recorded as loaded at the end is thus the one that was requested, even if the
    // selection changes meanwhile.
    const bool speakers = store.speakerDiarizationEnabled();
    const LocalTranslationModel size = store.localTranslationModel();
    // Copied: the record must outlive a view model that goes while it is awaited.
    const models::ModelPreparationServices preparation = m_dependencies.preparation;
    const CancellationToken cancellation = m_preparationCancellation;

    try {
        cancellation.throwIfCancelled();
        // The result is not used. An exception thrown for the stored language reaches the handler
        // below before anything is downloaded.
        if (usesLocalSpeechModels())
            speech::LocalSpeechRuntime::normalizedLanguage(storedSourceLanguage());

        // Stays empty when there is no download service or no model is needed; the loaders are
        // then called without folders.
        std::optional<CachedModelDirectories> directories;
        if (preparation.downloadLocalModelDirectories && namesAnyModel(requirements)) {
            // A fresh ID for this download. Progress reports carry it, and postDownloadProgress
            // compares it with the active one when a report reaches the main thread, which may be
            // after the download has ended.
            const QUuid downloadID = QUuid::createUuid();
            m_activeLocalModelDownloadID = downloadID;
            auto progress = [self, downloadID](const ModelDownload::ProgressUpdate& update) {
                postDownloadProgress(self, update, downloadID);
            };
            auto downloading = preparation.downloadLocalModelDirectories(requirements, progress, cancellation);
            directories = co_await downloading;
            if (!self)
                co_return;
            // Dropping the ID before the progress is cleared keeps reports still waiting in the
            // event queue from bringing the progress back during the loads.
            m_activeLocalModelDownloadID.reset();
            setLocalModelDownloadProgress(std::nullopt);
            cancellation.throwIfCancelled();
        }

        if (usesLocalSpeechModels()) {
            if (!preparation.loadSpeech)
                throw Error("The local speech model cannot be loaded in this build.");
            setLocalModelStatus(speakers ? loadingSpeechAndSpeakersStatus : loadingSpeechStatus);
            auto loading = preparation.loadSpeech(speakers, directories, cancellation);
            // An unavailable speaker model does not end the preparation: its text is kept here and
            // speech still counts as loaded, without speaker labels. Other exceptions go on to the
            // outer handler.
            std::optional<QString> speakersOff;
            try {
                co_await loading;
            } catch (const speech::SpeakerModelUnavailable& error) {
                speakersOff = QString::fromStdString(error.what());
            }
            if (!self)
                co_return;
            cancellation.throwIfCancelled();
            markLocalSpeechLoaded(speakers, speakersOff);
        }

        if (store.translationMethod() == TranslationMethod::localModel) {
            if (!preparation.loadTranslation)
                throw Error("The local translation model cannot be loaded in this build.");
            setLocalModelStatus(loadingTranslationStatus);
            // Cleared before the load, so that a failed or abandoned load leaves no translation
            // model recorded as loaded. The new one is recorded after the load and the
            // cancellation check have passed.
            setLoadedLocalTranslationModel(std::nullopt);
            std::optional<std::filesystem::path> folder = directories ? directories->translation : std::nullopt;
            auto loading = preparation.loadTranslation(size, folder, cancellation);
            co_await loading;
            if (!self)
                co_return;
            cancellation.throwIfCancelled();
            setLoadedLocalTranslationModel(size);
        }

        setLocalModelStatus(localModelsReadyStatus);
        setStatusMessage(localModelsReadyMessage());
    } catch (const std::exception& error) {
        // The exception may come out of an await during which the view model went away, so the
        // handler makes the same test before it reports.
        if (!self)
            co_return;
        const QString description = errorText(error);
        setLocalModelError(description);
        setLocalModelStatus(preparationFailedStatus);
        setStatusMessage(description);
    }
    finishLocalModelPreparation(!wasReady);
}

void AppViewModel::finishLocalModelPreparation(bool notWasReady)
{
    // Reached after success and after failure alike, so neither can leave the loading mark set and
    // block later preparations.
    m_activeLocalModelDownloadID.reset();
    setLocalModelDownloadProgress(std::nullopt);
    setIsLocalModelLoading(false);
    // Sent after the loading mark is cleared: isSetupReady is false while a load runs, so
    // listeners that ask on this signal must already see it ended.
    emit readinessChanged();
    // The error is checked as well as readiness, so a preparation whose last step threw is
    // recorded as failed even if the models count as ready.
    if (notWasReady)
        recordSetupEvent(areLocalModelsReady() && !m_localModels->error() ? "models_ready" : "models_failed");
}

void AppViewModel::reportDownloadProgress(const ModelDownload::ProgressUpdate& update, std::optional<QUuid> downloadID)
{
    // Without an ID the report is shown just while no download is active, because two empty
    // optionals compare equal.
    postDownloadProgress(QPointer<AppViewModel>(this), update, downloadID);
}

// The download's threads only copy the weak pointer; it is read on the main thread.
void AppViewModel::postDownloadProgress(QPointer<AppViewModel> self, const ModelDownload::ProgressUpdate& update,
                                        std::optional<QUuid> downloadID)
{
    QCoreApplication* application = QCoreApplication::instance();
    // Without an application object there is no event loop to deliver the report, so it is
    // dropped.
    if (!application)
        return;
    // The application is the context object, not the view model, which a download thread must not
    // read. The queued connection also defers reports made on the main thread, so progress never
    // changes in the middle of the caller's work.
    QMetaObject::invokeMethod(
        application,
        [self, update, downloadID] {
            // A report of a download that has ended (or of another one) is dropped.
            if (self && self->m_activeLocalModelDownloadID == downloadID)
                self->setLocalModelDownloadProgress(update);
        },
        Qt::QueuedConnection);
}

// A translation whose model was not loaded downloads it first; its progress is shown like a
// preparation's, while that translation runs.
void AppViewModel::showTranslationDownloadProgress(const ModelDownload::ProgressUpdate& update)
{
    // During a preparation two sources can report. While a download ID is active, that download
    // owns the progress and reports arriving here are ignored.
    if (m_localModels->isLoading()) {
        // The load of a preparation without a download step fetches the model itself.
        if (!m_activeLocalModelDownloadID)
            setLocalModelDownloadProgress(update);
        return;
    }
    if (!m_translationInFlight || m_translationInFlight->method != TranslationMethod::localModel)
        return; // late: that translation has ended
    m_translationDownloadShown = true;
    setLocalModelStatus(downloadingForTranslationStatus);
    setLocalModelDownloadProgress(update);
}

// ---- Automatic, from what is on disk

void AppViewModel::scheduleDownloadedModelPreparation()
{
    // Requests are counted, not started side by side: one made while a preparation is suspended
    // gets its own pass afterwards, with the selections as they are then.
    ++m_queuedDownloadedPreparations;
    if (m_downloadedPreparationRunning)
        return; // the running chain takes it when its current request ends
    // Set before the call, because a QCoro task starts running at once and may finish inside the
    // call. Set afterwards, the mark would overwrite the cleared one and no later request would
    // start a chain.
    m_downloadedPreparationRunning = true;
    runDownloadedModelPreparations(); // ends by itself once no request is left
}

QCoro::Task<> AppViewModel::runDownloadedModelPreparations()
{
    QPointer<AppViewModel> self(this);
    while (self && m_queuedDownloadedPreparations > 0) {
        // Taken off before the await, so that a request arriving meanwhile adds to the count and
        // keeps the loop going.
        --m_queuedDownloadedPreparations;
        auto preparing = prepareDownloadedModelsIfNeeded();
        co_await preparing;
        // The refresh must follow the preparation, since refreshOnDeviceSpeechStatus refuses while
        // local models are loading.
        if (self && usesOnDeviceSpeech()) {
            auto refreshing = refreshOnDeviceSpeechStatus();
            co_await refreshing;
        }
    }
    if (self)
        m_downloadedPreparationRunning = false;
}

QCoro::Task<> AppViewModel::prepareDownloadedModelsIfNeeded()
{
    // A request that meets a busy session is used up here, not postponed; nothing in the chain
    // repeats it.
    if (m_localModels->isLoading() || m_onDeviceSetup->isPreparing() || m_isRecording || m_isStartingRecording ||
        m_isStoppingRecording)
        co_return;
    const ModelRequirements requirements = localModelModelRequirements();
    if (!namesAnyModel(requirements))
        co_return;
    if (areLocalModelsReady()) {
        // Everything may have been loaded by other means since an earlier failure, so an old error
        // is removed along with its status.
        setLocalModelError(std::nullopt);
        setLocalModelStatus(localModelsReadyStatus);
        co_return;
    }
    auto& attempted = m_automaticallyAttemptedLocalModelRoutes;
    if (std::find(attempted.begin(), attempted.end(), requirements) != attempted.end())
        co_return; // tried once already; the user retries with Prepare Local Models
    // Noted before the outcome is known, so that a load that fails is not started again by each
    // later change that leads to the same requirements.
    attempted.push_back(requirements);

    // The folder lookup asks just for what is not loaded yet. With speech and translation required
    // and speech already loaded, it asks for translation alone.
    ModelRequirements needed = requirements;
    needed.speech = requirements.speech && !m_localModels->speechReady();
    needed.speakers = requirements.speakers && !m_localModels->speakersReady();
    needed.translation = requirements.translation && !isSelectedTranslationModelLoaded();

    QPointer<AppViewModel> self(this);
    const models::ModelPreparationServices preparation = m_dependencies.preparation;
    const CancellationToken cancellation = m_preparationCancellation;
    setIsLocalModelLoading(true);
    std::optional<CachedModelDirectories> directories;
    if (preparation.cachedLocalModelDirectories) {
        auto lookup = preparation.cachedLocalModelDirectories(needed);
        directories = co_await lookup;
        if (!self)
            co_return;
    }
    // No folders, or no lookup service, is not an error here: the status asks the user to prepare,
    // and nothing is downloaded.
    if (!directories) {
        setLocalModelStatus(notOnDiskStatus);
        setIsLocalModelLoading(false);
        co_return;
    }

    // Recorded once the folders are found, so a started event is followed by a ready or a failed
    // one unless the view model goes away first.
    recordSetupEvent("models_started");
    setLocalModelError(std::nullopt);
    setLocalModelStatus(preparingDownloadedStatus);
    try {
        if (requirements.speech) {
            speech::LocalSpeechRuntime::normalizedLanguage(storedSourceLanguage());
            if (!preparation.loadSpeech)
                throw Error("The local speech model cannot be loaded in this build.");
            auto loading = preparation.loadSpeech(requirements.speakers, directories, cancellation);
            std::optional<QString> speakersOff;
            try {
                co_await loading;
            } catch (const speech::SpeakerModelUnavailable& error) {
                speakersOff = QString::fromStdString(error.what());
            }
            if (!self)
                co_return;
            cancellation.throwIfCancelled();
            markLocalSpeechLoaded(requirements.speakers, speakersOff);
        }
        if (needed.translation) {
            if (!preparation.loadTranslation)
                throw Error("The local translation model cannot be loaded in this build.");
            setLoadedLocalTranslationModel(std::nullopt);
            auto loading =
                preparation.loadTranslation(requirements.translationModel, directories->translation, cancellation);
            co_await loading;
            if (!self)
                co_return;
            cancellation.throwIfCancelled();
            setLoadedLocalTranslationModel(requirements.translationModel);
        }
        setLocalModelStatus(localModelsReadyStatus);
        setStatusMessage(localModelsReadyMessage());
        recordSetupEvent("models_ready");
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        const QString description = errorText(error);
        recordSetupEvent("models_failed");
        setLocalModelError(description);
        setLocalModelStatus(downloadedPreparationFailedStatus);
        setStatusMessage(description);
    }
    setIsLocalModelLoading(false);
}

void AppViewModel::markLocalSpeechLoaded(bool speakersRequested, const std::optional<QString>& speakersOff)
{
    // Written on each load, so a reason kept from an earlier load without speaker labels does not
    // survive one that succeeded or did not ask for speakers.
    m_speakerLabelsOff = speakersRequested ? speakersOff : std::nullopt;
    m_localModels->setSpeechReady(true);
    // Speakers count as ready just when they were requested and loaded; with a reason in
    // speakersOff, speech alone is marked.
    if (speakersRequested && !speakersOff)
        m_localModels->setSpeakersReady(true);
    emit readinessChanged();
}

QString AppViewModel::localModelsReadyMessage() const
{
    // The reason stored by markLocalSpeechLoaded is appended, so the user learns why labels are
    // missing although the preparation succeeded.
    if (m_speakerLabelsOff)
        return QStringLiteral("Local models ready; recording without speaker labels: ") + *m_speakerLabelsOff;
    return QStringLiteral("Local models ready");
}

} // namespace parlune::session
