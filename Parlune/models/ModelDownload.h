#pragma once

// Makes one local model available on disk: a complete cached copy is returned as it is; otherwise
// the repository is downloaded into a fresh staging folder under C/parlune, validated, retried
// once with a private hub cache when incomplete, and moved into C/parlune/R1/V in one step.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Cancellation.h"
#include "core/Error.h"
#include "Parlune/models/ModelCache.h"
#include "platform/model_hub/HubCache.h"
#include "platform/model_hub/HubClient.h"

namespace parlune::models {

struct ModelDownload {
    struct ProgressUpdate {
        enum class Phase { checkingCache, downloading, validating, retrying, ready };
        ModelCache::Model model;
        Phase phase = Phase::checkingCache;
        std::optional<double> fractionCompleted;
        std::optional<std::int64_t> completedBytes;
        std::optional<std::int64_t> totalBytes;

        friend bool operator==(const ProgressUpdate&, const ProgressUpdate&) = default;
    };
    // Called on whichever thread produces the update; it must hand user-visible changes to the
    // main thread itself.
    using ProgressHandler = std::function<void(const ProgressUpdate&)>;

    // Forwards the hub client's progress of one attempt. Once deactivated nothing more reaches the
    // handler: deactivation waits for a report in progress, and reports run one at a time.
    class ProgressRelay {
    public:
        ProgressRelay(ModelCache::Model model, ProgressHandler handler, CancellationToken cancellation);
        void report(const hub::HubProgress& progress);
        void deactivate();
        bool hasHandler() const { return static_cast<bool>(m_handler); }

    private:
        std::mutex m_lock;
        ModelCache::Model m_model;
        ProgressHandler m_handler;
        CancellationToken m_cancellation;
        bool m_active = true;
    };

    enum class DownloadErrorKind { incompleteModel, invalidRepository };
    class DownloadError : public TypedError<DownloadErrorKind> {
    public:
        static DownloadError incompleteModel(const std::string& repositoryID);
        static DownloadError invalidRepository();
        const std::string& repositoryID() const noexcept { return m_repositoryID; }

    private:
        DownloadError(DownloadErrorKind kind, const std::string& message, std::string repositoryID)
            : TypedError(kind, message), m_repositoryID(std::move(repositoryID))
        {
        }
        std::string m_repositoryID;
    };

    // The file patterns a model download is restricted to.
    static const std::vector<std::string>& filePatterns();

    // Returns a complete folder of the model. Throws DownloadError, CancelledError, hub::HubError
    // and std::filesystem::filesystem_error / std::system_error for the file system.
    static std::filesystem::path prepare(const ModelCache::Model& model, const hub::HubCache& cache,
                                         const ProgressHandler& progress = {},
                                         const CancellationToken& cancellation = {});

    // Downloads the model's files (at most 8 at once) into `destination` through `cache`.
    static void downloadFromHub(const ModelCache::Model& model, const std::filesystem::path& destination,
                                const hub::HubCache& cache, ProgressRelay& relay,
                                const CancellationToken& cancellation);

    // Exchanges two paths atomically; returns 0 or the errno of the failure.
    using ExchangeFunction = int (*)(const std::filesystem::path&, const std::filesystem::path&);
    static int renameExchange(const std::filesystem::path& a, const std::filesystem::path& b);

    // Moves the validated staging folder to the target. An existing target is exchanged with the
    // staging folder in one step, so the staging folder then holds the previous model. Where the
    // file system cannot exchange, the previous target is moved aside, the new folder moved in and,
    // should that fail, the previous one moved back: the call never ends with the target missing.
    static void installModelDirectory(const std::filesystem::path& staging, const std::filesystem::path& target,
                                      ExchangeFunction exchange = renameExchange);
};

// Which of the required models have no complete folder yet, in the order of the requirements.
struct ModelDownloadPlan {
    ModelRequirements requirements;
    std::vector<ModelCache::Model> missingModels;

    ModelDownloadPlan(const ModelRequirements& requirements, const hub::HubCache& cache);

    friend bool operator==(const ModelDownloadPlan&, const ModelDownloadPlan&) = default;
};

// "MLXModelDownload.ProgressUpdate.Phase" stored names, for logs and views.
std::string_view toString(ModelDownload::ProgressUpdate::Phase phase);

} // namespace parlune::models
