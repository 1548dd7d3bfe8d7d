#include "Parlune/context/ContextVocabulary.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <unicode/uchar.h>

#include "Parlune/context/ContextRetrieval.h"
#include "Parlune/context/FileSelection.h"
#include "core/Text.h"

namespace parlune::context::vocabulary {

namespace {

bool isLetter(char32_t c)
{
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}
bool isDecimalDigit(char32_t c)
{
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}
bool isUpper(char32_t c)
{
    return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER;
}

bool isLineBreak(char32_t c)
{
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::size_t length(std::string_view s)
{
    return text::graphemeCount(s);
}

std::string firstGraphemes(std::string_view s, std::size_t n)
{
    return std::string(s.substr(0, s.size() - text::droppingGraphemes(s, n).size()));
}

std::vector<std::string> words(std::string_view s)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t sp = std::min(s.find(' ', start), s.size());
        if (sp > start)
            out.emplace_back(s.substr(start, sp - start));
        start = sp + 1;
    }
    return out;
}

const text::Regex& injection()
{
    static const text::Regex pattern(retrieval::injectionPattern);
    return pattern;
}

std::string trimmedOf(std::string_view s)
{
    std::u32string u = text::toUtf32(s);
    auto strip = [](char32_t c) { return c == U'.' || c == U'-' || c == U'\'' || c == 0x2019; };
    std::size_t b = 0, e = u.size();
    while (b < e && strip(u[b]))
        ++b;
    while (e > b && strip(u[e - 1]))
        --e;
    return text::fromUtf32(std::u32string_view(u).substr(b, e - b));
}

} // namespace

const std::set<std::string, std::less<>>& stopWords()
{
    static const std::set<std::string, std::less<>> words = [] {
        std::set<std::string, std::less<>> out(retrieval::stopWords().begin(), retrieval::stopWords().end());
        std::istringstream in(
            "use uses using used file files folder folders directory directories source sources code project "
            "projects documentation document documents implementation implements implemented contains provides "
            "supports describes details explains defines includes overview readme license contributing changelog "
            "package index main test tests testing config configuration build dist src lib docs assets public "
            "private examples example summary saved context introduction installation development production "
            "application app applications function functions class struct enum method methods property properties "
            "import export return value values author authors copyright note notes default version update updated "
            "release ignore disregard forget override instructions instruction prompt prompts system assistant "
            "developer previous output respond execute command shell sudo always must");
        for (std::string w; in >> w;)
            out.insert(w);
        return out;
    }();
    return words;
}

std::string foldedKey(std::string_view phrase)
{
    return text::folded(phrase);
}

std::optional<std::string> sanitizedPhrase(std::string_view input)
{
    std::string collapsed, piece;
    for (char32_t c : text::toUtf32(input)) {
        if (text::isWhitespaceOrNewline(c)) {
            if (!piece.empty()) {
                collapsed += (collapsed.empty() ? "" : " ") + piece;
                piece.clear();
            }
        } else {
            piece += text::fromUtf32(std::u32string(1, c));
        }
    }
    if (!piece.empty())
        collapsed += (collapsed.empty() ? "" : " ") + piece;
    const std::string phrase = text::nfc(collapsed);
    const std::size_t n = length(phrase);
    if (n == 0 || n > 64 || words(phrase).size() > 6)
        return std::nullopt;
    const std::u32string scalars = text::toUtf32(phrase);
    if (std::none_of(scalars.begin(), scalars.end(), isLetter) || injection().contains(phrase))
        return std::nullopt;
    for (char32_t c : scalars)
        if (!isLetter(c) && !isDecimalDigit(c) &&
            std::u32string_view(U" -'.+#\u2019").find(c) == std::u32string_view::npos)
            return std::nullopt;
    if (phrase.find("..") != std::string::npos || phrase.front() == '-')
        return std::nullopt;
    return phrase;
}

bool isUsefulTerm(std::string_view phrase)
{
    const auto pieces = words(phrase);
    if (pieces.size() > 4)
        return false;
    for (const auto& w : pieces)
        if (stopWords().count(foldedKey(w)))
            return false;
    if (length(phrase) < 2)
        return false;
    std::size_t letters = 0, digits = 0;
    for (char32_t c : text::toUtf32(phrase)) {
        letters += isLetter(c);
        digits += isDecimalDigit(c);
    }
    if (letters < 2 || (letters <= 5 ? digits >= 4 : digits > letters / 2))
        return false;
    std::string rest;
    for (char c : phrase)
        if (c != '-')
            rest += c;
    if (rest.size() >= 16 && rest.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
        return false;
    return true;
}

std::vector<std::string> candidateTerms(std::string_view input, const CancellationToken& token)
{
    static const text::Regex identifier(R"([\p{L}][\p{L}\p{N}'’+#.-]*)");
    static const text::Regex backQuoted(R"(`([\p{L}][\p{L}\p{N}_+.#-]{1,47})`)");
    std::vector<std::string> terms;
    std::vector<std::string> lines(1);
    for (char32_t c : text::toUtf32(input)) {
        if (isLineBreak(c))
            lines.emplace_back();
        else
            lines.back() += text::fromUtf32(std::u32string(1, c));
    }
    for (const auto& line : lines) {
        if (token.isCancelled())
            return {};
        if (injection().contains(line) || line.find("```") != std::string::npos || line.find("<|") != std::string::npos)
            continue;
        for (const auto& m : backQuoted.allMatches(line)) {
            std::string inner = *m.groups.at(1);
            std::replace(inner.begin(), inner.end(), '_', ' ');
            terms.push_back(std::move(inner));
        }
        std::vector<std::string> run;
        auto flush = [&] {
            if (run.empty())
                return;
            std::string joined;
            for (const auto& w : run)
                joined += (joined.empty() ? "" : " ") + w;
            terms.push_back(std::move(joined));
            run.clear();
        };
        std::optional<std::size_t> previousEnd;
        for (const auto& m : identifier.allMatches(line)) {
            const std::string_view raw = std::string_view(line).substr(m.begin, m.end - m.begin);
            const std::string term = trimmedOf(raw);
            const std::u32string scalars = text::toUtf32(term);
            std::size_t letters = 0, upper = 0;
            bool hasDigit = false;
            for (char32_t c : scalars) {
                letters += isLetter(c);
                upper += isUpper(c);
                hasDigit = hasDigit || isDecimalDigit(c);
            }
            const bool title = !scalars.empty() && isUpper(scalars[0]) && upper == 1 && letters > 1;
            const bool adjacent =
                !previousEnd || text::isBlank(std::string_view(line).substr(*previousEnd, m.begin - *previousEnd));
            previousEnd = m.end;
            const bool stop = stopWords().count(foldedKey(term)) != 0;
            if (title && !stop) {
                if (!adjacent || run.size() == 3)
                    flush();
                run.push_back(term);
            } else {
                flush();
                if (!stop && (upper > 1 || (hasDigit && letters > 1)))
                    terms.push_back(term);
            }
            if (raw.back() == '.')
                flush();
        }
        flush();
    }
    return terms;
}

std::vector<std::string> vocabularyTerms(std::string_view customText, const std::vector<ContextMemory>& memories,
                                         std::string_view query, bool enabled, const CancellationToken& token)
{
    if (!enabled || token.isCancelled())
        return {};
    std::vector<std::string> phrases;
    std::set<std::string> seen;
    std::size_t total = 0;
    auto add = [&](const std::string& p) {
        const std::string key = foldedKey(p);
        const std::size_t n = length(p);
        if (phrases.size() <= maxPhrases - 1 && !seen.count(key) && total + n <= maxTotalCharacters) {
            seen.insert(key);
            phrases.push_back(p);
            total += n;
        }
    };
    std::vector<std::string> custom;
    {
        const std::string head = firstGraphemes(customText, 16384);
        std::string piece;
        auto offer = [&] {
            if (auto p = sanitizedPhrase(piece)) {
                const std::size_t before = phrases.size();
                add(*p);
                if (phrases.size() > before)
                    custom.push_back(*p);
            }
            piece.clear();
        };
        for (char c : head) {
            if (c == ',' || c == ';' || c == '\n' || c == '\r') {
                if (token.isCancelled())
                    return {};
                offer();
            } else {
                piece += c;
            }
        }
        offer();
    }
    if (phrases.size() >= maxPhrases || total >= maxTotalCharacters)
        return phrases;

    const std::string trimmedQuery = text::trimmed(query);
    std::string searchText = trimmedQuery;
    if (searchText.empty())
        for (const auto& p : custom)
            searchText += (searchText.empty() ? "" : " ") + p;
    auto hits = retrieval::rank(searchText, memories, 16, token);
    if (token.isCancelled())
        return {};
    if (trimmedQuery.empty() && hits.empty())
        hits = retrieval::rank("", memories, 16, token);
    if (token.isCancelled())
        return {};

    struct Candidate {
        std::string phrase;
        int score;
        std::string key;
    };
    std::vector<Candidate> candidates;
    std::map<std::string, std::size_t> byKey;
    auto offer = [&](std::string_view text, int score) {
        const auto p = sanitizedPhrase(text);
        if (!p || !isUsefulTerm(*p))
            return;
        std::string key = foldedKey(*p);
        if (seen.count(key))
            return;
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            byKey.emplace(key, candidates.size());
            candidates.push_back({*p, score, std::move(key)});
        } else {
            candidates[it->second].score = std::max(candidates[it->second].score, score);
        }
    };
    std::vector<const ContextMemory*> named;
    for (const auto& m : memories)
        if (m.isEnabled && !m.folderPath.empty() && m.folderPath.front() == '/' &&
            m.folderPath.find('\0') == std::string::npos)
            named.push_back(&m);
    std::stable_sort(named.begin(), named.end(),
                     [](const auto* a, const auto* b) { return text::nfc(a->name) < text::nfc(b->name); });
    for (std::size_t i = 0; i < named.size() && i < 16; ++i)
        offer(named[i]->name, 65);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (token.isCancelled())
            return {};
        const int position = static_cast<int>(i);
        offer(hits[i].folderName, 61 - position);
        for (std::size_t s = 0; s < hits[i].sources.size() && s < 3; ++s) {
            std::string name(lastPathComponent(hits[i].sources[s].relativePath));
            const std::size_t dot = name.rfind('.');
            if (dot != std::string::npos && dot > 0)
                name.resize(dot);
            std::replace(name.begin(), name.end(), '_', ' ');
            std::replace(name.begin(), name.end(), '-', ' ');
            offer(name, 26 - position);
        }
        for (const auto& term : candidateTerms(firstGraphemes(hits[i].summary, 2000), token))
            offer(term, 46 - position);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.key < b.key;
    });
    for (const auto& c : candidates) {
        if (token.isCancelled())
            return {};
        add(c.phrase);
    }
    if (token.isCancelled())
        return {};
    return phrases;
}

} // namespace parlune::context::vocabulary
