/*
 * Builds the operations that look up, download and load the local models, moving their blocking
 * work onto SerialExecutor objects. production fills in missing environment functions, creates the
 * executors, and binds each one to a lambda that starts one of the coroutines above it. A lookup
 * or a download yields the folders as MLXCachedModelDirectories, the same type the speech load
 * accepts. The coroutines take their arguments by value, because a task can outlive the call that
 * started it and a reference could dangle after the first suspension.
 */
#include "Parlune/models/ModelPreparationServices.h"

#include "Parlune/async/Await.h"
#include "Parlune/capture/AwaitFuture.h"
#include "Parlune/capture/MLXSpeechRuntime.h"
#include "Parlune/models/MLXTranslationManagerInterface.h"

namespace parlune::models {

namespace {

using Environment = ModelPreparationServices::Environment;

// Folder checks read the disk, so they run on a worker, never on the main thread.
QCoro::Task<std::optional<MLXCachedModelDirectories>>
resolveCached(std::shared_ptr<SerialExecutor> worker, Environment environment, MLXModelRequirements requirements)
{
    // The job owns copies of what it reads, since it runs later and on another thread than the
    // code that builds it.
    auto job = [environment, requirements]() -> std::optional<MLXCachedModelDirectories> {
        try {
            return MLXCachedModelDirectories::resolve(requirements, environment.cache());
        } catch (const std::exception&) {
            return std::nullopt; // an unreadable cache is no different from an incomplete one
        }
    };
    // The worker pointer lives in the coroutine frame, so the executor exists at least until this
    // await is done.
    co_return co_await async::onExecutor(*worker, job);
}

QCoro::Task<> loadSpeechInto(std::shared_ptr<capture::MLXSpeechRuntime> runtime, std::shared_ptr<SerialExecutor> waiter,
                             bool speakersEnabled, std::optional<MLXCachedModelDirectories> directories)
{
    // prepare itself is called right here, on the thread that runs the coroutine; the waiter
    // serves only the wait for its future. The frame holds the runtime pointer until then.
    co_await capture::awaitFuture(waiter, runtime->prepare(speakersEnabled, std::move(directories)));
}

QCoro::Task<> loadTranslationInto(std::shared_ptr<MLXTranslationManagerInterface> translation,
                                  std::shared_ptr<SerialExecutor> waiter, MLXTranslationModel model,
                                  std::optional<std::filesystem::path> folder)
{
    auto job = [translation, model, folder] {
        // Taken outside the try block: if this call throws, nothing is held and the release below
        // must not run.
        translation->acquireOperation();
        try {
            translation->load(model, folder, CancellationToken{});
        } catch (...) {
            // A failed load gives the operation back before the exception travels on to the
            // awaiting coroutine; otherwise later operations would wait for a release that never
            // comes.
            translation->releaseOperation();
            throw;
        }
        translation->releaseOperation();
    };
    co_await async::onExecutor(*waiter, job);
}

QCoro::Task<MLXCachedModelDirectories> downloadAll(std::shared_ptr<SerialExecutor> worker, Environment environment,
                                                   MLXModelRequirements requirements,
                                                   ModelPreparationServices::ProgressHandler progress)
{
    // Asked for once, before the job starts, so that every model of this download goes to the same
    // cache.
    hub::HubCache cache = environment.cache();
    auto job = [environment, requirements, progress, cache] {
        MLXCachedModelDirectories result;
        for (const auto& model : requirements.models()) {
            // Models are prepared one after another in the order of the requirements. An exception
            // ends the loop, and the folders gathered so far are dropped with the result.
            std::filesystem::path folder = environment.prepare(model, cache, progress, environment.cancellation);
            switch (model.kind) {
            case MLXModelCache::Model::Kind::speech: result.speech = folder; break;
            case MLXModelCache::Model::Kind::speakers: result.speakers = folder; break;
            case MLXModelCache::Model::Kind::translation: result.translation = folder; break;
            }
        }
        // Catches a cancellation that arrives after the last prepare has looked at the token, or
        // when no model was required; the caller then gets an exception and no record.
        environment.cancellation.throwIfCancelled();
        return result;
    };
    co_return co_await async::onExecutor(*worker, job);
}

} // namespace

ModelPreparationServices
ModelPreparationServices::production(std::shared_ptr<capture::MLXSpeechRuntime> runtime,
                                     std::shared_ptr<MLXTranslationManagerInterface> translation,
                                     Environment environment)
{
    // The defaults must be set before the lambdas below copy the environment; a copy with an empty
    // function would throw std::bad_function_call when used.
    if (!environment.cache)
        environment.cache = [] { return hub::HubCache::defaultCache(); };
    if (!environment.prepare)
        environment.prepare = [](const MLXModelCache::Model& model, const hub::HubCache& cache,
                                 const ProgressHandler& progress, const CancellationToken& cancellation) {
            return MLXModelDownload::prepare(model, cache, progress, cancellation);
        };

    // Lookups, downloads and the two kinds of load each get their own executor, so a long download
    // does not hold up a lookup or a load queued elsewhere.
    auto lookups = std::make_shared<SerialExecutor>();
    auto downloads = std::make_shared<SerialExecutor>();
    auto speechWaiter = std::make_shared<SerialExecutor>();
    auto translationWaiter = std::make_shared<SerialExecutor>();

    ModelPreparationServices services;
    services.cachedMLXDirectories = [lookups, environment](MLXModelRequirements requirements) {
        return resolveCached(lookups, environment, requirements);
    };
    services.loadSpeech = [runtime, speechWaiter](bool speakersEnabled,
                                                  std::optional<MLXCachedModelDirectories> directories) {
        return loadSpeechInto(runtime, speechWaiter, speakersEnabled, std::move(directories));
    };
    services.loadTranslation = [translation, translationWaiter](MLXTranslationModel model,
                                                                std::optional<std::filesystem::path> folder) {
        return loadTranslationInto(translation, translationWaiter, model, std::move(folder));
    };
    services.downloadMLXDirectories = [downloads, environment](MLXModelRequirements requirements,
                                                               ProgressHandler progress) {
        return downloadAll(downloads, environment, requirements, std::move(progress));
    };
    return services;
}

} // namespace parlune::models
