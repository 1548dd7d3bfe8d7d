#pragma once

// The catalogue of local models (hub repository, revision, download size), the record of the
// models the current selections need, and the offline lookup of a complete copy on disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/models/LocalTranslationModel.h"
#include "platform/model_hub/HubCache.h"

namespace parlune::models {

struct ModelCache {
    // One local model. Equal when of the same kind and, for translation, of the same size.
    struct Model {
        enum class Kind { speech, speakers, translation };
        Kind kind = Kind::speech;
        std::optional<LocalTranslationModel> translationModel; // set exactly for Kind::translation

        static Model speech() { return {Kind::speech, std::nullopt}; }
        static Model speakers() { return {Kind::speakers, std::nullopt}; }
        static Model translation(LocalTranslationModel size) { return {Kind::translation, size}; }

        std::string repositoryID() const;
        std::string revision() const;
        std::int64_t estimatedDownloadBytes() const;

        friend bool operator==(const Model&, const Model&) = default;
    };

    // C/parlune: the system's own layout, which holds installed models and download staging.
    static std::filesystem::path ownLayoutRoot(const hub::HubCache& cache);
    // C/parlune/R1/V, where R1 is the repository with "/" replaced by "_" and V the revision.
    static std::filesystem::path ownLayoutFolder(const Model& model, const hub::HubCache& cache);

    // The first complete folder of the model: the system's own layout, then the hub client's
    // snapshot of the repository at the model's revision. Reads only; never uses the network.
    static std::optional<std::filesystem::path> cachedDirectory(const Model& model, const hub::HubCache& cache);

    // The structural check of a model folder (see ModelFolderValidation.h).
    static bool isComplete(const std::filesystem::path& folder, const Model& model);
};

struct ModelRequirements {
    bool speech = false;
    bool speakers = false;
    bool translation = false;
    LocalTranslationModel translationModel = LocalTranslationModel::compact4B;

    // The required models in the order speech, speakers, translation.
    std::vector<ModelCache::Model> models() const;

    friend bool operator==(const ModelRequirements&, const ModelRequirements&) = default;
};

struct CachedModelDirectories {
    std::optional<std::filesystem::path> speech;
    std::optional<std::filesystem::path> speakers;
    std::optional<std::filesystem::path> translation;

    // Complete folders for every required model, or nothing when any required model lacks one.
    static std::optional<CachedModelDirectories> resolve(const ModelRequirements& requirements,
                                                         const hub::HubCache& cache);

    friend bool operator==(const CachedModelDirectories&, const CachedModelDirectories&) = default;
};

} // namespace parlune::models

template <>
struct std::hash<parlune::models::ModelCache::Model> {
    std::size_t operator()(const parlune::models::ModelCache::Model& model) const noexcept
    {
        const auto size = model.translationModel ? static_cast<std::size_t>(*model.translationModel) + 1 : 0;
        return static_cast<std::size_t>(model.kind) * 31 + size;
    }
};

template <>
struct std::hash<parlune::models::ModelRequirements> {
    std::size_t operator()(const parlune::models::ModelRequirements& r) const noexcept
    {
        return (std::size_t(r.speech) << 0) | (std::size_t(r.speakers) << 1) | (std::size_t(r.translation) << 2) |
               (static_cast<std::size_t>(r.translationModel) << 3);
    }
};
