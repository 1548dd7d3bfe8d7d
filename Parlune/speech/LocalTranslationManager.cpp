/*
 * Keeps one translation operation for the model size last chosen and runs loads and translations
 * through it one at a time. Each public path obtains a turn at the gate, then loadHoldingGate
 * makes sure the chosen size is loaded and translateHoldingGate calls the operation the loader
 * returned. m_lock guards the small fields that other threads read and is held for copies and
 * assignments, not while a model loads or translates. The coroutine forms differ in how they wait
 * for the gate and in running the work on m_executor.
 */
#include "Parlune/speech/LocalTranslationManager.h"

#include "Parlune/async/Await.h"

namespace parlune::speech {

using models::LocalTranslationModel;

LocalTranslationManager::LocalTranslationManager(TranslationLoader loader, ProgressHandler progress)
    : m_loader(std::move(loader)), m_progress(std::move(progress))
{
}

LocalTranslationManager::~LocalTranslationManager() = default;

// The gate is waited for before m_holderLock is taken. The other order would deadlock: a waiter
// would own the lock that releaseOperation needs in order to let the current holder go.
void LocalTranslationManager::acquireOperation()
{
    OperationGate::Ticket ticket = m_gate.acquire();
    std::lock_guard hold(m_holderLock);
    m_holder = std::move(ticket);
}

void LocalTranslationManager::releaseOperation()
{
    OperationGate::Ticket ticket;
    {
        std::lock_guard hold(m_holderLock);
        ticket = std::move(m_holder);
    }
    // Released after m_holderLock is free, so the next holder can store its own ticket at once.
    ticket.release(); // hands the gate to the first waiter, if any
}

void LocalTranslationManager::setProgressHandler(ProgressHandler progress)
{
    std::lock_guard hold(m_lock);
    m_progress = std::move(progress);
}

LocalTranslationModel LocalTranslationManager::selectedModel() const
{
    std::lock_guard hold(m_lock);
    return m_selectedModel;
}

std::optional<LocalTranslationModel> LocalTranslationManager::loadedModel() const
{
    std::lock_guard hold(m_lock);
    return m_loadedModel;
}

// Works on a copy of the handler, called with m_lock free, because a handler that asks for
// selectedModel() or sets another handler would otherwise lock the same mutex twice.
void LocalTranslationManager::reportProgress(const models::ModelDownload::ProgressUpdate& update)
{
    ProgressHandler progress;
    {
        std::lock_guard hold(m_lock);
        progress = m_progress;
    }
    if (progress)
        progress(update);
}

void LocalTranslationManager::load(LocalTranslationModel model, const std::optional<std::filesystem::path>& folder,
                                   const CancellationToken& cancellation)
{
    loadHoldingGate(model, folder, cancellation);
}

void LocalTranslationManager::loadHoldingGate(LocalTranslationModel model,
                                              const std::optional<std::filesystem::path>& folder,
                                              const CancellationToken& cancellation)
{
    // Checked before any field changes, so a caller cancelled by now leaves the loaded model in
    // place.
    cancellation.throwIfCancelled();
    {
        std::lock_guard hold(m_lock);
        if (m_loadedModel == model && m_translateOperation)
            return;
        // The choice is recorded before the loader runs and survives its failure, so the next
        // translation tries this size again.
        m_selectedModel = model;
        m_translateOperation = nullptr;
        m_loadedModel.reset();
    }
    // m_lock must be free here: the loader's progress reports take it in reportProgress.
    TranslateOperation operation =
        m_loader(model, folder, cancellation,
                 [this](const models::ModelDownload::ProgressUpdate& update) { reportProgress(update); });
    cancellation.throwIfCancelled();
    if (!operation)
        throw std::logic_error("the translation loader returned no operation");
    // Operation and size are published together, after the last step that can throw, so the early
    // return above never matches a half-finished load.
    std::lock_guard hold(m_lock);
    m_translateOperation = std::move(operation);
    m_loadedModel = model;
}

std::string LocalTranslationManager::translateHoldingGate(const LocalTranslationRequest& request,
                                                          const CancellationToken& cancellation)
{
    loadHoldingGate(selectedModel(), std::nullopt, cancellation);
    TranslateOperation operation;
    {
        std::lock_guard hold(m_lock);
        operation = m_translateOperation;
    }
    if (!operation)
        throw LocalTranslationError::of(LocalTranslationErrorKind::modelUnavailable);
    return operation(request, cancellation);
}

std::optional<std::string> LocalTranslationManager::translate(const std::string& text, const std::string& source,
                                                              const std::string& target)
{
    // The optional always holds a value here; failures arrive as exceptions.
    return translate(text, source, target, CancellationToken{});
}

std::string LocalTranslationManager::translate(const std::string& text, const std::string& source,
                                               const std::string& target, const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    const LocalTranslationRequest request = LocalTranslationRequest::make(text, source, target);
    // For example, "en-US" to "en" gives the code "en" on both sides and hands the text back
    // unchanged.
    if (request.sourceLanguage == request.targetLanguage)
        return text;
    // Waiting for the gate is not cancellable: a cancelled caller fails at its next check, inside.
    OperationGate::Ticket ticket = m_gate.acquire();
    return translateHoldingGate(request, cancellation);
}

QCoro::Task<std::string> LocalTranslationManager::translateAsync(std::string text, std::string source,
                                                                 std::string target, CancellationToken cancellation)
{
    cancellation.throwIfCancelled();
    LocalTranslationRequest request = LocalTranslationRequest::make(text, source, target);
    if (request.sourceLanguage == request.targetLanguage)
        co_return text;
    // The ticket lives in the coroutine frame, so the gate stays held across the executor job and
    // is given back on return or on an exception.
    OperationGate::Ticket ticket = co_await async::acquire(m_gate);
    auto job = [this, request, cancellation] { return translateHoldingGate(request, cancellation); };
    co_return co_await async::onExecutor(m_executor, job);
}

QCoro::Task<> LocalTranslationManager::loadAsync(LocalTranslationModel model,
                                                 std::optional<std::filesystem::path> folder,
                                                 CancellationToken cancellation)
{
    OperationGate::Ticket ticket = co_await async::acquire(m_gate);
    auto job = [this, model, folder, cancellation] { loadHoldingGate(model, folder, cancellation); };
    co_await async::onExecutor(m_executor, job);
}

} // namespace parlune::speech
