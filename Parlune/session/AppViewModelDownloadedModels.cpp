// The automatic preparation that follows a change of the choices: loads the models the selections
// need when they are already complete in the model cache, once per requirement set, and never
// downloads. A request while the session is busy is dropped; the next change or start asks again.

#include "Parlune/session/AppViewModel.h"

#include <algorithm>

#include "Parlune/settings/AppSettings.h"

namespace parlune::session {

void AppViewModel::scheduleDownloadedModelPreparation()
{
    if (isBusyForSettings())
        return;
    const models::MLXModelRequirements requirements = mlxModelRequirements();
    if (!requirements.speech && !requirements.translation)
        return;
    if (areLocalModelsReady())
        return;
    auto& attempted = m_automaticallyAttemptedMLXRoutes;
    if (std::find(attempted.begin(), attempted.end(), requirements) != attempted.end())
        return; // tried once already
    attempted.push_back(requirements);
    prepareModelsOnDisk(requirements); // ends by itself
}

QCoro::Task<> AppViewModel::prepareModelsOnDisk(models::MLXModelRequirements requirements)
{
    QPointer<AppViewModel> self(this);
    // Copied: the record must outlive a view model that goes while it is awaited.
    const models::ModelPreparationServices preparation = m_dependencies.preparation;
    assign(m_isMLXLoading, true, &AppViewModel::isMLXLoadingChanged);
    std::optional<QString> failure;
    try {
        std::optional<models::MLXCachedModelDirectories> directories;
        if (preparation.cachedMLXDirectories) {
            auto lookup = preparation.cachedMLXDirectories(requirements);
            directories = co_await lookup;
            if (!self)
                co_return;
        }
        if (directories && requirements.speech && preparation.loadSpeech) {
            auto loading = preparation.loadSpeech(requirements.speakers, directories, CancellationToken{});
            co_await loading;
            if (!self)
                co_return;
            assign(m_mlxSpeechReady, true, &AppViewModel::mlxSpeechReadyChanged);
            if (requirements.speakers)
                assign(m_mlxSpeakersReady, true, &AppViewModel::mlxSpeakersReadyChanged);
        }
        if (directories && requirements.translation && preparation.loadTranslation) {
            auto loading = preparation.loadTranslation(requirements.translationModel, directories->translation,
                                                       CancellationToken{});
            co_await loading;
            if (!self)
                co_return;
            m_loadedMLXTranslationModel = requirements.translationModel;
        }
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    assign(m_isMLXLoading, false, &AppViewModel::isMLXLoadingChanged);
    if (failure) {
        setMlxError(failure);
        setMlxStatus(QStringLiteral("Local models failed: ") + *failure);
    }
    emit readinessChanged();
}

} // namespace parlune::session
