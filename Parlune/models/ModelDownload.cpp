/*
 * Obtains a complete model folder: prepare looks for a cached copy, and otherwise downloads into a
 * staging folder, validates it and installs it at its final path. Each pass owns an Attempt, which
 * holds the progress relay and the temporary folders and disposes of them on return or exception.
 * Installing over an existing target leaves the old model in the staging folder, so it is removed
 * with the attempt. ModelDownloadPlan uses the same cache lookup to list what is still to be
 * fetched.
 */
#include "Parlune/models/ModelDownload.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <system_error>

#include "core/AtomicFile.h"
#include "platform/model_hub/HubRepoId.h"

namespace parlune::models {
namespace {

namespace fs = std::filesystem;
using Phase = ModelDownload::ProgressUpdate::Phase;

std::string newUuid()
{
    // One generator per thread, so concurrent preparations can make names without a lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char bytes[16];
    for (auto& b : bytes)
        b = static_cast<unsigned char>(byte(generator));
    // The low four bits stay random and the high four become the version: 0xAB turns into 0x4B. In
    // byte 8 the top two bits become 10, so 0xFF turns into 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void report(const ModelDownload::ProgressHandler& handler, const ModelCache::Model& model, Phase phase)
{
    if (handler)
        handler(ModelDownload::ProgressUpdate{model, phase, std::nullopt, std::nullopt, std::nullopt});
}

// Uses lstat so that a symbolic link counts as present even when its destination is gone;
// installModelDirectory then replaces the link itself.
bool pathExists(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes the attempt's temporary folders whatever the outcome; failures to remove are ignored.
struct Attempt {
    fs::path staging;
    std::optional<fs::path> privateCache;
    std::shared_ptr<ModelDownload::ProgressRelay> relay;

    // The relay is silenced before the folders go, so no progress is reported for files being
    // deleted. Clearing both paths afterwards keeps the destructor from repeating the work.
    void end()
    {
        if (relay)
            relay->deactivate();
        std::error_code ec;
        if (privateCache)
            fs::remove_all(*privateCache, ec);
        fs::remove_all(staging, ec);
        privateCache.reset();
        staging.clear();
    }
    // Covers the exits by exception, such as a cancelled or failed download, where prepare doesn't
    // reach its own call to end.
    ~Attempt()
    {
        if (!staging.empty() || privateCache)
            end();
    }
};

} // namespace

std::string_view toString(Phase phase)
{
    switch (phase) {
    case Phase::checkingCache: return "checkingCache";
    case Phase::downloading: return "downloading";
    case Phase::validating: return "validating";
    case Phase::retrying: return "retrying";
    case Phase::ready: return "ready";
    }
    return "checkingCache";
}

ModelDownload::ProgressRelay::ProgressRelay(ModelCache::Model model, ProgressHandler handler,
                                            CancellationToken cancellation)
    : m_model(std::move(model)), m_handler(std::move(handler)), m_cancellation(std::move(cancellation))
{
}

// The handler runs with the lock held, which is what makes deactivate wait for it. A handler must
// therefore not call report or deactivate on the same relay, because the mutex isn't recursive.
void ModelDownload::ProgressRelay::report(const hub::HubProgress& progress)
{
    std::lock_guard lock(m_lock);
    if (!m_active || m_cancellation.isCancelled() || !m_handler)
        return;
    // Without a total there is no meaningful fraction, so such updates are dropped instead of
    // being shown as zero.
    if (progress.totalUnitCount < 1)
        return;
    double fraction = progress.fractionCompleted();
    if (!std::isfinite(fraction))
        return;
    fraction = fraction <= 0 ? 0.0 : (fraction > 1 ? 1.0 : fraction);
    m_handler(ProgressUpdate{m_model, Phase::downloading, fraction, std::nullopt, std::nullopt});
}

void ModelDownload::ProgressRelay::deactivate()
{
    std::lock_guard lock(m_lock);
    m_active = false;
}

ModelDownload::DownloadError ModelDownload::DownloadError::incompleteModel(const std::string& repositoryID)
{
    return DownloadError(
        DownloadErrorKind::incompleteModel,
        "The downloaded files for " + repositoryID + " are incomplete. Please prepare the model again.", repositoryID);
}

ModelDownload::DownloadError ModelDownload::DownloadError::invalidRepository()
{
    return DownloadError(DownloadErrorKind::invalidRepository, "The local model repository is invalid.", {});
}

const std::vector<std::string>& ModelDownload::filePatterns()
{
    static const std::vector<std::string> patterns{"*.safetensors", "*.json", "*.txt", "*.jinja", "*.model"};
    return patterns;
}

// Makes at most two passes. Only a download that finishes but fails isComplete leads to the
// second; exceptions leave the loop at once. The ready phase is reported just before a folder is
// returned, whether it was cached or newly installed.
fs::path ModelDownload::prepare(const ModelCache::Model& model, const hub::HubCache& cache,
                                const ProgressHandler& progress, const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    report(progress, model, Phase::checkingCache);
    if (auto found = ModelCache::cachedDirectory(model, cache)) {
        cancellation.throwIfCancelled();
        report(progress, model, Phase::ready);
        return *found;
    }

    const auto target = ModelCache::ownLayoutFolder(model, cache);
    const auto stagingParent = ModelCache::ownLayoutRoot(cache);
    createPrivateDirectories(stagingParent);

    constexpr bool useSharedCacheByAttempt[] = {true, false};
    for (int index = 0; index < 2; ++index) {
        cancellation.throwIfCancelled();
        Attempt attempt;
        // The path is stored before the folder is created, so a creation that fails partway is
        // still cleared up. Staging lies under the same root as the target, which lets the
        // installation work by renaming.
        attempt.staging = stagingParent / (".preparing-" + newUuid());
        createPrivateDirectories(attempt.staging);
        // The second pass starts from an empty private cache, so files in the shared cache that
        // made the first result incomplete aren't used again.
        if (!useSharedCacheByAttempt[index]) {
            attempt.privateCache = stagingParent / (".preparing-retry-" + newUuid());
            createPrivateDirectories(*attempt.privateCache);
        }
        const hub::HubCache attemptCache = attempt.privateCache ? hub::HubCache(*attempt.privateCache) : cache;

        attempt.relay = std::make_shared<ProgressRelay>(model, progress, cancellation);
        report(progress, model, Phase::downloading);
        // A failed download is never retried; the attempt's folders go with it.
        downloadFromHub(model, attempt.staging, attemptCache, *attempt.relay, cancellation);

        // Stops late hub callbacks from reporting downloading after the validating phase has been
        // announced.
        attempt.relay->deactivate();
        cancellation.throwIfCancelled();
        report(progress, model, Phase::validating);

        if (ModelCache::isComplete(attempt.staging, model)) {
            cancellation.throwIfCancelled();
            // Another preparation may have installed the model meanwhile: keep its folder.
            if (!ModelCache::isComplete(target, model)) {
                // A rename doesn't create missing parents, and the target's parent, named after
                // the repository, may not exist yet.
                createPrivateDirectories(target.parent_path());
                installModelDirectory(attempt.staging, target);
            }
            report(progress, model, Phase::ready);
            // Staging now holds the replaced model, or the unused download if the target was
            // already complete, or nothing after a plain move. Ending the attempt handles all
            // three cases.
            attempt.end();
            return target;
        }
        if (index == 1) {
            attempt.end();
            throw DownloadError::incompleteModel(model.repositoryID());
        }
        report(progress, model, Phase::retrying);
        attempt.end();
    }
    throw DownloadError::incompleteModel(model.repositoryID());
}

void ModelDownload::downloadFromHub(const ModelCache::Model& model, const fs::path& destination,
                                    const hub::HubCache& cache, ProgressRelay& relay,
                                    const CancellationToken& cancellation)
{
    const auto repo = hub::HubRepoId::parse(model.repositoryID());
    if (!repo)
        throw DownloadError::invalidRepository();
    const hub::HubClient client(cache);
    cancellation.throwIfCancelled();
    hub::SnapshotOptions options;
    options.patterns = filePatterns();
    options.maxConcurrentFiles = 8;
    options.cancellation = cancellation;
    // The callback refers to the relay without owning it, so the caller has to keep the relay
    // alive while callbacks can arrive; prepare does so through its Attempt.
    if (relay.hasHandler())
        options.progress = [&relay](const hub::HubProgress& p) { relay.report(p); };
    client.snapshotDownload(*repo, model.revision(), destination, options);
}

int ModelDownload::renameExchange(const fs::path& a, const fs::path& b)
{
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

void ModelDownload::installModelDirectory(const fs::path& staging, const fs::path& target, ExchangeFunction exchange)
{
    if (!pathExists(target)) {
        fs::rename(staging, target);
        return;
    }
    const int error = exchange(staging, target);
    if (error == 0)
        return;
    // These codes mean that the kernel or file system doesn't support the exchange, so the
    // fallback is worth trying. Any other error is thrown before a folder has been moved.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP)
        throw std::system_error(error, std::generic_category(),
                                "exchange " + staging.string() + " with " + target.string());

    // No atomic exchange here: move the previous folder aside, the new one in, and restore the
    // previous one should the second move fail.
    const auto aside = target.parent_path() / (target.filename().string() + ".replaced-" + newUuid());
    if (::rename(target.c_str(), aside.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "move aside " + target.string());
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        // Saved first because the restoring rename below can overwrite errno, and the exception
        // should carry the cause of the original failure.
        const int moveError = errno;
        ::rename(aside.c_str(), target.c_str());
        throw std::system_error(moveError, std::generic_category(), "move into place " + target.string());
    }
    // As after an exchange, the staging path now holds the previous model, for the caller to remove.
    if (::rename(aside.c_str(), staging.c_str()) != 0) {
        // The caller knows only the staging path and would never find the folder set aside, so it
        // is deleted here. The new model is already in place, and a failed deletion doesn't undo
        // that.
        std::error_code ec;
        fs::remove_all(aside, ec);
    }
}

ModelDownloadPlan::ModelDownloadPlan(const ModelRequirements& requirementsIn, const hub::HubCache& cache)
    : requirements(requirementsIn)
{
    for (const auto& model : requirements.models()) {
        if (!ModelCache::cachedDirectory(model, cache))
            missingModels.push_back(model);
    }
}

} // namespace parlune::models
