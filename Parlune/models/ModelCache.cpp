/*
 * Maps a kind of local model to its repository, revision and approximate size, and finds complete
 * copies on disk. The repository and revision together determine the folder path, cachedDirectory
 * tests that folder and then the hub snapshot with isComplete, and resolve repeats the lookup for
 * the models that the requirements list.
 */
#include "Parlune/models/ModelCache.h"

#include <algorithm>

#include "platform/model_hub/HubRepoId.h"

namespace parlune::models {

std::string ModelCache::Model::repositoryID() const
{
    switch (kind) {
    case Kind::speech: return "mlx-community/nemotron-3.5-asr-streaming-0.6b-8bit";
    case Kind::speakers: return "mlx-community/diar_streaming_sortformer_4spk-v2.1-fp16";
    case Kind::translation:
        // An empty size compares unequal to quality12B and so selects the 4B repository; revision
        // and estimatedDownloadBytes fall back the same way, which keeps the three consistent.
        return translationModel == LocalTranslationModel::quality12B ? "mlx-community/translategemma-12b-it-4bit"
                                                                     : "mlx-community/translategemma-4b-it-4bit";
    }
    return {};
}

std::string ModelCache::Model::revision() const
{
    switch (kind) {
    case Kind::speech:
    case Kind::speakers: return "main";
    case Kind::translation:
        return translationModel == LocalTranslationModel::quality12B ? "f3dcfd54df14672fbcf0731086fb47a797a943ae"
                                                                     : "5788ec08c047f3f2e17808101b8d9566ac930d58";
    }
    return {};
}

std::int64_t ModelCache::Model::estimatedDownloadBytes() const
{
    switch (kind) {
    case Kind::speech: return 760000000;
    case Kind::speakers: return 240000000;
    case Kind::translation: return translationModel == LocalTranslationModel::quality12B ? 6700000000 : 2200000000;
    }
    return 0;
}

std::filesystem::path ModelCache::ownLayoutRoot(const hub::HubCache& cache)
{
    return cache.directory() / "parlune";
}

std::filesystem::path ModelCache::ownLayoutFolder(const Model& model, const hub::HubCache& cache)
{
    // A slash left in the name would add a directory level. The speakers model ends up in
    // parlune/mlx-community_diar_streaming_sortformer_4spk-v2.1-fp16/main under the cache
    // directory.
    auto folderName = model.repositoryID();
    std::replace(folderName.begin(), folderName.end(), '/', '_');
    return ownLayoutRoot(cache) / folderName / model.revision();
}

std::optional<std::filesystem::path> ModelCache::cachedDirectory(const Model& model, const hub::HubCache& cache)
{
    const auto repo = hub::HubRepoId::parse(model.repositoryID());
    if (!repo)
        return std::nullopt;
    std::vector<std::filesystem::path> candidates{ownLayoutFolder(model, cache)};
    // The hub cache is asked for a file, not a folder, so config.json serves to locate the
    // snapshot. Finding it proves nothing about the weights, hence the isComplete test below.
    if (const auto config = cache.cachedFile(*repo, model.revision(), "config.json"))
        candidates.push_back(config->parent_path());
    for (const auto& candidate : candidates) {
        if (isComplete(candidate, model))
            return candidate;
    }
    return std::nullopt;
}

std::vector<ModelCache::Model> ModelRequirements::models() const
{
    std::vector<ModelCache::Model> out;
    if (speech)
        out.push_back(ModelCache::Model::speech());
    if (speakers)
        out.push_back(ModelCache::Model::speakers());
    if (translation)
        out.push_back(ModelCache::Model::translation(translationModel));
    return out;
}

std::optional<CachedModelDirectories> CachedModelDirectories::resolve(const ModelRequirements& requirements,
                                                                      const hub::HubCache& cache)
{
    CachedModelDirectories result;
    for (const auto& model : requirements.models()) {
        auto folder = ModelCache::cachedDirectory(model, cache);
        // One missing model discards the folders already found, so callers never receive a partial
        // record. With nothing required, the record comes back with no folder set.
        if (!folder)
            return std::nullopt;
        switch (model.kind) {
        case ModelCache::Model::Kind::speech: result.speech = std::move(folder); break;
        case ModelCache::Model::Kind::speakers: result.speakers = std::move(folder); break;
        case ModelCache::Model::Kind::translation: result.translation = std::move(folder); break;
        }
    }
    return result;
}

} // namespace parlune::models
