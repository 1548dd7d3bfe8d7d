/*
 * Decides whether a model's answer can be used as notes and ties its citations to the source
 * material. validateNotesOutput handles the completion marker first, then rejects answers that are
 * empty, contain reasoning tags or repeat the prompt, and for transcript notes and digests ends
 * with normalizeEvidence. That step replaces each citation with the label of the one source
 * reference it fits. A rejected answer throws a MeetingIntelligenceError, while the reference
 * parsers return nothing and leave the decision to their caller. The only shared state is the
 * cache of compiled patterns, guarded by a mutex.
 */
#include "Parlune/intelligence/NotesOutputCheck.h"

#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "core/Text.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <map>
#include <memory>
#include <mutex>

namespace parlune::intelligence {

namespace {

const text::Regex& regex(std::string_view pattern)
{
    // Each pattern is compiled once; the set is fixed, so the cache never grows past it.
    static std::mutex lock;
    // The transparent comparison lets a string_view be looked up without building a string.
    // Entries are never removed and map nodes do not move, so the returned reference stays valid
    // after the lock is released.
    static std::map<std::string, std::unique_ptr<text::Regex>, std::less<>> compiled;
    std::lock_guard hold(lock);
    auto it = compiled.find(pattern);
    if (it == compiled.end())
        it = compiled.emplace(std::string(pattern), std::make_unique<text::Regex>(pattern)).first;
    return *it->second;
}

std::string withoutWhitespace(std::string_view s)
{
    std::u32string out;
    for (char32_t c : text::toUtf32(s))
        if (!text::isWhitespaceOrNewline(c))
            out += c;
    return text::fromUtf32(out);
}

// With keepEmpty, "a||b" gives "a", an empty piece and "b"; without it only "a" and "b". Empty
// input gives one empty piece or none.
std::vector<std::string> split(std::string_view s, char separator, bool keepEmpty)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(separator, start);
        const std::string_view piece = s.substr(start, end == std::string_view::npos ? end : end - start);
        if (keepEmpty || !piece.empty())
            pieces.emplace_back(piece);
        if (end == std::string_view::npos)
            return pieces;
        start = end + 1;
    }
}

// Digits of every script become ASCII digits.
std::string asciiDigits(std::string_view s)
{
    // Only decimal digits are mapped, so that the number parsing later can read them; superscripts
    // and Roman numeral characters stay as they are.
    std::u32string chars = text::toUtf32(s);
    for (char32_t& c : chars)
        if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER)
            c = U'0' + static_cast<char32_t>(u_charDigitValue(static_cast<UChar32>(c)));
    return text::fromUtf32(chars);
}

[[noreturn]] void fail(MeetingIntelligenceErrorKind kind)
{
    throw MeetingIntelligenceError::of(kind);
}

} // namespace

namespace evidence {

// Returns the references in text order, repeats included, with their whitespace removed.
std::vector<std::string> extractEvidenceReferences(std::string_view text)
{
    std::vector<std::string> out;
    for (const auto& match : regex(texts::sourceReferencePattern).allMatches(text))
        out.push_back(withoutWhitespace(text.substr(match.begin, match.end - match.begin)));
    return out;
}

// Reads one bracketed reference whose parts are separated by "|". A first part starting with "T"
// is the turn and the second its time; any other first part is itself the time. If the pattern
// accepts "[T12|01:02:03]", the turn is "T12", the time is {1, 2, 3} and the label "[T12 |
// 01:02:03]".
std::optional<Reference> parseEvidenceReference(std::string_view bracketed)
{
    const std::string compact = withoutWhitespace(bracketed);
    if (!regex(texts::wholeReferencePattern).matches(compact))
        return std::nullopt;
    const std::vector<std::string> pieces = split(std::string_view(compact).substr(1, compact.size() - 2), '|', false);
    if (pieces.empty())
        return std::nullopt;
    Reference reference;
    std::optional<std::string> timeText;
    if (pieces[0].starts_with('T')) {
        reference.turn = pieces[0];
        if (pieces.size() > 1)
            timeText = pieces[1];
    } else {
        timeText = pieces[0];
    }
    if (timeText) {
        std::vector<long long> components;
        for (const std::string& piece : split(asciiDigits(*timeText), ':', false)) {
            try {
                std::size_t used = 0;
                const long long value = std::stoll(piece, &used);
                if (used == piece.size())
                    components.push_back(value);
            } catch (const std::exception&) {
            }
        }
        // Only the components after the first are limited to 59: "75:10" passes, "1:75" makes the
        // whole reference unreadable. Times are compared as numbers, so "01:05" equals "1:5".
        for (std::size_t i = 1; i < components.size(); ++i)
            if (components[i] > 59)
                return std::nullopt;
        reference.time = std::move(components);
    }
    // Built from the parts and not from the input, so that labels are spaced alike however the
    // reference was typed.
    reference.label = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i)
        reference.label += (i ? " | " : "") + pieces[i];
    reference.label += "]";
    return reference;
}

// Accepts a single reference or a comma-separated list such as "[T1, T2]", which is read as "[T1]"
// and "[T2]". One unreadable piece rejects the whole list.
std::optional<std::vector<Reference>> parseEvidenceReferenceList(std::string_view candidate)
{
    if (auto one = parseEvidenceReference(candidate))
        return std::vector<Reference>{*one};
    if (candidate.size() < 2 || candidate.front() != '[' || candidate.back() != ']')
        return std::nullopt;
    // Empty pieces are kept so that a stray comma is put to the pattern below instead of vanishing
    // unnoticed.
    const std::vector<std::string> pieces = split(candidate.substr(1, candidate.size() - 2), ',', true);
    if (pieces.size() < 2)
        return std::nullopt;
    std::vector<Reference> out;
    for (const std::string& raw : pieces) {
        const std::string piece = text::trimmed(raw);
        if (!regex(texts::bareTurnPattern).matches(piece))
            return std::nullopt;
        auto parsed = parseEvidenceReference("[" + piece + "]");
        if (!parsed)
            return std::nullopt;
        out.push_back(std::move(*parsed));
    }
    return out;
}

std::string normalizeEvidence(std::string_view notes, std::string_view sourceMaterial)
{
    std::vector<Reference> sources;
    for (const std::string& raw : extractEvidenceReferences(sourceMaterial)) {
        auto parsed = parseEvidenceReference(raw);
        if (!parsed)
            continue;
        bool seen = false;
        // Repeats of a source have to be merged, because a citation must match exactly one entry:
        // a turn mentioned twice would otherwise look ambiguous.
        for (const Reference& s : sources)
            seen = seen || s.sameSource(*parsed);
        if (!seen)
            sources.push_back(std::move(*parsed));
    }
    std::string out(notes);
    const auto candidates = regex(texts::citationCandidatePattern).allMatches(notes);
    // Goes from the last citation to the first. The positions were found in the unchanged notes,
    // and a replacement of another length shifts only the text after it.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const auto cited = parseEvidenceReferenceList(notes.substr(it->begin, it->end - it->begin));
        if (!cited)
            fail(MeetingIntelligenceErrorKind::invalidEvidence);
        std::string replacement;
        for (const Reference& reference : *cited) {
            const Reference* match = nullptr;
            int matches = 0;
            for (const Reference& source : sources) {
                // A cited turn may leave out its time, so "[T3]" fits the source "[T3 | 00:10]"
                // and takes over that label. If it gives a time, both must agree. A citation
                // without a turn is matched by time alone.
                const bool same = reference.turn ? (source.turn == reference.turn &&
                                                    (!reference.time || source.time == reference.time))
                                                 : source.time == reference.time;
                if (same) {
                    match = &source;
                    ++matches;
                }
            }
            // No match means the source material has no such reference; two or more mean it cannot
            // be told which is meant, for example when two turns share a time. Either fails the
            // notes as a whole.
            if (matches != 1)
                fail(MeetingIntelligenceErrorKind::invalidEvidence);
            replacement += (replacement.empty() ? "" : " ") + match->label;
        }
        out.replace(it->begin, it->end - it->begin, replacement);
    }
    return out;
}

} // namespace evidence

// The marker has to be the last thing in the answer apart from whitespace; otherwise the output
// counts as cut off. An answer that is only the marker is complete but invalid.
std::string requireCompletionMarker(std::string_view text)
{
    const std::string trimmed = text::trimmed(text);
    if (!std::string_view(trimmed).ends_with(texts::completionMarker))
        fail(MeetingIntelligenceErrorKind::incompleteOutput);
    std::string rest =
        text::trimmed(std::string_view(trimmed).substr(0, trimmed.size() - texts::completionMarker.size()));
    if (rest.empty())
        fail(MeetingIntelligenceErrorKind::invalidOutput);
    return rest;
}

std::string stripCompletionMarker(std::string_view text)
{
    // Removes whole markers wherever they stand. The steps after this deal with one that broke off
    // at the end.
    std::string out = text::trimmed(regex(texts::anyCompletionMarkerPattern).replaceAll(text, ""));
    const std::size_t open = out.rfind("<!--");
    if (open != std::string::npos) {
        const std::string tail = withoutWhitespace(std::string_view(out).substr(open));
        const std::string compactMarker = withoutWhitespace(texts::completionMarker);
        // The tail must reach at least "<!--PARLUNE" and be a beginning of the marker, both
        // compared without whitespace. Other comments at the end of the notes are therefore kept.
        if (tail.starts_with("<!--PARLUNE") && compactMarker.starts_with(tail))
            out = text::trimmed(std::string_view(out).substr(0, open));
    }
    return out;
}

// completionConfirmed means the caller already knows that the model finished, so the marker is not
// demanded.
std::string validateNotesOutput(std::string_view answer, bool completionConfirmed,
                                const MeetingIntelligenceRequest& request)
{
    std::string text = completionConfirmed ? std::string(answer) : requireCompletionMarker(answer);
    // Also needed for a confirmed answer, which may carry the marker all the same. Only the
    // unconfirmed path has been checked for emptiness so far, hence the test that follows.
    text = stripCompletionMarker(text);
    if (text.empty())
        fail(MeetingIntelligenceErrorKind::invalidOutput);
    if (text.find("<think>") != std::string::npos || text.find("</think>") != std::string::npos)
        fail(MeetingIntelligenceErrorKind::invalidOutput);
    // Parsing without exceptions, since ordinary notes are not JSON and simply give a discarded
    // value. Only an object with exactly these two keys is refused; other JSON goes on to the next
    // checks.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.size() == 2 && parsed.contains("source_material") &&
        parsed.contains("background_context"))
        fail(MeetingIntelligenceErrorKind::invalidOutput);
    // The marked instructions end with the marker, which the steps above have taken off the answer:
    // an echo of them is compared the same way.
    if (text == quotedPrompt(request) || text == notesInstructions(request.task, false) ||
        (!completionConfirmed && (text == notesInstructions(request.task, true) ||
                                  text == stripCompletionMarker(notesInstructions(request.task, true)))))
        fail(MeetingIntelligenceErrorKind::invalidOutput);
    // Only these two tasks have their citations checked against the source material; the text of
    // other tasks is returned as it stands.
    if (request.task == MeetingIntelligenceTask::transcriptNotes ||
        request.task == MeetingIntelligenceTask::notesDigest)
        return evidence::normalizeEvidence(text, request.sourceMaterial);
    return text;
}

} // namespace parlune::intelligence
