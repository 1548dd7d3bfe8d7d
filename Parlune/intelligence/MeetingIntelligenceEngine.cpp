/*
 * Runs notes and file summaries off the main thread, loading the local model first when it is
 * needed. meetingNotes and summarizeFile reject blank input, await prepare, then post a job for
 * the core to the serial executor. prepare lets concurrent callers share one load: the first
 * starts runLoad, and each polls the SharedLoad until it is done or its own token is cancelled.
 * runLoad publishes the model or the error, then clears loadTask. The State is held by shared
 * pointer, so coroutines under way can outlive the engine object.
 */
#include "Parlune/intelligence/MeetingIntelligenceEngine.h"

#include "Parlune/async/Await.h"
#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "core/Text.h"
#include "platform/model_hub/HubClient.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace parlune::intelligence {

namespace {

// How often a caller waiting for the shared load looks at it and at its own cancellation. A load
// takes seconds; a few milliseconds of delay are not noticed.
constexpr std::chrono::milliseconds loadPoll{5};

// One load and everyone waiting for it. Its token is separate from the callers' tokens, so one
// caller's cancellation does not by itself stop the load for the others.
struct SharedLoad {
    CancellationToken token;
    std::atomic<int> reportedPercent{-1}; // of the download, on the loader's threads
    bool done = false;
    std::shared_ptr<LocalNotesModel> model;
    std::exception_ptr error;
    int waiters = 0;
};

} // namespace

struct MeetingIntelligenceEngine::State {
    std::shared_ptr<NotesEngineCore> core;      // used on `executor` only
    std::shared_ptr<LocalNotesModel> container; // main thread: set once loaded
    std::shared_ptr<SharedLoad> loadTask;       // main thread
    LocalModelLoader loader;
    std::function<bool()> localModelDownloaded;
    std::function<void(double)> downloadProgress; // main thread
    SerialExecutor loadExecutor;
    SerialExecutor executor; // last: drains while the rest exists
};

namespace {

// Nobody awaits this task, so a failure must be stored in the load, where the waiting prepare
// calls find it. It holds the State strongly until the load ends.
QCoro::Task<> runLoad(std::shared_ptr<MeetingIntelligenceEngine::State> state, std::shared_ptr<SharedLoad> load)
{
    // Reports reach the main thread only when the whole per cent changes, and only while this load
    // is the engine's.
    std::weak_ptr<MeetingIntelligenceEngine::State> weak = state;
    // Holds the State weakly, so neither the loader's job nor a queued report keeps it alive.
    auto progress = [weak, load](double fraction) {
        if (!std::isfinite(fraction))
            return;
        fraction = std::clamp(fraction, 0.0, 1.0);
        const int percent = int(fraction * 100.0);
        // The exchange is atomic, so of several threads reporting the same new per cent only one
        // goes on. Fractions 0.426 and 0.429 both give 42, and the second is dropped; the initial
        // -1 lets 0 through.
        if (load->reportedPercent.exchange(percent) == percent)
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, load, fraction] {
                // Checked when the queued call runs, not when it is posted: a report that arrives
                // after its load has ended is discarded.
                const auto alive = weak.lock();
                if (alive && alive->loadTask == load && alive->downloadProgress)
                    alive->downloadProgress(fraction);
            },
            Qt::QueuedConnection);
    };
    auto job = [loader = state->loader, token = load->token, progress] { return loader(token, progress); };
    try {
        load->model = co_await async::onExecutor(state->loadExecutor, job);
        state->container = load->model;
        // Queued before any model call made after this point, so every one of them sees the model.
        auto install = [core = state->core, model = load->model] { core->setLocalModel(model); };
        state->executor.post(install);
    } catch (...) {
        load->error = std::current_exception();
    }
    // Set last, after the model or the error, because waiters read those as soon as they see it.
    load->done = true;
    // Clearing the slot lets the next prepare start a new load after a failure. The comparison
    // protects a different load that may occupy it.
    if (state->loadTask == load)
        state->loadTask.reset();
}

} // namespace

MeetingIntelligenceEngine::MeetingIntelligenceEngine() : MeetingIntelligenceEngine(Options{}) {}

// Each empty option gets its own default. A caller that supplies only a loader still gets the
// check of the default hub cache for localModelDownloaded, so the two usually need replacing
// together.
MeetingIntelligenceEngine::MeetingIntelligenceEngine(Options options) : m_state(std::make_shared<State>())
{
    if (!options.systemModel)
        options.systemModel = system_language_model::systemLanguageModel();
    if (!options.loader)
        options.loader = [](const CancellationToken& cancellation, const DownloadProgress& progress) {
            const hub::HubClient client(hub::HubCache::defaultCache());
            return loadLocalNotesModel(client, cancellation, progress);
        };
    m_state->core = std::make_shared<NotesEngineCore>(std::move(options.systemModel));
    if (!options.localModelDownloaded)
        options.localModelDownloaded = [] { return isLocalNotesModelDownloaded(hub::HubCache::defaultCache()); };
    m_state->loader = std::move(options.loader);
    m_state->localModelDownloaded = std::move(options.localModelDownloaded);
}

// runLoad may still hold the State after this, so the handler is cleared to keep progress from
// reaching an owner that may be gone, and the load is asked to stop.
MeetingIntelligenceEngine::~MeetingIntelligenceEngine()
{
    m_state->downloadProgress = nullptr;
    if (m_state->loadTask)
        m_state->loadTask->token.cancel();
}

std::optional<std::string> MeetingIntelligenceEngine::systemModelUnavailableMessage() const
{
    return m_state->core->systemUnavailableMessage();
}

int MeetingIntelligenceEngine::contextWindowTokens(MeetingIntelligenceProvider provider) const
{
    return m_state->core->contextWindowTokens(provider);
}

bool MeetingIntelligenceEngine::isLocalModelLoaded() const
{
    return m_state->container != nullptr;
}

bool MeetingIntelligenceEngine::isLocalModelLoading() const
{
    return m_state->loadTask != nullptr;
}

// A loaded model answers at once; otherwise the check is made anew on each call.
bool MeetingIntelligenceEngine::isLocalModelDownloaded() const
{
    return m_state->container != nullptr || m_state->localModelDownloaded();
}

void MeetingIntelligenceEngine::setDownloadProgressHandler(std::function<void(double fraction)> handler)
{
    m_state->downloadProgress = std::move(handler);
}

// For the system model this only checks availability and throws its message. For the local model
// it returns once the model is loaded, and rethrows the shared load's error to every caller that
// waited for it.
QCoro::Task<> MeetingIntelligenceEngine::prepare(MeetingIntelligenceProvider provider, CancellationToken cancellation)
{
    cancellation.throwIfCancelled();
    if (provider == MeetingIntelligenceProvider::systemModel) {
        if (auto message = m_state->core->systemUnavailableMessage())
            throw MeetingIntelligenceError::unavailable(*message);
        cancellation.throwIfCancelled();
        co_return;
    }
    if (m_state->container)
        co_return;
    std::shared_ptr<SharedLoad> load = m_state->loadTask;
    if (!load) {
        load = std::make_shared<SharedLoad>();
        m_state->loadTask = load;
        runLoad(m_state, load);
    }
    // With two callers waiting, the first to cancel takes the count from 2 to 1 and the load goes
    // on; the second takes it to 0 and cancels the load. From here on only locals are used, so the
    // engine may be destroyed during the wait.
    ++load->waiters;
    while (!load->done && !cancellation.isCancelled()) {
        auto pause = QCoro::sleepFor(loadPoll);
        co_await pause;
    }
    --load->waiters;
    if (!load->done) {
        // Only the last caller still waiting gives the load up; the others keep it.
        if (load->waiters == 0)
            load->token.cancel();
        throw CancelledError();
    }
    // A load that finished is judged by its own result first. A caller cancelled at the same
    // moment still gets CancelledError below, but the loaded model stays available to others.
    if (load->error)
        std::rethrow_exception(load->error);
    cancellation.throwIfCancelled();
}

QCoro::Task<std::string> MeetingIntelligenceEngine::meetingNotes(std::string transcript, std::string backgroundContext,
                                                                 MeetingIntelligenceProvider provider,
                                                                 CancellationToken cancellation,
                                                                 NotesProgressHandler progress)
{
    // The engine may be gone when the awaits resume, so everything after them goes through this
    // copy and not through m_state.
    const std::shared_ptr<State> state = m_state;
    cancellation.throwIfCancelled();
    // Checked before prepare, so blank input does not set off a model download.
    if (text::isBlank(transcript))
        throw MeetingIntelligenceError::of(MeetingIntelligenceErrorKind::emptyInput);
    auto preparing = prepare(provider, cancellation);
    co_await preparing;
    // The job owns copies of its inputs and holds the core rather than the State, so a job does
    // not own the executor it runs on.
    auto job = [core = state->core, transcript, backgroundContext, provider, cancellation, progress] {
        return core->meetingNotes(transcript, backgroundContext, provider, cancellation, progress);
    };
    co_return co_await async::onExecutor(state->executor, job);
}

// Follows the same steps as meetingNotes and shares its executor, so summaries and notes run one
// after another, never side by side.
QCoro::Task<std::string> MeetingIntelligenceEngine::summarizeFile(context::ContextExcerpt excerpt,
                                                                  MeetingIntelligenceProvider provider,
                                                                  CancellationToken cancellation)
{
    const std::shared_ptr<State> state = m_state;
    cancellation.throwIfCancelled();
    if (text::isBlank(excerpt.text))
        throw MeetingIntelligenceError::of(MeetingIntelligenceErrorKind::emptyInput);
    auto preparing = prepare(provider, cancellation);
    co_await preparing;
    auto job = [core = state->core, excerpt, provider, cancellation] {
        return core->summarizeFile(excerpt, provider, cancellation);
    };
    co_return co_await async::onExecutor(state->executor, job);
}

} // namespace parlune::intelligence
