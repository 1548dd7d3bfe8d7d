/*
 * Turns a disk measurement of the model files into a total and per-model rows for the settings
 * section. Activation, refresh, a change of model or folder owner, and the watched signals all
 * lead to evaluate, which compares a small request key with the last one and starts scan when
 * needed. scan works on the executor, then stores m_snapshot back in the controller. totalText and
 * entries read that snapshot on demand, so changed must follow each new one.
 */
#include "Parlune/windows/settings/ModelStorageController.h"
#include "core/PropertyUpdate.h"

#include <QLocale>

#include <exception>

#include "Parlune/async/Await.h"
#include "Parlune/settings/AppSettings.h"
#include "platform/model_hub/HubCache.h"

namespace parlune::windows::settings {

using models::ModelStorageInventory;

ModelStorageController::ModelStorageController(QObject* parent) : QObject(parent) {}

// m_executor is declared last and so destroyed first, waiting for its job; cancelling before that
// keeps the wait short.
ModelStorageController::~ModelStorageController()
{
    m_cancellation.cancel(); // the queued or running measurement stops at its next path
}

QString ModelStorageController::formattedSize(qint64 bytes, bool partial)
{
    // SI units divide by 1000, so 1,500,000 bytes give "1.5 MB" in an English locale.
    const QString size = QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
    return partial ? tr("At least %1").arg(size) : size;
}

// Zero bytes has two meanings: a complete measurement found no files, while a partial one may have
// missed some and reads as "At least" zero.
QString ModelStorageController::storedSizeText(const ModelStorageInventory::Entry& entry)
{
    if (entry.storedBytes != 0)
        return formattedSize(entry.storedBytes, entry.isPartialMeasurement);
    return entry.isPartialMeasurement ? formattedSize(0, true) : tr("No files");
}

void ModelStorageController::setAppViewModel(session::AppViewModel* model)
{
    if (m_model == model)
        return;
    // The old model's signals must go first, or they would keep triggering evaluations against the
    // new one.
    for (const auto& connection : m_modelConnections)
        disconnect(connection);
    m_modelConnections.clear();
    m_model = model;
    if (model) {
        const auto reevaluate = [this] { evaluate(false); };
        m_modelConnections << connect(model, &session::AppViewModel::isLocalModelLoadingChanged, this, reevaluate);
        m_modelConnections << connect(model, &session::AppViewModel::isOnDeviceSpeechPreparingChanged, this,
                                      reevaluate);
        m_modelConnections << connect(&model->settings(), &AppSettings::localTranslationModelChanged, this, reevaluate);
    }
    emit appViewModelChanged();
    evaluate(false);
}

void ModelStorageController::setMeetingIntelligence(intelligence::MeetingIntelligenceViewModel* intelligence)
{
    if (m_intelligence == intelligence)
        return;
    disconnect(m_intelligenceConnection);
    m_intelligence = intelligence;
    if (intelligence)
        m_intelligenceConnection = connect(intelligence, &intelligence::MeetingIntelligenceViewModel::isBusyChanged,
                                           this, [this] { evaluate(false); });
    emit meetingIntelligenceChanged();
    evaluate(false);
}

void ModelStorageController::setActive(bool active)
{
    if (!updateField(m_active, active))
        return;
    emit activeChanged();
    if (active) {
        evaluate(true);
    } else {
        // Leaving the screen cancels the scan; its figures are dropped and the state stays as it is.
        m_cancellation.cancel();
        // Without a stored key, no later request can be mistaken for one already measured.
        m_lastRequest.reset();
    }
}

// Starts no scan by itself; the next one reads the new folders.
void ModelStorageController::setFolders(std::filesystem::path cacheRoot, std::filesystem::path legacyModelsFolder)
{
    m_cacheRoot = std::move(cacheRoot);
    m_legacyFolder = std::move(legacyModelsFolder);
}

void ModelStorageController::setShowsDetails(bool shown)
{
    if (!updateField(m_showsDetails, shown))
        return;
    emit showsDetailsChanged();
}

void ModelStorageController::refresh()
{
    if (m_isScanning)
        return;
    // The raised generation makes the key differ from the last one, so the unforced evaluate below
    // still scans although nothing else changed.
    ++m_refreshGeneration;
    evaluate(false);
}

// Collects what can change the files on disk or their listing. A missing model or intelligence
// object leaves its fields at their defaults.
ModelStorageController::ScanRequest ModelStorageController::currentRequest() const
{
    ScanRequest request;
    request.generation = m_refreshGeneration;
    if (m_model) {
        request.isPreparingModels = m_model->isLocalModelLoading() || m_model->isOnDeviceSpeechPreparing();
        request.translationModel = static_cast<int>(m_model->settings().localTranslationModel());
    }
    request.isIntelligenceBusy = m_intelligence && m_intelligence->isBusy();
    return request;
}

void ModelStorageController::evaluate(bool force)
{
    if (!m_active || !m_model)
        return;
    const ScanRequest request = currentRequest();
    if (!force && m_lastRequest == request)
        return;
    // Stored before the scan ends, so repeated signals with the same state do not restart a scan
    // under way.
    m_lastRequest = request;
    m_cancellation.cancel();
    // A cancelled token stays with the old scan; the new scan needs its own, or it would end at
    // once.
    m_cancellation = CancellationToken();
    scan(m_cancellation);
}

std::filesystem::path ModelStorageController::cacheRoot() const
{
    return m_cacheRoot ? *m_cacheRoot : hub::HubCache::defaultCache().directory();
}

std::filesystem::path ModelStorageController::legacyFolder() const
{
    if (m_legacyFolder)
        return *m_legacyFolder;
    return m_model ? m_model->settings().modelsDirectory() : std::filesystem::path();
}

QCoro::Task<> ModelStorageController::scan(CancellationToken cancellation)
{
    QPointer<ModelStorageController> self(this);
    m_isScanning = true;
    emit changed();
    emit scanStarted();
    std::optional<ModelStorageInventory::Snapshot> result;
    try {
        // The folders are resolved here, before the job moves to the executor, so the job touches
        // neither the controller nor the settings.
        auto job = [cache = cacheRoot(), legacy = legacyFolder(), cancellation] {
            return ModelStorageInventory::makeSnapshot(cache, legacy, cancellation);
        };
        result = co_await async::onExecutor(m_executor, job);
    } catch (const std::exception&) {
        // The inventory reports what it cannot read as partial; anything else leaves the old figures.
    }
    // The controller may be gone after the wait. A scan replaced by a newer one must also leave
    // m_isScanning alone, since the flag now belongs to its successor.
    if (!self || cancellation.isCancelled())
        co_return;
    if (result)
        m_snapshot = std::move(result);
    m_isScanning = false;
    emit changed();
    emit scanFinished();
}

QString ModelStorageController::totalText() const
{
    if (!m_snapshot)
        return tr("Checking…");
    return formattedSize(m_snapshot->totalBytes, m_snapshot->isPartialMeasurement);
}

QVariantList ModelStorageController::entries() const
{
    QVariantList rows;
    if (!m_snapshot)
        return rows;
    for (const auto& entry : m_snapshot->entries) {
        // The keys are the names the view reads. An estimate below one byte counts as absent and
        // gives an empty downloadText.
        rows << QVariantMap{
            {QStringLiteral("id"), QString::fromStdString(entry.id)},
            {QStringLiteral("title"), QString::fromStdString(entry.title)},
            {QStringLiteral("purpose"), QString::fromStdString(entry.purpose)},
            {QStringLiteral("sizeText"), storedSizeText(entry)},
            {QStringLiteral("downloadText"),
             entry.estimatedDownloadBytes >= 1
                 ? tr("Full download ≈ %1").arg(formattedSize(entry.estimatedDownloadBytes, false))
                 : QString()},
        };
    }
    return rows;
}

} // namespace parlune::windows::settings
