/*
 * Turns the state of a model preparation into display texts and keeps an estimate of the download
 * still needed. Signals of the preparation reach inputsChanged, which builds a key from the
 * requirements and the loading flag; a new key discards the old plan and, while idle, starts
 * refreshPlan. That coroutine awaits the lookup and stores its result only if its generation is
 * still the newest. The getters read the preparation and m_plan afresh at each call, so changed()
 * is all that bindings need to stay current.
 */
#include "Parlune/windows/common/ModelPreparationStatus.h"
#include "core/PropertyUpdate.h"

#include <QLocale>
#include <QStringList>

#include "Parlune/windows/common/ByteCountText.h"

namespace parlune::windows::common {

using models::ModelCache;
using models::ModelDownload;
using session::LocalModelPreparation;

QString localModelDisplayName(const ModelCache::Model& model)
{
    switch (model.kind) {
    case ModelCache::Model::Kind::speech: return QStringLiteral("Nemotron speech");
    case ModelCache::Model::Kind::speakers: return QStringLiteral("Sortformer speakers");
    case ModelCache::Model::Kind::translation:
        return model.translationModel == LocalTranslationModel::quality12B ? QStringLiteral("TranslateGemma 12B")
                                                                           : QStringLiteral("TranslateGemma 4B");
    }
    return {};
}

QString preparationProgressText(const ModelDownload::ProgressUpdate& update)
{
    using Phase = ModelDownload::ProgressUpdate::Phase;
    const QString name = localModelDisplayName(update.model);
    switch (update.phase) {
    case Phase::checkingCache: return QStringLiteral("Checking ") + name + QStringLiteral("\u2026");
    case Phase::downloading: return QStringLiteral("Downloading ") + name + QStringLiteral("\u2026");
    case Phase::validating: return QStringLiteral("Verifying ") + name + QStringLiteral("\u2026");
    case Phase::retrying: return QStringLiteral("Retrying ") + name + QStringLiteral(" download\u2026");
    case Phase::ready: return name + QStringLiteral(" files ready");
    }
    return name;
}

QString preparationBytesText(const ModelDownload::ProgressUpdate& update)
{
    // Tests for presence, not value: a known count of zero still gives a text.
    if (!update.completedBytes || !update.totalBytes)
        return {};
    return byteCountText(*update.completedBytes) + QStringLiteral(" of ") + byteCountText(*update.totalBytes);
}

QString preparationPercentText(const ModelDownload::ProgressUpdate& update)
{
    if (!update.fractionCompleted)
        return {};
    // Rounds to no decimals, so a fraction of 0.424 shows as 42 and 0.996 already shows as 100
    // before the download ends.
    return QLocale().toString(*update.fractionCompleted * 100.0, 'f', 0) + QLocale().percent();
}

QString downloadEstimateText(const std::vector<ModelCache::Model>& missing)
{
    if (missing.empty())
        return {};
    // Summed in 64 bits, because 32 signed bits end at about 2.1 GB. Each model counts with its
    // full estimate; bytes already on disk are not subtracted.
    std::int64_t total = 0;
    for (const auto& model : missing)
        total += model.estimatedDownloadBytes();
    return QStringLiteral("Download: about ") + byteCountText(total) + QStringLiteral(" for missing models");
}

QString downloadEstimateHelp(const std::vector<ModelCache::Model>& missing)
{
    if (missing.empty())
        return {};
    QStringList names;
    for (const auto& model : missing)
        names << localModelDisplayName(model);
    return QStringLiteral("Full model estimates for ") + names.join(QStringLiteral(", ")) +
           QStringLiteral(". Existing complete models are reused; unfinished downloads may need fewer bytes.");
}

ModelPreparationStatus::ModelPreparationStatus(QObject* parent) : QObject(parent) {}

void ModelPreparationStatus::setPreparation(LocalModelPreparation* preparation)
{
    // Setting the same object again keeps its plan; going on would drop the plan and compute it
    // anew.
    if (m_preparation == preparation)
        return;
    if (m_preparation)
        disconnect(m_preparation, nullptr, this, nullptr);
    m_preparation = preparation;
    // With the key cleared, inputsChanged sees a change even if the new object has the same
    // requirements and loading flag as the old one.
    m_key.reset();
    m_plan.reset();
    if (preparation) {
        // These signals only make the texts be read again. isLoadingChanged is also connected
        // below, because the loading flag is part of the key as well.
        for (auto signal : {&LocalModelPreparation::isLoadingChanged, &LocalModelPreparation::statusChanged,
                            &LocalModelPreparation::downloadProgressChanged})
            connect(preparation, signal, this, &ModelPreparationStatus::changed);
        for (auto signal : {&LocalModelPreparation::isLoadingChanged, &LocalModelPreparation::requirementsChanged})
            connect(preparation, signal, this, &ModelPreparationStatus::inputsChanged);
        // The object sends no signal for the state it already has, so the first computation is
        // started here.
        inputsChanged();
    }
    emit changed();
}

void ModelPreparationStatus::inputsChanged()
{
    if (!m_preparation)
        return;
    const Key key{m_preparation->requirements(), m_preparation->isLoading()};
    if (!updateField(m_key, key))
        return;
    // A new key drops the running computation's result; none is computed while preparing.
    const std::uint64_t generation = ++m_generation;
    // Cleared before changed() is emitted, so that bindings reading planText in response don't
    // find the old size.
    m_plan.reset();
    emit changed();
    // While preparing nothing is looked up. When loading ends the flag flips, which makes another
    // new key and so a fresh lookup.
    if (!key.isPreparing)
        refreshPlan(generation, key.requirements);
}

// Takes the requirements by value: the caller's key is a local that is gone once this coroutine
// first suspends and control returns.
QCoro::Task<> ModelPreparationStatus::refreshPlan(std::uint64_t generation, models::ModelRequirements requirements)
{
    // The object may be destroyed during the wait. After the co_await, members are reached only
    // through this guarded pointer, and the lookup reference into the preparation is no longer
    // used.
    QPointer<ModelPreparationStatus> self(this);
    const auto& lookup = m_preparation->missingModels();
    if (!lookup)
        co_return;
    std::vector<ModelCache::Model> missing;
    try {
        auto computing = lookup(requirements);
        missing = co_await computing;
    } catch (const std::exception&) {
        co_return; // the size stays unknown
    }
    // The null test must come first. If lookup 4 is waiting when a new key raises the generation
    // to 5, the result of 4 is dropped here, whichever lookup finishes first.
    if (!self || self->m_generation != generation)
        co_return;
    // The requirements are stored with the result so that hasCurrentPlan can tell which selections
    // it belongs to.
    self->m_plan = Plan{requirements, std::move(missing)};
    emit self->changed();
}

bool ModelPreparationStatus::preparing() const
{
    return m_preparation && m_preparation->isLoading();
}

QString ModelPreparationStatus::progressText() const
{
    if (!preparing())
        return {};
    const auto& update = m_preparation->downloadProgress();
    // A download update, when there is one, takes precedence over the preparation's general
    // status.
    return update ? preparationProgressText(*update) : m_preparation->status();
}

bool ModelPreparationStatus::progressIndeterminate() const
{
    if (!preparing())
        return true;
    const auto& update = m_preparation->downloadProgress();
    return !update || !update->fractionCompleted;
}

double ModelPreparationStatus::progressValue() const
{
    if (!preparing())
        return 0;
    const auto& update = m_preparation->downloadProgress();
    return update && update->fractionCompleted ? *update->fractionCompleted : 0;
}

bool ModelPreparationStatus::showsDetail() const
{
    return preparing() && !progressIndeterminate();
}

QString ModelPreparationStatus::bytesText() const
{
    // A null pointer stands for both idle and no update yet, so one test covers the two.
    const auto* update =
        preparing() && m_preparation->downloadProgress() ? &*m_preparation->downloadProgress() : nullptr;
    return update ? preparationBytesText(*update) : QString();
}

QString ModelPreparationStatus::percentText() const
{
    const auto* update =
        preparing() && m_preparation->downloadProgress() ? &*m_preparation->downloadProgress() : nullptr;
    return update ? preparationPercentText(*update) : QString();
}

bool ModelPreparationStatus::hasCurrentPlan() const
{
    // Compares with the live requirements, because m_plan may still be the old one until
    // inputsChanged has run.
    return m_preparation && m_plan && m_plan->requirements == m_preparation->requirements();
}

QString ModelPreparationStatus::planText() const
{
    if (!m_preparation || preparing())
        return {};
    if (!m_preparation->missingModels())
        return {}; // no way to tell the size
    if (!hasCurrentPlan())
        return QStringLiteral("Checking download size\u2026");
    if (!m_plan->missing.empty())
        return downloadEstimateText(m_plan->missing);
    // An empty list of missing models has two meanings: the required ones are all present, or none
    // is required. Only the first gets a line.
    const auto& required = m_plan->requirements;
    if (required.speech || required.speakers || required.translation)
        return QStringLiteral("Already downloaded \u2014 no download needed");
    return {};
}

QString ModelPreparationStatus::planSymbol() const
{
    // hasCurrentPlan is needed besides the text test: the "Checking" line is not empty, yet there
    // is no plan to read then.
    if (!hasCurrentPlan() || preparing() || planText().isEmpty())
        return {};
    return m_plan->missing.empty() ? QStringLiteral("checkmark.circle") : QStringLiteral("arrow.down.circle");
}

QString ModelPreparationStatus::planHelp() const
{
    return hasCurrentPlan() && !preparing() ? downloadEstimateHelp(m_plan->missing) : QString();
}

QString ModelPreparationStatus::statusText() const
{
    return m_preparation && !preparing() ? m_preparation->status() : QString();
}

} // namespace parlune::windows::common
