#pragma once

// The saved transcript as it is written: a Markdown document of a header, one segment per caption,
// the footer and an optional meeting-notes block; its file name, and the write that never replaces
// content the system did not write itself. SavedTranscriptDocument.h reads it back.

#include "Parlune/transcripts/DateFormatting.h"
#include "core/Error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::transcripts {

// The caption fields a transcript stores.
struct TranscriptSegment {
    TimePoint timestamp;
    std::string originalText;
    std::string translatedText;
    std::string languageDetected;
    std::optional<std::string> speakerLabel;
};

// The speech turns of a conversation, their fingerprint and their count; notes are made from and
// checked against it.
struct MeetingTranscriptSnapshot {
    std::string text;
    std::string fingerprint;
    std::int64_t segmentCount = 0;

    bool operator==(const MeetingTranscriptSnapshot&) const = default;
};

// The meeting notes as a transcript holds them: the snapshot they were made from and their block,
// which begins with "## Meeting Notes\n\n".
struct TranscriptNotes {
    std::string transcriptFingerprint;
    std::int64_t segmentCount = 0;
    std::string exportMarkdown;
};

enum class TranscriptDocumentErrorKind { mismatchedNotes };

class TranscriptDocumentError : public TypedError<TranscriptDocumentErrorKind> {
public:
    static TranscriptDocumentError mismatchedNotes();

private:
    using TypedError::TypedError;
};

inline constexpr std::string_view notesEndMarker = "---\n\n## Transcript\n\n";
inline constexpr std::string_view notesHeading = "## Meeting Notes\n\n";

// The notes block as a transcript file holds it, in line feeds, so that the reader always finds where
// it ends: CR LF and lone CRs become line feeds, a line "## Transcript" (after any backslashes) gets one
// more leading backslash, the block begins with the notes heading and ends with a blank line.
std::string notesBlock(std::string_view exportMarkdown);
// The reader's side: takes the extra backslash off such lines again.
std::string unescapeNotesMarkdown(std::string_view block);

// The document a stop writes for its conversation, and writes again with the notes made from it.
struct TranscriptDocument {
    MeetingTranscriptSnapshot transcript;
    std::string header; // ends with the horizontal rule and its blank line
    std::string body;   // the segments and the footer

    struct Rendered {
        std::string header;
        std::string body;
    };
    // Renders every segment (blank ones too); the duration runs to `end`, or to now.
    static Rendered make(const std::vector<TranscriptSegment>& segments, TimePoint start, std::optional<TimePoint> end,
                         const DateFormatting& formatting = {});

    // The whole file; with notes, only when they were made from this transcript.
    std::string document(const std::optional<TranscriptNotes>& notes = std::nullopt) const;
};

// The conversation start encoded in a transcript file name (with or without its uniqueness suffix),
// in the given time zone (empty: the user's).
std::optional<TimePoint> transcriptFileDate(std::string_view fileName, std::string_view timeZone = {});

// The dates of transcript file names, as transcriptFileDate reads them, through one ICU
// calendar made at the first name that looks like a transcript's: a listing reads thousands of names,
// and making the calendar costs far more than reading one. One thread at a time.
class TranscriptFileNameDates {
public:
    explicit TranscriptFileNameDates(std::string_view timeZone = {});
    ~TranscriptFileNameDates();
    TranscriptFileNameDates(const TranscriptFileNameDates&) = delete;
    TranscriptFileNameDates& operator=(const TranscriptFileNameDates&) = delete;

    std::optional<TimePoint> operator()(std::string_view fileName) const;

private:
    struct Formatter;
    std::string m_timeZone;
    mutable std::unique_ptr<Formatter> m_formatter;
};

// "59s", "1m 0s", "1h 2m 3s": whole seconds, the fraction cut off.
std::string durationText(TimePoint start, TimePoint end);

// "transcript_2026-03-05_140709" for that moment in the given time zone (empty: the user's).
std::string transcriptFileStamp(TimePoint start, std::string_view timeZone = {});

// A location beside `location` that names nothing yet: the location itself when free, else its
// name with "_" and a new upper-case UUID before the extension.
std::filesystem::path uniqueFileURL(const std::filesystem::path& location);

// The session's transcript file in `folder` for a conversation that started at `start`.
std::filesystem::path transcriptFileLocation(const std::filesystem::path& folder, TimePoint start,
                                             std::string_view timeZone = {});

// Writes `text` at `location` unless that would lose content the system did not write there:
// - nothing at `location`: the file is created (0600, never replacing one that appears meanwhile);
// - the same bytes there already: nothing is written;
// - exactly `previousText` there: the file is replaced atomically, and put back when it changed
//   while the new text was being put in place;
// - anything else: the text goes to a new unique name beside it.
// Returns the location written (or left as it was). Read and write failures throw FileError.
std::filesystem::path writeTranscriptFile(std::string_view text, const std::filesystem::path& location,
                                          const std::optional<std::string>& previousText);

} // namespace parlune::transcripts
