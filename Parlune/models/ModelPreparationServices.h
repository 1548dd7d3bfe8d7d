#pragma once

// The operations through which the recording session gets the local models ready: which required
// models are complete on disk, downloading the missing ones with progress, and loading them into the
// speech runtime and the translation model manager. A plain value that tests replace.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/models/ModelCache.h"
#include "Parlune/models/ModelDownload.h"
#include "Parlune/models/LocalTranslationModel.h"
#include "core/Cancellation.h"
#include "platform/model_hub/HubCache.h"

namespace parlune::models {

struct ModelPreparationServices {
    using ProgressHandler = ModelDownload::ProgressHandler;

    std::function<QCoro::Task<std::optional<CachedModelDirectories>>(ModelRequirements requirements)>
        cachedLocalModelDirectories;
    // The loads and the download take their caller's cancellation, observed while they run; each
    // call has its own, so a cancelled download leaves later ones unaffected.
    std::function<QCoro::Task<>(bool speakersEnabled, std::optional<CachedModelDirectories> directories,
                                CancellationToken cancellation)>
        loadSpeech;
    std::function<QCoro::Task<>(LocalTranslationModel model, std::optional<std::filesystem::path> folder,
                                CancellationToken cancellation)>
        loadTranslation;
    // May be left empty; the session then goes straight to loading.
    std::function<QCoro::Task<CachedModelDirectories>(ModelRequirements requirements, ProgressHandler progress,
                                                      CancellationToken cancellation)>
        downloadLocalModelDirectories;
    // The required models that have no complete folder yet, in the order of the requirements; reads
    // the disk only. May be left empty; the download size is then not shown.
    std::function<QCoro::Task<std::vector<ModelCache::Model>>(ModelRequirements requirements)> missingModels;

    // What the production operations reach outside themselves; empty members take the defaults
    // (the hub client's default cache and the model download) in app/ProductionServices.
    struct Environment {
        std::function<hub::HubCache()> cache;
        std::function<std::filesystem::path(const ModelCache::Model&, const hub::HubCache&, const ProgressHandler&,
                                            const CancellationToken&)>
            prepare;
    };
};

} // namespace parlune::models
