/*
 * Takes a saved transcript apart and puts it back together with new notes. parse works on a copy
 * in line feeds: it matches the header, cuts off a notes block at notesEndMarker and hands the
 * remaining body to parseBody, which numbers the speech turns. Header and body are kept in the
 * file's own line breaks, so that saveNotesToSavedTranscript can join them around a new notes
 * block. The fingerprint computed in parse ties notes to a transcript and is compared before
 * anything is written. A deviation from the expected layout ends in unsupported().
 */
#include "Parlune/transcripts/SavedTranscriptDocument.h"

#include "Parlune/transcripts/CaptionTextEscaping.h"
#include "Parlune/transcripts/TranscriptFileReading.h"
#include "core/AtomicFile.h"
#include "core/Hash.h"
#include "core/Text.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <vector>

namespace parlune::transcripts {

namespace {

using Kind = SavedTranscriptDocumentErrorKind;

[[noreturn]] void unsupported()
{
    throw SavedTranscriptDocumentError(Kind::unsupportedFormat);
}

// The output is not scanned again, so a replacement may contain `from`. `from` must not be empty:
// the search would then match at the same place for ever.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
        out.append(text.substr(start, at - start));
        out.append(to);
    }
    out.append(text.substr(start));
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The value of a field of decimal digits of any script.
int digitValue(std::string_view field)
{
    int value = 0;
    for (const char32_t c : text::toUtf32(field)) {
        // u_charDigitValue gives -1 for a character that is not a decimal digit. The fields come
        // from segmentPattern with two digits each, so the value stays at 99 or below.
        const int digit = u_charDigitValue(static_cast<UChar32>(c));
        if (digit < 0)
            unsupported();
        value = value * 10 + digit;
    }
    return value;
}

void checkTime(std::string_view time)
{
    std::array<int, 3> fields{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = time.find(':', start);
        if (count == fields.size())
            unsupported();
        fields[count++] = digitValue(time.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // segmentPattern checks only the shape, so "24:00:00" gets this far and is refused here, while
    // "23:59:59" passes.
    if (count != 3 || fields[0] > 23 || fields[1] > 59 || fields[2] > 59)
        unsupported();
}

// The speech of one segment (its text without the closing blank line).
std::string speechOf(std::string_view segment)
{
    // Only a translated segment starts with a quotation, which then holds the original; otherwise
    // the whole text is the speech.
    if (!startsWith(segment, "> "))
        return unescapeCaptionText(segment);
    const std::vector<std::string_view> lines = splitLines(segment);
    std::size_t quoted = 0;
    while (quoted < lines.size() && startsWith(lines[quoted], "> "))
        ++quoted;
    if (quoted + 1 >= lines.size() || !lines[quoted].empty())
        unsupported();
    std::string translation;
    for (std::size_t i = quoted + 1; i < lines.size(); ++i) {
        if (i > quoted + 1)
            translation += '\n';
        translation.append(lines[i]);
    }
    if (text::isBlank(translation))
        unsupported();
    std::string speech;
    for (std::size_t i = 0; i < quoted; ++i) {
        if (i > 0)
            speech += '\n';
        // renderSegment escapes first and adds "> " afterwards, so the mark comes off before the
        // escapes do.
        speech.append(lines[i].substr(2));
    }
    return unescapeCaptionText(speech);
}

} // namespace

SavedTranscriptDocumentError::SavedTranscriptDocumentError(SavedTranscriptDocumentErrorKind kind)
    : TypedError(kind, kind == Kind::unsupportedFormat
                           ? "This saved conversation is incomplete or is not a supported Parlune transcript. Its text "
                             "has not been changed."
                           : "This saved conversation has no original speech to summarize. Translated text alone "
                             "cannot be used as meeting evidence.")
{
}

SavedTranscriptDocument SavedTranscriptDocument::parse(const std::filesystem::path& url, std::string_view markdown)
{
    // Offsets below are byte offsets into the text; text that is not UTF-8 is not a transcript.
    if (!text::isValidUtf8(markdown))
        unsupported();

    SavedTranscriptDocument meeting;
    meeting.url = url;
    meeting.originalMarkdown = std::string(markdown);
    meeting.newline = markdown.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

    // With the pairs gone, a carriage return that is left had no line feed after it, and a line
    // feed that is left had no carriage return before it.
    const std::string withoutPairs = replacingAll(markdown, "\r\n", "");
    if (withoutPairs.find('\r') != std::string::npos)
        unsupported(); // a lone carriage return
    if (meeting.newline == "\r\n" && withoutPairs.find('\n') != std::string::npos)
        unsupported(); // CR LF mixed with bare line feeds
    const std::string text = replacingAll(markdown, "\r\n", "\n");

    static const text::Regex headerPattern(
        R"(\A# Meeting Transcription\n\n\*\*Date:\*\* [^\n]+\n\n\*\*Duration:\*\* [^\n]+\n\n\*\*Total segments:\*\* ([0-9]+)\n\n---\n\n)");
    const auto match = headerPattern.firstMatch(text);
    if (!match || match->begin != 0 || !match->groups[1] || match->groups[1]->empty())
        unsupported();
    std::int64_t declared = 0;
    const std::string& digits = *match->groups[1];
    // from_chars reports a count too large for 64 bits as an error, so such a header is refused
    // rather than wrapped.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), declared);
    if (error != std::errc() || end != digits.data() + digits.size())
        unsupported();

    const std::string headerText = text.substr(0, match->end);
    meeting.header = replacingAll(headerText, "\n", meeting.newline);
    std::string_view rest = std::string_view(text).substr(match->end);

    std::string_view bodyText = rest;
    if (startsWith(rest, "## Meeting Notes\n\n")) {
        const std::size_t marker = rest.find(notesEndMarker);
        if (marker == std::string_view::npos)
            unsupported();
        if (rest.find(notesEndMarker, marker + 1) != std::string_view::npos)
            unsupported(); // the transcript heading must be unique
        meeting.notesMarkdown = text::trimmed(unescapeNotesMarkdown(rest.substr(0, marker)));
        bodyText = rest.substr(marker + notesEndMarker.size());
    }
    meeting.body = replacingAll(bodyText, "\n", meeting.newline);

    const Turns turns = parseBody(bodyText, declared);
    meeting.snapshot.text = turns.text;
    meeting.snapshot.segmentCount = turns.count;
    // Header and turns go in with line feeds and the notes stay out, so the fingerprint is the
    // same for a CR LF copy and does not change when notes are added or replaced.
    meeting.snapshot.fingerprint = sha256Hex("saved-transcript\n" + headerText + "\n" + turns.text);
    return meeting;
}

SavedTranscriptDocument SavedTranscriptDocument::read(const std::filesystem::path& url)
{
    return parse(url, readTranscriptFile(url));
}

// `declared` is compared with the number of segment lines, blank ones included, while the returned
// count covers only turns with speech: three declared segments of which one is blank give T1 and
// T2 and a count of 2.
SavedTranscriptDocument::Turns SavedTranscriptDocument::parseBody(std::string_view body, std::int64_t declared)
{
    // The product's footer, then the one of its earlier name.
    static constexpr std::array<std::string_view, 4> footers = {
        "---\n\n*Transcribed by Parlune*\n", "---\n\n*Transcribed by Parlune*", "---\n\n*Transcribed by Quorvane*\n",
        "---\n\n*Transcribed by Quorvane*"};
    std::string_view content;
    bool footed = false;
    for (const std::string_view footer : footers) {
        if (endsWith(body, footer)) {
            content = body.substr(0, body.size() - footer.size());
            footed = true;
            break;
        }
    }
    if (!footed)
        unsupported();

    // The groups are time, speaker and language. The speaker is matched lazily but the line must
    // end in two spaces, so a label that itself contains "**" is still taken whole.
    static const text::Regex segmentPattern(
        R"((?m)^\*\*(\p{Nd}{2}:\p{Nd}{2}:\p{Nd}{2})(?: — ([^\r\n]*?))?\*\*(?: `\[([^\]\r\n]+)\]`)?  \n)");
    const auto matches = segmentPattern.allMatches(content);
    if (static_cast<std::int64_t>(matches.size()) != declared)
        unsupported();
    // Text in front of the first segment belongs to no turn; without segments nothing but the
    // footer may remain.
    if (matches.empty() ? !content.empty() : matches.front().begin != 0)
        unsupported();

    std::vector<std::string> turns;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const auto& match = matches[i];
        const std::string& time = *match.groups[1];
        checkTime(time);
        const std::size_t end = i + 1 < matches.size() ? matches[i + 1].begin : content.size();
        std::string_view segment = content.substr(match.end, end - match.end);
        if (!endsWith(segment, "\n\n"))
            unsupported();
        segment.remove_suffix(2);
        const std::string speech = speechOf(segment);
        if (text::isBlank(speech))
            continue;
        // Numbered by the turns kept, so a skipped blank segment leaves no gap. A turn reads "[T1
        // | 09:15:02] Anna" with the speech on the next line.
        std::string turn = "[T" + std::to_string(turns.size() + 1) + " | " + time + "]";
        if (match.groups[2])
            turn += " " + *match.groups[2];
        turn += "\n" + speech;
        turns.push_back(std::move(turn));
    }
    if (turns.empty())
        throw SavedTranscriptDocumentError(Kind::noOriginalSpeech);

    Turns result;
    result.count = static_cast<std::int64_t>(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (i > 0)
            result.text += "\n\n";
        result.text += turns[i];
    }
    return result;
}

namespace {

// The body with a backslash before every "## Transcript" line that would complete the notes' end
// marker. A body can hold the marker only when something other than this writer wrote it (the writer
// escapes such caption lines); in front of notes it would make the file's marker ambiguous, and the
// reader refuses it. The backslash is the one the writer gives such a line and the reader takes off,
// so the turns read the same.
std::string withoutNotesMarker(const std::string& body, const std::string& newline)
{
    std::string text = replacingAll(body, newline, "\n");
    const std::size_t rule = notesEndMarker.find('#');
    // The inserted backslash breaks the marker found at `at`, so searching again from the same
    // place goes on to the next one and the loop ends.
    for (std::size_t at = text.find(notesEndMarker); at != std::string::npos; at = text.find(notesEndMarker, at))
        text.insert(at + rule, "\\");
    return replacingAll(text, "\n", newline);
}

} // namespace

std::filesystem::path saveNotesToSavedTranscript(const SavedTranscriptDocument& meeting, const TranscriptNotes& notes)
{
    if (notes.transcriptFingerprint != meeting.snapshot.fingerprint ||
        notes.segmentCount != meeting.snapshot.segmentCount)
        throw TranscriptDocumentError::mismatchedNotes();
    const std::string block =
        replacingAll(notesBlock(notes.exportMarkdown) + std::string(notesEndMarker), "\n", meeting.newline);
    // The old notes block disappears because only header, new block and body are joined.
    // originalMarkdown goes along as the previous text, which lets writeTranscriptFile replace the
    // file only while it still holds exactly that.
    return writeTranscriptFile(meeting.header + block + withoutNotesMarker(meeting.body, meeting.newline), meeting.url,
                               meeting.originalMarkdown);
}

} // namespace parlune::transcripts
