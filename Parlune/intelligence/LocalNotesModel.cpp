/*
 * Puts the on-device notes model on disk and in memory, then runs prompts on it.
 * loadLocalNotesModel looks at the cache folder, downloads through HubBridge into a staging folder
 * if needed, renames that into place and passes the folder to RuntimeNotesModel::load. For a
 * prompt, chatTokens renders the messages and records the tokens their system message leads to;
 * generate looks for such a recorded run at the start of the prompt and passes its length on with
 * the prefix cache.
 */
#include "Parlune/intelligence/LocalNotesModel.h"

#include "Parlune/models/ModelDownload.h"
#include "core/AtomicFile.h"
#include "platform/model_hub/HubError.h"

#include <random>

namespace parlune::intelligence {

namespace fs = std::filesystem;
namespace lm = language_model;

std::shared_ptr<RuntimeNotesModel> RuntimeNotesModel::load(const fs::path& folder)
{
    lm::ModelConfiguration configuration;
    configuration.directory = folder;
    configuration.extraEOSTokens = {std::string(LocalNotesModelDescription::extraEndOfSequence)};
    return std::make_shared<RuntimeNotesModel>(lm::loadModelContext(configuration));
}

std::size_t RuntimeNotesModel::tokenCount(std::string_view text) const
{
    return m_context.countTokens(text);
}

namespace {

std::vector<lm::TokenId> applyTemplate(const lm::Tokenizer& tokenizer, const nlohmann::json& messages)
{
    lm::ChatTemplateOptions options;
    options.extraContext = {{"enable_thinking", false}};
    return tokenizer.applyChatTemplate(messages, options);
}

} // namespace

// Messages that do not start with a system message holding string content are skipped. No prefix
// is recorded for them, and chatTokens still renders them as usual.
void RuntimeNotesModel::learnInstructions(const nlohmann::json& messages) const
{
    if (!messages.is_array() || messages.empty() || messages.front().value("role", "") != "system" ||
        !messages.front().contains("content") || !messages.front()["content"].is_string())
        return;
    const std::string system = messages.front()["content"].get<std::string>();
    {
        // The lock is released while the probes are tokenized. Two threads may both miss here and
        // compute the same prefix; the later emplace then changes nothing.
        std::lock_guard hold(m_instructionsLock);
        if (m_instructions.contains(system))
            return;
    }
    // What the prompts of two user messages after it have in common.
    auto probe = [&](const char* user) {
        return applyTemplate(m_context.tokenizer,
                             nlohmann::json::array({messages.front(), {{"role", "user"}, {"content", user}}}));
    };
    // The probes differ only in the user text. If they encode to [a b c 1 z] and [a b c 2 z],
    // shared is [a b c]. Comparing whole rendered prompts also captures what the template adds
    // around the system text.
    const std::vector<lm::TokenId> one = probe("1"), two = probe("2");
    std::vector<lm::TokenId> shared(one.begin(), one.begin() + std::ptrdiff_t(lm::commonPrefix(one, two)));
    std::lock_guard hold(m_instructionsLock);
    m_instructions.emplace(system, std::move(shared));
}

std::vector<lm::TokenId> RuntimeNotesModel::chatTokens(const nlohmann::json& messages) const
{
    learnInstructions(messages);
    return applyTemplate(m_context.tokenizer, messages);
}

lm::GenerationCompletion RuntimeNotesModel::generate(std::span<const lm::TokenId> prompt,
                                                     const lm::GenerateParameters& parameters,
                                                     const CancellationToken& cancellation,
                                                     const lm::GenerationHandler& handler)
{
    // A recorded prefix counts only if all its tokens open the prompt, and the longest one wins:
    // if prefixes of 30 and 45 tokens both match, shared is 45. Zero means none matched.
    std::size_t shared = 0;
    {
        std::lock_guard hold(m_instructionsLock);
        for (const auto& [system, tokens] : m_instructions)
            if (tokens.size() > shared && lm::commonPrefix(prompt, tokens) == tokens.size())
                shared = tokens.size();
    }
    // Taken after m_instructionsLock is released, so chatTokens on another thread need not wait
    // for a whole generation. It also guards m_prefix, which is handed to the call below.
    std::lock_guard hold(m_lock);
    return lm::generate(m_context, prompt, parameters, cancellation, handler, m_prefix, shared);
}

fs::path HubBridge::download(std::string_view repositoryID, std::optional<std::string> revision,
                             const fs::path& destination, std::function<void(const hub::HubProgress&)> progress,
                             const CancellationToken& cancellation) const
{
    const auto repo = hub::HubRepoId::parse(repositoryID);
    if (!repo)
        throw models::ModelDownload::DownloadError::invalidRepository();
    hub::SnapshotOptions options;
    options.patterns = models::ModelDownload::filePatterns();
    options.maxConcurrentFiles = 8;
    options.progress = std::move(progress);
    options.cancellation = cancellation;
    upstream.snapshotDownload(*repo, revision.value_or("main"), destination, options);
    return destination;
}

// The slash becomes an underscore so that the repository is one path component, as in
// mlx-community_Qwen3.5-4B-MLX-4bit. With the revision as the last component, a changed pin gets
// its own folder and an older copy is not mistaken for it.
fs::path localNotesModelFolder(const hub::HubCache& cache)
{
    std::string name(LocalNotesModelDescription::repository);
    for (char& c : name)
        if (c == '/')
            c = '_';
    return cache.directory() / "parlune" / name / std::string(LocalNotesModelDescription::revision);
}

namespace {

// One .safetensors file is enough here; neither sizes nor the number of weight files are checked.
// The answer therefore relies on loadLocalNotesModel renaming a folder into place only after its
// download has finished.
bool isCompleteFolder(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_regular_file(folder / "config.json", ec) || !fs::is_regular_file(folder / "tokenizer.json", ec))
        return false;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".safetensors")
            return true;
    return false;
}

} // namespace

bool isLocalNotesModelDownloaded(const hub::HubCache& cache)
{
    return isCompleteFolder(localNotesModelFolder(cache));
}

std::shared_ptr<LocalNotesModel> loadLocalNotesModel(const hub::HubClient& client,
                                                     const CancellationToken& cancellation,
                                                     const std::function<void(double fraction)>& progress)
{
    cancellation.throwIfCancelled();
    const fs::path folder = localNotesModelFolder(client.cache());
    if (!isCompleteFolder(folder)) {
        // A fresh staging folder beside the target, moved in only once the snapshot is complete, so
        // an interrupted download never leaves a folder that looks complete.
        std::random_device random;
        // The random suffix keeps two downloads from writing into the same staging folder, and a
        // sibling of the target can normally be renamed without copying across file systems.
        const fs::path staging = folder.parent_path() / (".staging-" + std::to_string(random()));
        createPrivateDirectories(staging);
        try {
            const HubBridge bridge{client};
            std::function<void(const hub::HubProgress&)> relay;
            if (progress)
                relay = [&progress](const hub::HubProgress& done) {
                    // Without a known total there is no fraction to report, so such reports are
                    // dropped.
                    if (done.totalUnitCount > 0)
                        progress(done.fractionCompleted());
                };
            bridge.download(LocalNotesModelDescription::repository, std::string(LocalNotesModelDescription::revision),
                            staging, relay, cancellation);
            std::error_code ec;
            // A rename cannot replace a directory that still has files in it, so an incomplete
            // target goes first. A failed removal is ignored here and surfaces when the rename
            // throws.
            fs::remove_all(folder, ec);
            fs::rename(staging, folder);
        } catch (...) {
            std::error_code ec;
            // The error_code form keeps a failed cleanup from replacing the exception being
            // rethrown.
            fs::remove_all(staging, ec);
            throw;
        }
    }
    cancellation.throwIfCancelled();
    return RuntimeNotesModel::load(folder);
}

} // namespace parlune::intelligence
