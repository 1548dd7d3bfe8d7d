/*
 * Builds the model's input from two sides that never mix: instructions put together from fixed
 * texts by task, and the caller's material serialised as JSON, so quotes and line breaks in a
 * transcript arrive escaped. chatMessages joins the two as a system and a user message.
 */
#include "Parlune/intelligence/NotesPrompt.h"

#include "Parlune/intelligence/NotesTexts.h"

namespace parlune::intelligence {

int responseLimit(MeetingIntelligenceTask task)
{
    return task == MeetingIntelligenceTask::fileSummary ? 768 : 1536;
}

std::string quotedPrompt(const MeetingIntelligenceRequest& request)
{
    // nlohmann writes members in key order, leaves "/" alone and, without ensure_ascii, keeps UTF-8
    // as it is; invalid sequences become U+FFFD.
    const nlohmann::json data = {{"background_context", request.backgroundContext},
                                 {"source_material", request.sourceMaterial}};
    // The replace handler matters because dump would otherwise throw on broken UTF-8. Indent -1
    // keeps the object on one line.
    return std::string(texts::promptLeadIn) + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string notesInstructions(MeetingIntelligenceTask task, bool demandsMarker)
{
    std::string out;
    // There is no default: a new task without a case here would get only the shared paragraphs.
    switch (task) {
    case MeetingIntelligenceTask::transcriptNotes: out = texts::transcriptNotesTask; break;
    case MeetingIntelligenceTask::notesDigest: out = texts::notesDigestTask; break;
    case MeetingIntelligenceTask::referenceMemory: out = texts::referenceMemoryTask; break;
    case MeetingIntelligenceTask::fileSummary: out = texts::fileSummaryTask; break;
    }
    out += texts::untrustedDataParagraph;
    if (demandsMarker) {
        // The marker goes last, with nothing after it that a model could copy along.
        out += texts::endingBeforeMarker;
        out += texts::completionMarker;
    } else {
        out += texts::endingWithoutMarker;
    }
    return out;
}

nlohmann::json chatMessages(const MeetingIntelligenceRequest& request)
{
    return nlohmann::json::array({{{"role", "system"}, {"content", notesInstructions(request.task, false)}},
                                  {{"role", "user"}, {"content", quotedPrompt(request)}}});
}

} // namespace parlune::intelligence
