#pragma once

// A saved transcript read back (TranscriptDocument.h writes it): its header, its optional
// meeting-notes block, its body and the speech turns that notes are made from and checked against.
// Anything the reader cannot account for is refused, so notes are never made from, or written into,
// a damaged or foreign file.

#include "Parlune/transcripts/TranscriptDocument.h"
#include "core/Error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlune::transcripts {

enum class SavedTranscriptDocumentErrorKind { unsupportedFormat, noOriginalSpeech };

class SavedTranscriptDocumentError : public TypedError<SavedTranscriptDocumentErrorKind> {
public:
    explicit SavedTranscriptDocumentError(SavedTranscriptDocumentErrorKind kind);
};

struct SavedTranscriptDocument {
    std::filesystem::path url;
    std::string originalMarkdown; // the file as read; the previous text when it is rewritten
    MeetingTranscriptSnapshot snapshot;
    std::optional<std::string> notesMarkdown; // trimmed, in line feeds
    std::string header;                       // in the file's own line breaks
    std::string body;                         // in the file's own line breaks, footer included
    std::string newline;                      // "\r\n" when the file has any CR LF, else "\n"

    // Throws SavedTranscriptDocumentError.
    static SavedTranscriptDocument parse(const std::filesystem::path& url, std::string_view markdown);
    // Reads the file and parses it. Throws FileError when it cannot be read, TranscriptFileError when
    // it is too large to read (TranscriptFileReading.h), else as parse.
    static SavedTranscriptDocument read(const std::filesystem::path& url);

    struct Turns {
        std::string text;
        std::int64_t count = 0;
    };
    // The turns of a body in line feeds; `declared` is the header's segment count.
    static Turns parseBody(std::string_view body, std::int64_t declared);
};

// Stores notes in a transcript that was read back, replacing any notes block it had, in the file's
// own line breaks. A file changed since it was read is left as it is and the text goes beside it.
// Returns the location written. Throws TranscriptDocumentError (notes of another transcript)
// or FileError.
std::filesystem::path saveNotesToSavedTranscript(const SavedTranscriptDocument& meeting, const TranscriptNotes& notes);

} // namespace parlune::transcripts
