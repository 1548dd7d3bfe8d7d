// Getting the local models ready: on request (download what is missing, with progress, then load),
// and automatically for models already complete on disk whenever the selections change. Both run
// on the main thread and suspend while the preparation services work; isMLXLoading marks either,
// and the session's other entries refuse while it is set.

#include "Parlune/session/AppViewModel.h"

#include <QCoreApplication>
#include <QVariantMap>

#include <algorithm>

#include "Parlune/speech/MLXSpeechRuntime.h"
#include "Parlune/settings/AppSettings.h"

namespace parlune::session {

using models::MLXCachedModelDirectories;
using models::MLXModelDownload;
using models::MLXModelRequirements;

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
const QString downloadedPreparationFailedStatus =
    QStringLiteral("Could not prepare downloaded models. Use Prepare MLX Models to retry.");
const QString downloadingForTranslationStatus = QStringLiteral("Downloading TranslateGemma for translation…");

bool namesAnyModel(const MLXModelRequirements& requirements)
{
    return requirements.speech || requirements.speakers || requirements.translation;
}

QString describe(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

QString modelName(const models::MLXModelCache::Model& model)
{
    switch (model.kind) {
    case models::MLXModelCache::Model::Kind::speech: return QStringLiteral("speech");
    case models::MLXModelCache::Model::Kind::speakers: return QStringLiteral("speakers");
    case models::MLXModelCache::Model::Kind::translation: break;
    }
    return QStringLiteral("translation-") + QString::fromUtf8(std::string(models::toString(
                                                model.translationModel.value_or(MLXTranslationModel::compact4B))));
}

} // namespace

void AppViewModel::setIsMLXLoading(bool value)
{
    assign(m_isMLXLoading, value, &AppViewModel::isMLXLoadingChanged);
}

void AppViewModel::setMlxDownloadProgress(const std::optional<MLXModelDownload::ProgressUpdate>& value)
{
    assign(m_mlxDownloadProgress, value, &AppViewModel::mlxDownloadProgressChanged);
}

void AppViewModel::setLoadedMLXTranslationModel(std::optional<MLXTranslationModel> value)
{
    if (m_loadedMLXTranslationModel == value)
        return;
    m_loadedMLXTranslationModel = value;
    emit readinessChanged();
}

QVariant AppViewModel::mlxDownloadProgressValue() const
{
    if (!m_mlxDownloadProgress)
        return {};
    const MLXModelDownload::ProgressUpdate& update = *m_mlxDownloadProgress;
    QVariantMap map;
    map.insert(QStringLiteral("model"), modelName(update.model));
    map.insert(QStringLiteral("phase"), QString::fromUtf8(std::string(models::toString(update.phase))));
    map.insert(QStringLiteral("fraction"), update.fractionCompleted ? QVariant(*update.fractionCompleted) : QVariant());
    map.insert(QStringLiteral("completedBytes"),
               update.completedBytes ? QVariant(qint64(*update.completedBytes)) : QVariant());
    map.insert(QStringLiteral("totalBytes"), update.totalBytes ? QVariant(qint64(*update.totalBytes)) : QVariant());
    return map;
}

// ---- On request

QCoro::Task<> AppViewModel::prepareLocalModels()
{
    if (m_isMLXLoading || m_isAppleSpeechPreparing || m_isRecording || m_isStoppingRecording)
        co_return;
    QPointer<AppViewModel> self(this);
    const bool wasReady = areLocalModelsReady();
    if (!wasReady)
        recordSetupEvent("models_started");
    setIsMLXLoading(true);
    setMlxDownloadProgress(std::nullopt);
    setMlxError(std::nullopt);
    setMlxStatus(checkingStatus);

    const MLXModelRequirements requirements = mlxModelRequirements();
    AppSettings& store = settings();
    const bool speakers = store.speakerDiarizationEnabled();
    const MLXTranslationModel size = store.mlxTranslationModel();
    // Copied: the record must outlive a view model that goes while it is awaited.
    const models::ModelPreparationServices preparation = m_dependencies.preparation;
    const CancellationToken cancellation = m_preparationCancellation;

    try {
        cancellation.throwIfCancelled();
        if (usesLocalSpeechModels())
            speech::MLXSpeechRuntime::normalizedLanguage(storedSourceLanguage());

        std::optional<MLXCachedModelDirectories> directories;
        if (preparation.downloadMLXDirectories && namesAnyModel(requirements)) {
            const QUuid downloadID = QUuid::createUuid();
            m_activeMLXDownloadID = downloadID;
            auto progress = [self, downloadID](const MLXModelDownload::ProgressUpdate& update) {
                postDownloadProgress(self, update, downloadID);
            };
            auto downloading = preparation.downloadMLXDirectories(requirements, progress, cancellation);
            directories = co_await downloading;
            if (!self)
                co_return;
            m_activeMLXDownloadID.reset();
            setMlxDownloadProgress(std::nullopt);
            cancellation.throwIfCancelled();
        }

        if (usesLocalSpeechModels()) {
            if (!preparation.loadSpeech)
                throw Error("The local speech model cannot be loaded in this build.");
            setMlxStatus(speakers ? loadingSpeechAndSpeakersStatus : loadingSpeechStatus);
            auto loading = preparation.loadSpeech(speakers, directories, cancellation);
            co_await loading;
            if (!self)
                co_return;
            cancellation.throwIfCancelled();
            assign(m_mlxSpeechReady, true, &AppViewModel::mlxSpeechReadyChanged);
            if (speakers)
                assign(m_mlxSpeakersReady, true, &AppViewModel::mlxSpeakersReadyChanged);
            emit readinessChanged();
        }

        if (store.translationMethod() == TranslationMethod::localModel) {
            if (!preparation.loadTranslation)
                throw Error("The local translation model cannot be loaded in this build.");
            setMlxStatus(loadingTranslationStatus);
            setLoadedMLXTranslationModel(std::nullopt);
            std::optional<std::filesystem::path> folder = directories ? directories->translation : std::nullopt;
            auto loading = preparation.loadTranslation(size, folder, cancellation);
            co_await loading;
            if (!self)
                co_return;
            cancellation.throwIfCancelled();
            setLoadedMLXTranslationModel(size);
        }

        setMlxStatus(localModelsReadyStatus);
        setStatusMessage(QStringLiteral("Local models ready"));
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        const QString description = describe(error);
        setMlxError(description);
        setMlxStatus(preparationFailedStatus);
        setStatusMessage(description);
    }
    finishLocalModelPreparation(!wasReady);
}

void AppViewModel::finishLocalModelPreparation(bool notWasReady)
{
    m_activeMLXDownloadID.reset();
    setMlxDownloadProgress(std::nullopt);
    setIsMLXLoading(false);
    emit readinessChanged();
    if (notWasReady)
        recordSetupEvent(areLocalModelsReady() && !m_mlxError ? "models_ready" : "models_failed");
}

void AppViewModel::reportDownloadProgress(const MLXModelDownload::ProgressUpdate& update,
                                          std::optional<QUuid> downloadID)
{
    postDownloadProgress(QPointer<AppViewModel>(this), update, downloadID);
}

// The download's threads only copy the weak pointer; it is read on the main thread.
void AppViewModel::postDownloadProgress(QPointer<AppViewModel> self, const MLXModelDownload::ProgressUpdate& update,
                                        std::optional<QUuid> downloadID)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        [self, update, downloadID] {
            // A report of a download that has ended (or of another one) is dropped.
            if (self && self->m_activeMLXDownloadID == downloadID)
                self->setMlxDownloadProgress(update);
        },
        Qt::QueuedConnection);
}

// A translation whose model was not loaded downloads it first; its progress is shown like a
// preparation's, while that translation runs.
void AppViewModel::showTranslationDownloadProgress(const MLXModelDownload::ProgressUpdate& update)
{
    if (m_isMLXLoading) {
        // The load of a preparation without a download step fetches the model itself.
        if (!m_activeMLXDownloadID)
            setMlxDownloadProgress(update);
        return;
    }
    if (!m_translationInFlight || m_translationInFlight->method != TranslationMethod::localModel)
        return; // late: that translation has ended
    m_translationDownloadShown = true;
    setMlxStatus(downloadingForTranslationStatus);
    setMlxDownloadProgress(update);
}

// ---- Automatic, from what is on disk

void AppViewModel::scheduleDownloadedModelPreparation()
{
    ++m_queuedDownloadedPreparations;
    if (m_downloadedPreparationRunning)
        return; // the running chain takes it when its current request ends
    m_downloadedPreparationRunning = true;
    runDownloadedModelPreparations(); // ends by itself once no request is left
}

QCoro::Task<> AppViewModel::runDownloadedModelPreparations()
{
    QPointer<AppViewModel> self(this);
    while (self && m_queuedDownloadedPreparations > 0) {
        --m_queuedDownloadedPreparations;
        auto preparing = prepareDownloadedModelsIfNeeded();
        co_await preparing;
        if (self && usesAppleSpeech()) {
            auto refreshing = refreshAppleSpeechStatus();
            co_await refreshing;
        }
    }
    if (self)
        m_downloadedPreparationRunning = false;
}

QCoro::Task<> AppViewModel::prepareDownloadedModelsIfNeeded()
{
    if (m_isMLXLoading || m_isAppleSpeechPreparing || m_isRecording || m_isStartingRecording || m_isStoppingRecording)
        co_return;
    const MLXModelRequirements requirements = mlxModelRequirements();
    if (!namesAnyModel(requirements))
        co_return;
    if (areLocalModelsReady()) {
        setMlxError(std::nullopt);
        setMlxStatus(localModelsReadyStatus);
        co_return;
    }
    auto& attempted = m_automaticallyAttemptedMLXRoutes;
    if (std::find(attempted.begin(), attempted.end(), requirements) != attempted.end())
        co_return; // tried once already; the user retries with Prepare MLX Models
    attempted.push_back(requirements);

    MLXModelRequirements needed = requirements;
    needed.speech = requirements.speech && !m_mlxSpeechReady;
    needed.speakers = requirements.speakers && !m_mlxSpeakersReady;
    needed.translation = requirements.translation && !isSelectedTranslationModelLoaded();

    QPointer<AppViewModel> self(this);
    const models::ModelPreparationServices preparation = m_dependencies.preparation;
    const CancellationToken cancellation = m_preparationCancellation;
    setIsMLXLoading(true);
    std::optional<MLXCachedModelDirectories> directories;
    if (preparation.cachedMLXDirectories) {
        auto lookup = preparation.cachedMLXDirectories(needed);
        directories = co_await lookup;
        if (!self)
            co_return;
    }
    if (!directories) {
        setMlxStatus(notOnDiskStatus);
        setIsMLXLoading(false);
        co_return;
    }

    recordSetupEvent("models_started");
    setMlxError(std::nullopt);
    setMlxStatus(preparingDownloadedStatus);
    try {
        if (requirements.speech) {
            speech::MLXSpeechRuntime::normalizedLanguage(storedSourceLanguage());
            if (!preparation.loadSpeech)
                throw Error("The local speech model cannot be loaded in this build.");
            auto loading = preparation.loadSpeech(requirements.speakers, directories, cancellation);
            co_await loading;
            if (!self)
                co_return;
            cancellation.throwIfCancelled();
            assign(m_mlxSpeechReady, true, &AppViewModel::mlxSpeechReadyChanged);
            if (requirements.speakers)
                assign(m_mlxSpeakersReady, true, &AppViewModel::mlxSpeakersReadyChanged);
            emit readinessChanged();
        }
        if (needed.translation) {
            if (!preparation.loadTranslation)
                throw Error("The local translation model cannot be loaded in this build.");
            setLoadedMLXTranslationModel(std::nullopt);
            auto loading =
                preparation.loadTranslation(requirements.translationModel, directories->translation, cancellation);
            co_await loading;
            if (!self)
                co_return;
            cancellation.throwIfCancelled();
            setLoadedMLXTranslationModel(requirements.translationModel);
        }
        setMlxStatus(localModelsReadyStatus);
        setStatusMessage(QStringLiteral("Local models ready"));
        recordSetupEvent("models_ready");
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        const QString description = describe(error);
        recordSetupEvent("models_failed");
        setMlxError(description);
        setMlxStatus(downloadedPreparationFailedStatus);
        setStatusMessage(description);
    }
    setIsMLXLoading(false);
}

} // namespace parlune::session
