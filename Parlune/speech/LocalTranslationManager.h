#pragma once

// Translates caption text with the local translation model. Every load and every translation passes
// through one first-in-first-out operation gate, so two model runs never interleave; a translation
// whose languages normalise to the same code returns its text without the gate or the model.
//
// The blocking members (the models-layer interface) run on whichever worker thread calls them; Qt
// code uses the QCoro forms, which run the same work on the manager's own executor and take the gate
// with async::acquire on the way.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/LocalTranslation.h"
#include "core/OperationGate.h"
#include "core/SerialExecutor.h"
#include "Parlune/models/LocalTranslationManagerInterface.h"

namespace parlune::speech {

class LocalTranslationManager : public models::LocalTranslationManagerInterface {
public:
    // What a download made on behalf of a translation reports; the app shows it as model
    // preparation does. Called on the thread doing the download.
    using ProgressHandler = models::ModelDownload::ProgressHandler;

    explicit LocalTranslationManager(TranslationLoader loader = loadTranslationModel, ProgressHandler progress = {});
    ~LocalTranslationManager() override;

    // The operation gate. acquireOperation blocks until the caller holds it.
    void acquireOperation() override;
    void releaseOperation() override;

    // The caller holds the gate. Loading the size already loaded does nothing; loading another drops
    // the loaded one first, and a failed or cancelled load leaves nothing loaded.
    void load(models::LocalTranslationModel model, const std::optional<std::filesystem::path>& folder,
              const CancellationToken& cancellation) override;

    // Takes the gate itself and loads the last chosen size when nothing is loaded (downloading it
    // with progress reports when it is not on disk).
    std::optional<std::string> translate(const std::string& text, const std::string& source,
                                         const std::string& target) override;
    std::string translate(const std::string& text, const std::string& source, const std::string& target,
                          const CancellationToken& cancellation);

    // The same for Qt code: resumes on the calling thread.
    QCoro::Task<std::string> translateAsync(std::string text, std::string source, std::string target,
                                            CancellationToken cancellation = {});
    QCoro::Task<> loadAsync(models::LocalTranslationModel model, std::optional<std::filesystem::path> folder,
                            CancellationToken cancellation = {});

    void setProgressHandler(ProgressHandler progress);

    models::LocalTranslationModel selectedModel() const;
    std::optional<models::LocalTranslationModel> loadedModel() const;

private:
    void loadHoldingGate(models::LocalTranslationModel model, const std::optional<std::filesystem::path>& folder,
                         const CancellationToken& cancellation);
    std::string translateHoldingGate(const LocalTranslationRequest& request, const CancellationToken& cancellation);
    void reportProgress(const models::ModelDownload::ProgressUpdate& update);

    TranslationLoader m_loader;
    mutable std::mutex m_lock; // guards the fields below for readers outside the gate
    ProgressHandler m_progress;
    models::LocalTranslationModel m_selectedModel = models::LocalTranslationModel::compact4B;
    std::optional<models::LocalTranslationModel> m_loadedModel;
    TranslateOperation m_translateOperation;

    OperationGate m_gate;
    std::mutex m_holderLock;
    OperationGate::Ticket m_holder; // the ticket of acquireOperation's caller
    SerialExecutor m_executor;      // last: drains while the state still exists
};

} // namespace parlune::speech
