/*
 * Scores saved summaries against a query and returns the best matches, with a BM25-style formula
 * over weighted word counts. The control path starts in rank: queryTerms reduces the query to
 * distinct terms, makeDocuments turns enabled memories into searchable documents, and both split
 * text through searchTokens so that their words can match. Scored hits are sorted with a fixed tie
 * order, while a blank query instead yields hits dealt out in turn between memories. Cancellation
 * is polled between steps and gives an empty list, never a partial one.
 */
#include "Parlune/context/ContextRetrieval.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <unicode/uchar.h>

#include "Parlune/context/FileSelection.h"
#include "core/Text.h"

namespace parlune::context::retrieval {

namespace {

// Both limits favour the end of the query: the window is its last 8000 graphemes, and terms are
// collected from the last word backwards.
constexpr std::size_t queryWindow = 8000;
constexpr std::size_t maxQueryTerms = 128;

std::size_t length(std::string_view s)
{
    return text::graphemeCount(s);
}

std::string lastGraphemes(std::string_view s, std::size_t n)
{
    const std::size_t count = length(s);
    return count > n ? text::droppingGraphemes(s, count - n) : std::string(s);
}

// Combining marks count as part of a word, so an accent stored as its own code point does not
// split the word in two.
bool isAlphanumeric(char32_t c)
{
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Text order by Unicode scalar values of the composed form (UTF-8 byte order is scalar order).
bool textLess(std::string_view a, std::string_view b)
{
    return text::nfc(a) < text::nfc(b);
}

// Sorts the half-open range [lo, hi), using scratch, which must be at least as long as v. The
// loops are bounded by indices alone, so a comparison that is not transitive, such as
// scoreThenTieOrder, cannot drive them out of range; the standard sorts require a strict weak
// ordering.
template <typename Less>
void mergeSortRange(std::vector<Hit>& v, std::vector<Hit>& scratch, std::size_t lo, std::size_t hi, Less less)
{
    if (hi - lo < 2)
        return;
    const std::size_t mid = lo + (hi - lo) / 2;
    mergeSortRange(v, scratch, lo, mid, less);
    mergeSortRange(v, scratch, mid, hi, less);
    std::size_t i = lo, j = mid, k = lo;
    // Take from the right run only when it strictly precedes: equal elements keep their order.
    while (i < mid && j < hi)
        scratch[k++] = less(v[j], v[i]) ? std::move(v[j++]) : std::move(v[i++]);
    // One run is exhausted by now, so at most one of these two loops has anything to copy.
    while (i < mid)
        scratch[k++] = std::move(v[i++]);
    while (j < hi)
        scratch[k++] = std::move(v[j++]);
    for (std::size_t m = lo; m < hi; ++m)
        v[m] = std::move(scratch[m]);
}

} // namespace

const std::set<std::string, std::less<>>& stopWords()
{
    static const std::set<std::string, std::less<>> words = [] {
        std::istringstream in(
            "a an and are as at be been being but by can could did do does for from had has have he her here him "
            "his how if in into is it its just me my of on or our ours she should so some than that the their them "
            "then there these they this those to too up us was we were what when where which who why will with "
            "would you your about also any each more most need now only other please such very want yes yet");
        std::set<std::string, std::less<>> out;
        for (std::string w; in >> w;)
            out.insert(w);
        return out;
    }();
    return words;
}

std::string fileURL(std::string_view absolutePath, bool isDirectory)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absolutePath) {
        if (std::isalnum(c) ||
            std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (isDirectory && (out.empty() || out.back() != '/'))
        out += '/';
    return out;
}

// Splits text into folded words, in order and with repeats kept, since makeDocument counts them.
// "parseHTTPResponse" first becomes "parseHTTP Response", then "parse HTTP Response", giving
// parse, http and response. The splits come before folding because they depend on capitals.
std::vector<std::string> searchTokens(std::string_view input)
{
    static const text::Regex upperRun("([A-Z]+)([A-Z][a-z])");
    static const text::Regex camel("([a-z0-9])([A-Z])");
    // Both splits need an ASCII capital; most text passes without either search.
    const bool hasCapital = std::any_of(input.begin(), input.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const std::string split =
        hasCapital ? camel.replaceAll(upperRun.replaceAll(input, "$1 $2"), "$1 $2") : std::string(input);
    const std::u32string folded = text::toUtf32(text::folded(split));
    std::vector<std::string> tokens;
    std::u32string piece;
    auto flush = [&] {
        if (!piece.empty()) {
            std::string token = text::fromUtf32(piece);
            // Plain ASCII counts one character a byte; only other text needs the grapheme rules.
            const bool ascii = std::all_of(piece.begin(), piece.end(), [](char32_t c) { return c < 0x80; });
            // One-character pieces and stop words are dropped, so a query made only of these
            // yields no terms at all.
            if ((ascii ? piece.size() : length(token)) >= 2 && !stopWords().count(token))
                tokens.push_back(std::move(token));
            piece.clear();
        }
    };
    for (char32_t c : folded) {
        if (isAlphanumeric(c))
            piece += c;
        else
            flush();
    }
    // Text that ends in a word has no separator after it, so the last piece is still pending here.
    flush();
    return tokens;
}

std::set<std::string> queryTerms(std::string_view query)
{
    const auto tokens = searchTokens(lastGraphemes(query, queryWindow));
    std::set<std::string> terms;
    // The set ignores repeats, so a word used many times takes up only one of the 128 places.
    for (auto it = tokens.rbegin(); it != tokens.rend() && terms.size() < maxQueryTerms; ++it)
        terms.insert(*it);
    return terms;
}

// Adds up weighted frequencies, while the length counts each token once whatever its weight. A
// word found once in the summary and once in the title has frequency 1 + 3 = 4 but adds 2 to the
// length.
Document makeDocument(Hit hit, std::string_view title)
{
    Document d;
    std::size_t count = 0;
    auto add = [&](std::string_view text, double weight) {
        for (auto& t : searchTokens(text)) {
            d.frequencies[t] += weight;
            ++count;
        }
    };
    add(hit.summary, 1.0);
    add(title, 3.0);
    add(hit.folderName, 1.5);
    d.length = std::max<double>(static_cast<double>(count), 1.0);
    // The hit is moved last because the calls above still read its summary and folder name.
    d.hit = std::move(hit);
    return d;
}

// Builds one document per usable file summary, or a single one from the folder's own summary when
// the memory has no file summaries.
std::vector<Document> makeDocuments(const std::vector<ContextMemory>& memories, const CancellationToken& token)
{
    std::vector<Document> documents;
    for (const auto& memory : memories) {
        if (!memory.isEnabled)
            continue;
        if (token.isCancelled())
            return {};
        if (memory.folderPath.empty() || memory.folderPath.front() != '/' ||
            memory.folderPath.find('\0') != std::string::npos)
            continue;
        const std::string folderURL = fileURL(memory.folderPath, true);
        // Sources are grouped rather than overwritten, so that a path listed twice can be
        // recognised below and skipped as ambiguous. The pointers borrow from memory.sources,
        // which is not changed here.
        std::map<std::string, std::vector<const ContextSource*>, std::less<>> byPath;
        for (const auto& s : memory.sources)
            byPath[s.relativePath].push_back(&s);
        Hit base;
        base.memoryID = memory.id;
        base.folderName = memory.name;
        base.folderPath = memory.folderPath;

        if (!memory.fileSummaries.empty()) {
            std::vector<const ContextFileMemory*> newestFirst;
            for (const auto& f : memory.fileSummaries)
                newestFirst.push_back(&f);
            std::stable_sort(newestFirst.begin(), newestFirst.end(),
                             [](const auto* a, const auto* b) { return a->updatedAt > b->updatedAt; });
            // A path is taken only once a summary has passed all the checks, so a stale or blank
            // newer entry does not block an older usable one.
            std::set<std::string, std::less<>> taken;
            for (const auto* f : newestFirst) {
                if (token.isCancelled())
                    return {};
                const std::string& path = f->source.relativePath;
                auto group = byPath.find(path);
                if (group == byPath.end() || group->second.size() != 1)
                    continue;
                const ContextSource& s = *group->second.front();
                // A summary counts only while its recorded size and date equal those of the listed
                // source. If it was made from 1200 bytes and the source now says 1300, it is left
                // out; two absent dates compare equal.
                if (s.relativePath != path || s.byteCount != f->source.byteCount ||
                    s.modifiedAt != f->source.modifiedAt)
                    continue;
                if (f->fingerprint.empty() || !isValidRelativePath(path))
                    continue;
                std::string summary = text::trimmed(f->summary);
                if (summary.empty() || !taken.insert(path).second)
                    continue;
                Hit hit = base;
                hit.relativePath = path;
                hit.sourceURL = folderURL + fileURL(path, false).substr(7);
                hit.summary = std::move(summary);
                hit.updatedAt = f->updatedAt;
                hit.isTruncated = f->isTruncated;
                hit.sources = {{path, hit.sourceURL}};
                documents.push_back(makeDocument(std::move(hit), path));
            }
            // Reached even when no file summary qualified: the folder's own summary is not used as
            // a fallback.
            continue;
        }
        std::string summary = text::trimmed(memory.summary);
        // The folder-wide summary is used only for a memory that has no index state.
        if (memory.indexState || summary.empty())
            continue;
        Hit hit = base;
        hit.sourceURL = folderURL;
        hit.summary = std::move(summary);
        hit.updatedAt = memory.updatedAt;
        hit.isLegacyFolderSummary = true;
        std::string title;
        for (const auto& s : memory.sources) {
            if (token.isCancelled())
                return {};
            if (!isValidRelativePath(s.relativePath))
                continue;
            hit.sources.push_back({s.relativePath, folderURL + fileURL(s.relativePath, false).substr(7)});
            title += (title.empty() ? "" : " ") + s.relativePath;
        }
        documents.push_back(makeDocument(std::move(hit), title));
    }
    return documents;
}

// Lower ranks come first. Only the last extension is removed: "docs/README.md" gives "readme" and
// rank 0, while "README.de.md" gives "readme.de" and rank 2. A leading dot is kept as part of the
// name.
int fileRank(const std::optional<std::string>& relativePath)
{
    if (!relativePath)
        return 0;
    std::string name(lastPathComponent(*relativePath));
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    name = text::lowercased(name);
    if (name == "readme")
        return 0;
    return name == "overview" || name == "architecture" || name == "contributing" ? 1 : 2;
}

// Orders by folder name, then memory, then file rank, then path. Memories that share a folder name
// are separated by their identifiers, so their hits do not mix.
bool hitPrecedes(const Hit& a, const Hit& b)
{
    if (!sameText(a.folderName, b.folderName))
        return textLess(a.folderName, b.folderName);
    if (a.memoryID == b.memoryID) {
        const int ra = fileRank(a.relativePath), rb = fileRank(b.relativePath);
        if (ra != rb)
            return ra < rb;
        return textLess(a.relativePath.value_or(""), b.relativePath.value_or(""));
    }
    return a.memoryID.toString() < b.memoryID.toString();
}

// Scores within 0.000001 count as tied, so 2.0000004 and 2.0 fall back to hitPrecedes. This
// closeness is not transitive, which is why the order goes through mergeSort here.
bool scoreThenTieOrder(const Hit& a, const Hit& b)
{
    if (std::abs(a.score - b.score) > 0.000001)
        return a.score > b.score;
    return hitPrecedes(a, b);
}

void mergeSort(std::vector<Hit>& hits, bool (*precedes)(const Hit&, const Hit&))
{
    std::vector<Hit> scratch(hits.size());
    mergeSortRange(hits, scratch, 0, hits.size(), precedes);
}

// Takes one hit from each memory per pass, so a large folder cannot crowd out the others under a
// limit. Groups a1, a2, a3 and b1 come out as a1, b1, a2, a3.
std::vector<Hit> interleavedByMemory(std::vector<Hit> hits, const CancellationToken& token)
{
    if (token.isCancelled())
        return {};
    std::vector<std::vector<Hit>> groups;
    for (auto& h : hits) {
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x[0].memoryID == h.memoryID; });
        if (g == groups.end())
            groups.push_back({std::move(h)});
        else
            g->push_back(std::move(h));
    }
    // Each group is sorted before the groups themselves, because its first hit stands for it in
    // the next comparison. No group is empty, so that element exists.
    for (auto& g : groups)
        mergeSort(g, hitPrecedes);
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return hitPrecedes(a[0], b[0]); });
    std::vector<Hit> out;
    for (std::size_t pass = 0;; ++pass) {
        if (token.isCancelled())
            return {};
        bool any = false;
        for (auto& g : groups)
            if (pass < g.size()) {
                out.push_back(std::move(g[pass]));
                any = true;
            }
        if (!any)
            break;
    }
    return token.isCancelled() ? std::vector<Hit>{} : out;
}

// Returns at most limit hits; a limit below 1 gives none. The cut is made after ordering, so it
// drops the lowest-placed hits.
std::vector<Hit> rank(std::string_view query, const std::vector<ContextMemory>& memories, long long limit,
                      const CancellationToken& token)
{
    if (limit < 1 || token.isCancelled())
        return {};
    const auto terms = queryTerms(query);
    auto documents = makeDocuments(memories, token);
    if (documents.empty() || token.isCancelled())
        return {};
    auto firstOf = [&](std::vector<Hit> hits) {
        if (hits.size() > static_cast<unsigned long long>(limit))
            hits.resize(static_cast<std::size_t>(limit));
        return hits;
    };
    if (terms.empty()) {
        // Text without usable terms, such as "what is it", finds nothing; only a blank query lists
        // the documents.
        if (!text::isBlank(lastGraphemes(query, queryWindow)))
            return {};
        std::vector<Hit> hits;
        for (auto& d : documents)
            hits.push_back(std::move(d.hit));
        return firstOf(interleavedByMemory(std::move(hits), token));
    }
    const double n = static_cast<double>(documents.size());
    std::unordered_map<std::string, double> df;
    double totalLength = 0;
    for (const auto& d : documents) {
        if (token.isCancelled())
            return {};
        totalLength += d.length;
        for (const auto& t : terms)
            if (d.frequencies.count(t))
                df[t] += 1;
    }
    // The floor of 1 keeps the division by the average length below well defined.
    const double avgdl = std::max(totalLength / n, 1.0);
    std::vector<Hit> hits;
    for (auto& d : documents) {
        if (token.isCancelled())
            return {};
        double sum = 0;
        int matched = 0;
        for (const auto& t : terms) {
            auto f = d.frequencies.find(t);
            if (f == d.frequencies.end() || f->second <= 0)
                continue;
            // The 1 inside the logarithm keeps the weight positive even for a term in every
            // document: with 4 documents, a term in all of them weighs about 0.105, and a term in
            // one about 1.204.
            const double idf = std::log(1 + (n - df[t] + 0.5) / (df[t] + 0.5));
            // Repetition pays less and less: at average length, frequency 1 gives a factor of 1
            // and frequency 4 about 1.69, with 2.2 as the ceiling. Documents longer than average
            // score lower for the same frequency.
            sum += idf * f->second * 2.2 / (f->second + 1.2 * (0.25 + 0.75 * d.length / avgdl));
            ++matched;
        }
        if (matched == 0)
            continue;
        // Rewards covering more of the query: 2 of 4 terms multiply the sum by 1.175, all of them
        // by 1.35.
        d.hit.score = sum * (1 + 0.35 * matched / static_cast<double>(terms.size()));
        hits.push_back(std::move(d.hit));
    }
    mergeSort(hits, scoreThenTieOrder);
    if (token.isCancelled())
        return {};
    return firstOf(std::move(hits));
}

} // namespace parlune::context::retrieval
