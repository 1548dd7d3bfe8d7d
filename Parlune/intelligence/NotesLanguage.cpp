/*
 * Collects samples of natural language from transcripts, prose and documentation files, and throws
 * when one of them is confidently recognised as a language the system model does not support. The
 * transcript and prose builders put the whole text first and its longer lines or paragraphs after
 * it, so a passage in a second language is judged by itself too. checkLanguageSupport passes such
 * a list to firstUnsupportedLanguage, which stops at the first sample that fails. Samples that are
 * too short or too uncertain are skipped, so doubt lets material through. Nothing is remembered
 * between calls.
 */
#include "Parlune/intelligence/NotesLanguage.h"

#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "core/Text.h"
#include "platform/language_detection/NaturalLanguage.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>

namespace parlune::intelligence {

namespace {

constexpr std::size_t separateLineLetters = 23; // more than this: a line of its own
constexpr std::size_t sampleLetters = 12;
// Applies to the recogniser's best guess: 0.7 is enough, 0.69 leaves the sample undecided.
constexpr double minimumConfidence = 0.7;
// A paragraph has to reach both limits: 45 letters in 5 words are dropped, and so are 10 words
// with 30 letters.
constexpr std::size_t paragraphLetters = 40;
constexpr std::size_t paragraphWords = 7;

bool isLetter(char32_t c)
{
    return u_isalpha(static_cast<UChar32>(c));
}

bool isNewline(char32_t c)
{
    return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Works on code points, so that the separators beyond ASCII are each compared as one character.
// The text after the last newline is always added, so "a\n" gives "a" and an empty line, and empty
// text gives one empty line.
std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::u32string line;
    for (char32_t c : text::toUtf32(text)) {
        if (isNewline(c)) {
            lines.push_back(text::fromUtf32(line));
            line.clear();
        } else {
            line += c;
        }
    }
    lines.push_back(text::fromUtf32(line));
    return lines;
}

std::string trimBlanksAndTabs(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

// Inline code goes first, so that brackets inside it are not read as a link. Links are then
// reduced to their first captured group, before the last pattern removes what is left. The spaces
// put in keep the neighbouring words apart.
std::string cleanProseLine(const std::string& line)
{
    static const text::Regex code{texts::inlineCodePattern};
    static const text::Regex links{texts::markdownLinkPattern};
    static const text::Regex urls{texts::urlTagEntityPattern};
    return urls.replaceAll(links.replaceAll(code.replaceAll(line, " "), "$1"), " ");
}

// A rough test on single marks: "let x = 5" counts as code because of the spaced equals sign,
// "x=5" does not. Prose that holds a brace is dropped too, which costs only a sample.
bool readsAsCode(std::string_view line)
{
    for (std::string_view mark : {"=>", " = ", "{", "}"})
        if (line.find(mark) != std::string_view::npos)
            return true;
    for (std::string_view start : {"$", "npm ", "yarn ", "import ", "export "})
        if (line.starts_with(start))
            return true;
    return line.ends_with(";");
}

// The last three marks are the ideographic full stop and the full-width exclamation and question
// marks. Only the very end of the line counts, so a closing quote after the full stop hides it.
bool endsSentence(std::string_view line)
{
    for (std::string_view end : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"})
        if (line.ends_with(end))
            return true;
    return false;
}

} // namespace

std::size_t letterCount(std::string_view text)
{
    const std::u32string chars = text::toUtf32(text);
    return static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), isLetter));
}

// A word is an unbroken run of letters, and everything else separates: "don't 24 x" counts as
// three, "don", "t" and "x".
std::size_t wordCount(std::string_view text)
{
    std::size_t words = 0;
    bool inWord = false;
    for (char32_t c : text::toUtf32(text)) {
        const bool letter = isLetter(c);
        if (letter && !inWord)
            ++words;
        inWord = letter;
    }
    return words;
}

std::vector<std::string> transcriptLanguageSamples(std::string_view transcript)
{
    std::vector<std::string> samples{std::string(transcript)};
    // A long line is also judged alone, because a few lines in another language would be
    // outweighed in the whole transcript. A line of 23 letters is not added, one of 24 is.
    for (std::string& line : splitLines(transcript))
        if (letterCount(line) > separateLineLetters)
            samples.push_back(std::move(line));
    return samples;
}

// Gathers cleaned lines in current until something ends the paragraph, then keeps the paragraph
// only if it is long enough. The result is empty without such a paragraph; with just one, it
// appears twice, as the whole and as itself.
std::vector<std::string> proseSamples(std::string_view text)
{
    std::vector<std::string> paragraphs, current;
    char fence = 0; // the open code fence's character, 0 when none is open
    // Clears the collected lines even when the paragraph is too short, so that rejected text never
    // runs into the next one.
    auto endParagraph = [&] {
        std::string joined;
        for (const std::string& line : current)
            joined += (joined.empty() ? "" : " ") + line;
        current.clear();
        if (letterCount(joined) >= paragraphLetters && wordCount(joined) >= paragraphWords)
            paragraphs.push_back(std::move(joined));
    };
    for (const std::string& line : splitLines(text)) {
        const std::string trimmed = trimBlanksAndTabs(line);
        // Only the character that opened a fence closes it, so "~~~" inside a backtick block
        // changes nothing. The fence line itself is never prose, and a fence left open hides the
        // rest of the text.
        if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
            endParagraph();
            if (fence == 0)
                fence = trimmed.front();
            else if (fence == trimmed.front())
                fence = 0;
            continue;
        }
        if (fence != 0)
            continue;
        // Indentation is tested on the untrimmed line, since trimming has removed it from the
        // other. Each of these lines also ends the paragraph, which keeps the text before and
        // after a heading or table apart.
        if (trimmed.empty() || line.starts_with("    ") || line.starts_with("\t") || trimmed.starts_with("FILE:") ||
            trimmed.starts_with("SOURCE:") || trimmed.starts_with("SOURCES:") || trimmed.starts_with("CONTEXT:") ||
            trimmed.starts_with("#") || trimmed.starts_with("|")) {
            endParagraph();
            continue;
        }
        const std::string cleaned = cleanProseLine(trimmed);
        // Tested after cleaning, so that a brace within an inline code span does not cost the
        // sentence around it.
        if (readsAsCode(cleaned)) {
            endParagraph();
            continue;
        }
        current.push_back(cleaned);
        if (endsSentence(cleaned))
            endParagraph();
    }
    endParagraph();
    if (paragraphs.empty())
        return {};
    std::string all;
    for (const std::string& p : paragraphs)
        all += (all.empty() ? "" : "\n") + p;
    std::vector<std::string> samples{all};
    samples.insert(samples.end(), paragraphs.begin(), paragraphs.end());
    return samples;
}

std::vector<std::string> fileLanguageSamples(const std::vector<context::ContextExcerpt>& excerpts)
{
    std::vector<std::string> samples;
    for (const context::ContextExcerpt& excerpt : excerpts) {
        const std::filesystem::path path(excerpt.relativePath);
        const std::string name = text::lowercased(path.filename().string());
        std::string extension = text::lowercased(path.extension().string());
        // The path's extension comes with its leading dot, which the comparisons below do without.
        // Names such as "README" have no extension and are matched by name.
        if (!extension.empty())
            extension.erase(0, 1);
        const bool documentation = extension == "md" || extension == "markdown" || extension == "txt" ||
                                   extension == "rst" || extension == "adoc" || name == "readme" || name == "license";
        if (!documentation)
            continue;
        for (std::string& sample : proseSamples(excerpt.text))
            samples.push_back(std::move(sample));
    }
    return samples;
}

std::optional<std::string> firstUnsupportedLanguage(const std::vector<std::string>& samples,
                                                    const system_language_model::SystemLanguageModel& model)
{
    for (const std::string& sample : samples) {
        if (letterCount(sample) < sampleLetters)
            continue;
        // A new recogniser for each sample keeps the text of earlier samples out of this result.
        language_detection::LanguageRecognizer recognizer;
        recognizer.processString(sample);
        const auto dominant = recognizer.dominantLanguage();
        if (!dominant)
            continue;
        // The single best hypothesis has to name the dominant language as well as be confident
        // enough; otherwise the sample decides nothing.
        const auto hypotheses = recognizer.languageHypotheses(1);
        if (hypotheses.empty() || hypotheses.front().first != *dominant ||
            hypotheses.front().second < minimumConfidence)
            continue;
        if (!model.supportsLanguage(*dominant))
            return dominant;
    }
    return std::nullopt;
}

void checkLanguageSupport(const std::vector<std::string>& samples, MeetingIntelligenceProvider provider,
                          const system_language_model::SystemLanguageModel& model)
{
    // Without a system model tier there is no language support to ask about, so the check passes
    // here and availability is left to other code.
    if (provider == MeetingIntelligenceProvider::localModel || model.tier() == system_language_model::Tier::none)
        return;
    if (auto code = firstUnsupportedLanguage(samples, model))
        throw MeetingIntelligenceError::unsupportedLanguage(*code);
}

} // namespace parlune::intelligence
