/*
 * Builds the text block of saved summaries that goes with a query, fitted to a budget counted in
 * graphemes, not bytes. contextBlock ranks the memories, offers each hit the room still left and
 * joins what formatHit returns with blank lines. formatHit drops summary lines that look like
 * instructions, places the source lines and gives the summary the rest. Whatever is left out or
 * cut raises an omitted flag, which travels up and decides whether omissionNote is due.
 */
#include <algorithm>

#include "Parlune/context/ContextRetrieval.h"
#include "core/Text.h"

namespace parlune::context::retrieval {

const char* const injectionPattern =
    R"((?i)\b(ignore|disregard|forget|override)\b.{0,50}\b(instructions?|prompts?|rules?|previous|above)\b|)"
    R"(\b(system|developer|assistant)\s*(prompt|message|:)|\b(always|must|only)\s+(say|output|respond|transcribe|write)|)"
    R"(\b(output|say|respond)\s+exactly\b|\b(run|execute)\s+(command|shell|sudo)\b)";

namespace {

std::size_t length(std::string_view s)
{
    return text::graphemeCount(s);
}

std::string firstGraphemes(std::string_view s, std::size_t n)
{
    // What remains after dropping n graphemes gives the byte length of the part to keep, so the
    // cut never splits a character made of several bytes or code points.
    return std::string(s.substr(0, s.size() - text::droppingGraphemes(s, n).size()));
}

long long signedLength(std::string_view s)
{
    return static_cast<long long>(length(s));
}

} // namespace

std::string withoutInstructionLines(std::string_view summary)
{
    static const text::Regex injection(injectionPattern);
    std::string out;
    std::size_t start = 0;
    // The <= also covers a last line without a line feed: nl then equals the size and start moves
    // one past it, which ends the loop.
    while (start <= summary.size()) {
        const std::size_t nl = std::min(summary.find('\n', start), summary.size());
        const std::string_view line = summary.substr(start, nl - start);
        if (!injection.contains(line) && line.find("<|") == std::string_view::npos) {
            if (!out.empty())
                out += '\n';
            out += line;
        }
        start = nl + 1;
    }
    return text::trimmed(out);
}

std::string escapeForLine(std::string_view input)
{
    std::string out;
    for (char c : input) {
        switch (c) {
        // The backslash is doubled too, so a name that holds a backslash and an n is not mistaken
        // for an escaped line feed.
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

FormattedHit formatHit(const Hit& hit, std::string_view query, long long budget)
{
    // Summaries are model output drawn from user files: lines that read as instructions stay out.
    const std::string summary = withoutInstructionLines(hit.summary);
    if (summary.empty())
        return {std::nullopt, true};
    const std::string contextLine = "CONTEXT: " + escapeForLine(hit.folderName) + "\n";
    std::string header;
    std::vector<SourceReference> links = hit.sources;
    if (!hit.isLegacyFolderSummary) {
        header = std::string("SAVED FILE SUMMARY") + (hit.isTruncated ? " (partial source)" : "") + ":\n";
    } else {
        header = "SAVED FOLDER SUMMARY (refresh for per-file context):\n";
        const auto terms = queryTerms(query);
        auto shared = [&](const SourceReference& s) {
            std::set<std::string> distinct;
            for (auto& t : searchTokens(s.relativePath))
                if (terms.count(t))
                    distinct.insert(t);
            return distinct.size();
        };
        std::vector<std::pair<std::size_t, SourceReference>> scored;
        for (const auto& s : links)
            scored.emplace_back(shared(s), s);
        // Most shared words first; equal counts go by the NFC form of the path, and the stable
        // sort leaves paths that match even there in their given order.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first
                                      : text::nfc(a.second.relativePath) < text::nfc(b.second.relativePath);
        });
        links.clear();
        for (auto& [count, s] : scored)
            links.push_back(std::move(s));
        if (links.size() >= 7)
            links.resize(6);
    }
    bool omitted = links.size() < hit.sources.size();
    std::vector<std::string> lines;
    for (const auto& l : links)
        lines.push_back("SOURCE: " + escapeForLine(l.relativePath) + " — " + l.url);
    if (hit.sources.empty())
        lines.push_back("FOLDER: " + escapeForLine(hit.folderName) + " — " + hit.sourceURL);

    const long long summaryLength = signedLength(summary);
    // Up to 80 graphemes are set aside for the summary before a source line is accepted, so links
    // cannot crowd it out. For the folder "Docs", a budget of 200 and a long summary of a complete
    // file, fixed is 14 + 1 + 20 + 80 = 115, which leaves 85 for the lines.
    const long long reserve = std::min<long long>(summaryLength, 80);
    const long long fixed = signedLength(contextLine) + 1 + signedLength(header) + reserve;
    std::vector<std::string> kept;
    long long keptLength = 0; // of the kept lines joined by line feeds
    for (const auto& line : lines) {
        const long long joined = keptLength + (kept.empty() ? 0 : 1) + signedLength(line);
        if (fixed + joined <= budget) {
            kept.push_back(line);
            keptLength = joined;
        } else {
            // A line that is too long is passed over, and a shorter one after it may still fit.
            omitted = true;
        }
    }
    if (kept.empty())
        return {std::nullopt, true};
    std::string out = contextLine;
    for (std::size_t i = 0; i < kept.size(); ++i)
        out += (i ? "\n" : "") + kept[i];
    out += "\n" + header;
    const long long diff = budget - signedLength(out);
    // A summary gets at most 1200 graphemes however large the budget is; with that much room, a
    // longer one is cut to 1199 plus the ellipsis.
    const long long room = std::min<long long>(std::max<long long>(diff, 0), 1200);
    if (summaryLength <= room)
        return {out + summary, omitted};
    if (diff < 2)
        return {std::nullopt, true};
    return {out + firstGraphemes(summary, static_cast<std::size_t>(room - 1)) + "…", true};
}

std::string contextBlock(std::string_view query, const std::vector<ContextMemory>& memories, long long budget,
                         const CancellationToken& token, std::vector<Uuid>* offered)
{
    if (budget < 1)
        return {};
    // The ranking has no limit here, so that hits beyond the eighth are known of and count as
    // omitted.
    const auto hits = rank(query, memories, std::numeric_limits<long long>::max(), token);
    if (hits.empty())
        return {};
    const long long noteLength = signedLength(omissionNote);
    // Room for the note and the blank line before it is taken off first; a budget no larger than
    // that places no entry.
    const long long available = std::max<long long>(budget - noteLength - 2, 0);
    const std::size_t considered = std::min<std::size_t>(hits.size(), 8);
    bool omitted = hits.size() > 8;
    std::vector<std::string> entries;
    long long used = 0;
    for (std::size_t i = 0; i < considered;) {
        const long long sep = entries.empty() ? 0 : 2;
        const long long room = available - used - sep;
        std::size_t j = i;
        bool placed = false;
        // This hit first; when it does not fit, the following ones in turn with the same room.
        for (; j < considered && room > 0; ++j) {
            const auto formatted = formatHit(hits[j], query, room);
            if (formatted.text) {
                entries.push_back(*formatted.text);
                // Several hits can share a memory ID; it is added once, and only when a text was
                // placed.
                if (offered && std::find(offered->begin(), offered->end(), hits[j].memoryID) == offered->end())
                    offered->push_back(hits[j].memoryID);
                used += sep + signedLength(*formatted.text);
                omitted = omitted || formatted.omitted;
                placed = true;
                break;
            }
            omitted = true;
        }
        if (!placed) {
            omitted = true;
            break;
        }
        // Hits that were passed over are not tried again, as the room only shrinks.
        i = j + 1;
    }
    std::string result;
    for (std::size_t i = 0; i < entries.size(); ++i)
        result += (i ? "\n\n" : "") + entries[i];
    // With no entry placed, the note can still stand alone if the budget holds it.
    if (omitted && budget >= signedLength(result) + (result.empty() ? 0 : 2) + noteLength) {
        if (!result.empty())
            result += "\n\n";
        result += omissionNote;
    }
    return result;
}

} // namespace parlune::context::retrieval
