#pragma once

// One model call's input and how it is put to a model: the task's instructions, the material as a
// quoted JSON object behind a fixed lead-in, and the two chat messages of the local model.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace parlune::intelligence {

enum class MeetingIntelligenceTask { transcriptNotes, notesDigest, referenceMemory, fileSummary };

// New tokens a task's answer may take.
int responseLimit(MeetingIntelligenceTask task);
// Tokens every call keeps free beyond the prompt and the response limit.
inline constexpr int reservedTokens = 256;

struct MeetingIntelligenceRequest {
    MeetingIntelligenceTask task = MeetingIntelligenceTask::transcriptNotes;
    std::string sourceMaterial;
    std::string backgroundContext;
};

std::string quotedPrompt(const MeetingIntelligenceRequest& request);
std::string notesInstructions(MeetingIntelligenceTask task, bool demandsMarker);
// [{"role": "system", instructions without marker}, {"role": "user", the quoted prompt}]
nlohmann::json chatMessages(const MeetingIntelligenceRequest& request);

} // namespace parlune::intelligence
