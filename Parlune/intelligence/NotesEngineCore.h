#pragma once

// The notes engine's synchronous work, run on the engine's own executor: budgets and token counts of
// both providers, the single model call with its checks, the splitting of long material into pieces
// that fit, repeated summarising, fitting the background context, meeting notes and file summaries.
// Nothing is ever shortened to fit: material that cannot be split or stops shrinking fails with
// inputTooLong.

#include "Parlune/context/FileReading.h"
#include "Parlune/intelligence/LocalNotesModel.h"
#include "Parlune/intelligence/MeetingNotes.h"
#include "Parlune/intelligence/NotesPrompt.h"
#include "core/Cancellation.h"
#include "platform/system_language_model/SystemLanguageModel.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::intelligence {

inline constexpr int localContextWindow = 8192;
inline constexpr std::size_t largestPieceCharacters = 24000;
inline constexpr int continuationHeaderTokens = 128;
inline constexpr int backgroundCompressionRounds = 5;
inline constexpr int summarizingRounds = 10;

// Pieces after the first that do not begin at a turn header get a line naming the last header before.
std::vector<std::string> addContinuationHeaders(std::vector<std::string> pieces);

// Where a notes job is: writing part `part` of `parts` of the transcript, or (digest) combining the
// parts' notes into one digest.
struct NotesProgress {
    int part = 0;
    int parts = 0;
    bool digest = false;
    bool operator==(const NotesProgress&) const = default;
};
using NotesProgressHandler = std::function<void(const NotesProgress&)>;

class NotesEngineCore {
public:
    explicit NotesEngineCore(std::shared_ptr<system_language_model::SystemLanguageModel> system);

    // Set once the local model is loaded.
    void setLocalModel(std::shared_ptr<LocalNotesModel> model) { m_local = std::move(model); }
    bool hasLocalModel() const { return m_local != nullptr; }
    system_language_model::SystemLanguageModel& systemModel() const { return *m_system; }

    std::optional<std::string> systemUnavailableMessage() const;
    int contextWindowTokens(MeetingIntelligenceProvider provider) const;
    // The provider is usable now: the system model is available, or the local model is loaded.
    void requireReady(MeetingIntelligenceProvider provider, const CancellationToken& cancellation) const;

    int tokenCount(std::string_view text, MeetingIntelligenceProvider provider) const;
    int promptTokenCount(const MeetingIntelligenceRequest& request, MeetingIntelligenceProvider provider) const;
    std::string generate(const MeetingIntelligenceRequest& request, MeetingIntelligenceProvider provider,
                         const CancellationToken& cancellation);

    std::vector<std::string> splitToBudget(std::string_view text, MeetingIntelligenceTask task,
                                           const std::string& backgroundContext, MeetingIntelligenceProvider provider,
                                           int budget, const CancellationToken& cancellation) const;
    std::string summarizeInParts(const std::vector<std::string>& inputs, MeetingIntelligenceTask task,
                                 const std::string& backgroundContext, MeetingIntelligenceProvider provider,
                                 const CancellationToken& cancellation);
    std::string fitBackgroundContext(const std::string& backgroundContext, MeetingIntelligenceProvider provider,
                                     const CancellationToken& cancellation);

    // Both after the provider has been prepared.
    // `progress`, when set, hears of each part before its model call and of the digest before it.
    std::string meetingNotes(const std::string& transcript, const std::string& backgroundContext,
                             MeetingIntelligenceProvider provider, const CancellationToken& cancellation,
                             const NotesProgressHandler& progress = {});
    std::string summarizeFile(const context::ContextExcerpt& excerpt, MeetingIntelligenceProvider provider,
                              const CancellationToken& cancellation);

private:
    const LocalNotesModel& local() const;
    bool demandsMarker() const;
    std::string generateLocally(const MeetingIntelligenceRequest& request, const CancellationToken& cancellation);
    std::string generateWithSystem(const MeetingIntelligenceRequest& request, const CancellationToken& cancellation);

    std::shared_ptr<system_language_model::SystemLanguageModel> m_system;
    std::shared_ptr<LocalNotesModel> m_local;
};

} // namespace parlune::intelligence
