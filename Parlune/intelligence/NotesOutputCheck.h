#pragma once

// The checks every model answer passes before the engine returns it: completion, the completion
// marker, empty answers, reasoning tags, echoes of the prompt or the instructions, and for notes the
// rewriting of every citation into the one transcript turn it names.

#include "Parlune/intelligence/NotesPrompt.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::intelligence {

namespace evidence {

struct Reference {
    std::optional<std::string> turn;
    std::optional<std::vector<long long>> time;
    std::string label;

    bool sameSource(const Reference& other) const { return turn == other.turn && time == other.time; }
};

// Every source reference of `text`, in order, with its white space removed.
std::vector<std::string> extractEvidenceReferences(std::string_view text);
std::optional<Reference> parseEvidenceReference(std::string_view bracketed);
std::optional<std::vector<Reference>> parseEvidenceReferenceList(std::string_view candidate);
// Throws MeetingIntelligenceError invalidEvidence.
std::string normalizeEvidence(std::string_view notes, std::string_view sourceMaterial);

} // namespace evidence

// The text before a final completion marker; throws incompleteOutput or invalidOutput.
std::string requireCompletionMarker(std::string_view text);
std::string stripCompletionMarker(std::string_view text);
// Throws MeetingIntelligenceError incompleteOutput, invalidOutput or invalidEvidence.
std::string validateNotesOutput(std::string_view answer, bool completionConfirmed,
                                const MeetingIntelligenceRequest& request);

} // namespace parlune::intelligence
