#pragma once

// The notes record and the frozen copy of a conversation that notes are made from: the provider that
// wrote them, the snapshot of the final captions as numbered turns with its fingerprint, the notes
// with the context folders they cite, and the notes block written into saved transcripts.

#include "Parlune/transcripts/TranscriptDocument.h"
#include "Parlune/context/ContextLibrary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::captions {
class TranscriptionItem;
}

namespace parlune::intelligence {

using transcripts::MeetingTranscriptSnapshot;

enum class MeetingIntelligenceProvider { systemModel, localModel };

std::string_view rawValue(MeetingIntelligenceProvider provider);
std::optional<MeetingIntelligenceProvider> providerFromRawValue(std::string_view raw);
std::string_view displayName(MeetingIntelligenceProvider provider);

struct MeetingNotes {
    struct Reference {
        std::string name;
        std::string folderPath;
        context::Date updatedAt = 0;
        bool operator==(const Reference&) const = default;
    };

    std::string markdown;
    MeetingIntelligenceProvider provider = MeetingIntelligenceProvider::localModel;
    context::Date createdAt = 0;
    std::string transcriptFingerprint;
    std::string contextFingerprint;
    std::int64_t segmentCount = 0;
    std::vector<Reference> references;

    bool operator==(const MeetingNotes&) const = default;
};

// The caption fields a snapshot reads.
struct SnapshotCaption {
    std::string id; // canonical upper-case UUID text
    transcripts::TimePoint timestamp;
    std::string originalText;
    bool isFinal = false;
    std::optional<std::string> speakerLabel;
};

// The turn of the kept caption at zero-based `position`, its time written in `timeZone` (empty: the
// user's).
std::string turnLine(std::size_t position, const SnapshotCaption& caption, std::string_view timeZone = {});

// The final, non-blank captions as numbered turns. The turn times follow `timeZone` (empty: the
// user's), but the fingerprint does not: it hashes the captions' identities and their turns with
// times in UTC, so notes made before a change of the time zone still match the same captions after it.
MeetingTranscriptSnapshot makeSnapshot(const std::vector<SnapshotCaption>& captions, std::string_view timeZone = {});
MeetingTranscriptSnapshot makeSnapshot(const std::vector<const captions::TranscriptionItem*>& items,
                                       std::string_view timeZone = {});

// Seconds as the shortest decimal text that reads back the same, always with a fraction ("5.0").
std::string shortestSeconds(double seconds);

// The notes block of saved transcripts, copies and exports. Reference dates use `formatting`.
std::string exportMarkdown(const MeetingNotes& notes, const transcripts::DateFormatting& formatting = {});

// The notes as the transcript writer takes them.
transcripts::TranscriptNotes transcriptNotes(const MeetingNotes& notes,
                                             const transcripts::DateFormatting& formatting = {});

} // namespace parlune::intelligence
