#pragma once

// The local notes model as the engine uses it: token counts with its tokenizer, the chat template
// applied without thinking, and generation. One call at a time uses the loaded model. The real one
// is the pinned Qwen 3.5 4B repository, downloaded through the model hub on first use.

#include "core/Cancellation.h"
#include "platform/language_model_runtime/Generation.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "platform/model_hub/HubClient.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::intelligence {

class LocalNotesModel {
public:
    virtual ~LocalNotesModel() = default;
    // Tokens of `text` in the tokenizer's default encoding.
    virtual std::size_t tokenCount(std::string_view text) const = 0;
    // The chat template over `messages`, with no tools and "enable_thinking" false, encoded.
    virtual std::vector<language_model::TokenId> chatTokens(const nlohmann::json& messages) const = 0;
    virtual language_model::GenerationCompletion generate(std::span<const language_model::TokenId> prompt,
                                                          const language_model::GenerateParameters& parameters,
                                                          const CancellationToken& cancellation,
                                                          const language_model::GenerationHandler& handler) = 0;
};

// The fixed description of the local notes model.
struct LocalNotesModelDescription {
    static constexpr std::string_view repository = "mlx-community/Qwen3.5-4B-MLX-4bit";
    static constexpr std::string_view revision = "32f3e8ecf65426fc3306969496342d504bfa13f3";
    static constexpr std::string_view extraEndOfSequence = "<|im_end|>";
};

// A loaded model folder. The state after a prompt's instructions (the system message, as the chat
// template renders it before any user message) is kept for the next prompt with the same
// instructions: the parts of a long transcript feed them once.
class RuntimeNotesModel final : public LocalNotesModel {
public:
    explicit RuntimeNotesModel(language_model::ModelContext context) : m_context(std::move(context)) {}
    static std::shared_ptr<RuntimeNotesModel> load(const std::filesystem::path& folder);

    std::size_t tokenCount(std::string_view text) const override;
    std::vector<language_model::TokenId> chatTokens(const nlohmann::json& messages) const override;
    language_model::GenerationCompletion generate(std::span<const language_model::TokenId> prompt,
                                                  const language_model::GenerateParameters& parameters,
                                                  const CancellationToken& cancellation,
                                                  const language_model::GenerationHandler& handler) override;

private:
    // The tokens every prompt with this system message begins with, found once per message.
    void learnInstructions(const nlohmann::json& messages) const;

    language_model::ModelContext m_context;
    std::mutex m_lock; // one generation at a time
    language_model::PrefixCache m_prefix;
    mutable std::mutex m_instructionsLock;
    mutable std::map<std::string, std::vector<language_model::TokenId>> m_instructions;
};

// The runtime's downloader over the hub client: the snapshot of a repository at a revision ("main"
// when none), limited to the runtime's file patterns, with at most 8 files at once.
struct HubBridge {
    const hub::HubClient& upstream;
    // Returns the local folder of the snapshot: `destination`, filled.
    std::filesystem::path download(std::string_view repositoryID, std::optional<std::string> revision,
                                   const std::filesystem::path& destination,
                                   std::function<void(const hub::HubProgress&)> progress,
                                   const CancellationToken& cancellation) const;
};

// The folder the notes model is kept in, below the hub cache: <cache>/parlune/<repo with "_">/<revision>.
std::filesystem::path localNotesModelFolder(const hub::HubCache& cache);

// Whether a complete copy of the pinned revision is in the cache (loading it downloads nothing).
bool isLocalNotesModelDownloaded(const hub::HubCache& cache);

// Downloads the pinned revision when no complete copy is on disk, reporting the fraction of its
// bytes done (0 to 1, from the hub's reporting thread), then loads it.
std::shared_ptr<LocalNotesModel> loadLocalNotesModel(const hub::HubClient& client,
                                                     const CancellationToken& cancellation,
                                                     const std::function<void(double fraction)>& progress = {});

} // namespace parlune::intelligence
