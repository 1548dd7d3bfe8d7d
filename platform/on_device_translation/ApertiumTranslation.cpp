/*
 * Translates text by running Apertium's programs for a language pair. A pair of language tags is
 * turned into possible mode names, and a mode file with one of these names in the data directory
 * means the pair is installed; a table of packages serves to tell what could be installed.
 * makeSession then gives either a session that starts Apertium for each text or one that keeps the
 * pipeline running. The second needs the parser, deformatter and reformatter here, whose output
 * and input must agree with each other.
 */
#include "platform/on_device_translation/ApertiumTranslation.h"

#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/Text.h"
#include "platform/on_device_translation/Subprocess.h"

namespace parlune::on_device_translation {

namespace {

// Debian's Apertium pair packages and the directions each one installs, in Apertium's codes.
struct KnownPair {
    const char* package;
    const char* source;
    const char* target;
    // False means source to target only: apertium-eo-en offers eng to epo but not epo to eng.
    bool bothWays;
};
// Consulted only for packages to suggest. An installed mode is found by its file, so it works even
// if its pair is not listed here. Codes must be written as codesOf gives them in iso3.
constexpr std::array kKnownPairs{
    KnownPair{"apertium-afr-nld", "afr", "nld", true},  KnownPair{"apertium-arg-cat", "arg", "cat", true},
    KnownPair{"apertium-bel-rus", "bel", "rus", true},  KnownPair{"apertium-br-fr", "bre", "fra", false},
    KnownPair{"apertium-cat-ita", "cat", "ita", true},  KnownPair{"apertium-cat-srd", "cat", "srd", true},
    KnownPair{"apertium-dan-nor", "dan", "nor", true},  KnownPair{"apertium-en-gl", "eng", "glg", true},
    KnownPair{"apertium-eng-cat", "eng", "cat", true},  KnownPair{"apertium-eng-spa", "eng", "spa", true},
    KnownPair{"apertium-eo-ca", "cat", "epo", false},   KnownPair{"apertium-eo-en", "eng", "epo", false},
    KnownPair{"apertium-eo-es", "spa", "epo", false},   KnownPair{"apertium-eo-fr", "fra", "epo", false},
    KnownPair{"apertium-es-gl", "spa", "glg", true},    KnownPair{"apertium-es-pt", "spa", "por", true},
    KnownPair{"apertium-es-ro", "spa", "ron", true},    KnownPair{"apertium-eu-en", "eus", "eng", false},
    KnownPair{"apertium-eu-es", "eus", "spa", false},   KnownPair{"apertium-fr-es", "fra", "spa", true},
    KnownPair{"apertium-fra-cat", "fra", "cat", true},  KnownPair{"apertium-hbs-eng", "hbs", "eng", true},
    KnownPair{"apertium-hbs-mkd", "hbs", "mkd", true},  KnownPair{"apertium-hbs-slv", "hbs", "slv", true},
    KnownPair{"apertium-ind-zlm", "ind", "zlm", true},  KnownPair{"apertium-isl-eng", "isl", "eng", false},
    KnownPair{"apertium-isl-swe", "isl", "swe", true},  KnownPair{"apertium-mkd-bul", "mkd", "bul", true},
    KnownPair{"apertium-mkd-eng", "mkd", "eng", true},  KnownPair{"apertium-nno-nob", "nno", "nob", true},
    KnownPair{"apertium-oc-ca", "oci", "cat", true},    KnownPair{"apertium-oc-es", "oci", "spa", true},
    KnownPair{"apertium-oci-fra", "oci", "fra", true},  KnownPair{"apertium-pol-szl", "pol", "szl", true},
    KnownPair{"apertium-por-cat", "por", "cat", true},  KnownPair{"apertium-pt-gl", "por", "glg", true},
    KnownPair{"apertium-rus-ukr", "rus", "ukr", true},  KnownPair{"apertium-spa-arg", "spa", "arg", true},
    KnownPair{"apertium-spa-ast", "spa", "ast", false}, KnownPair{"apertium-spa-cat", "spa", "cat", true},
    KnownPair{"apertium-spa-ita", "spa", "ita", true},  KnownPair{"apertium-srd-ita", "srd", "ita", true},
    KnownPair{"apertium-swe-dan", "swe", "dan", true},  KnownPair{"apertium-swe-nor", "swe", "nor", true},
    KnownPair{"apertium-urd-hin", "urd", "hin", true},
};

// An empty iso1 marks a tag that could not be used; callers test for that.
struct Codes {
    // Holds a three-letter code for a language that has no two-letter one, such as "ast".
    std::string iso1; // "en"
    std::string iso3; // "eng"
};

// Apertium names languages by ISO 639-3 codes in newer pairs and by ISO 639-1 codes in older ones.
Codes codesOf(const std::string& bcp47)
{
    UErrorCode status = U_ZERO_ERROR;
    // Only the language part is used later, so "en-US" and "en-GB" both give "en" and "eng".
    icu::Locale locale = icu::Locale::forLanguageTag(text::trimmed(bcp47), status);
    if (U_FAILURE(status) || locale.isBogus())
        return {};
    Codes codes{text::lowercased(locale.getLanguage()), text::lowercased(locale.getISO3Language())};
    // A language ICU has no three-letter code for keeps the code it came with.
    if (codes.iso3.empty())
        codes.iso3 = codes.iso1;
    // Norwegian Bokmål is "nob" in Apertium; ICU's three-letter code for "nb" is "nob" already.
    return codes;
}

std::vector<std::string> modeCandidates(const LanguagePair& pair)
{
    const Codes s = codesOf(pair.source), t = codesOf(pair.target);
    if (s.iso1.empty() || t.iso1.empty())
        return {};
    // Order is preference, as the first installed name wins. English to Spanish gives eng-spa,
    // en-es, eng-es, en-spa.
    std::vector<std::string> modes{s.iso3 + "-" + t.iso3, s.iso1 + "-" + t.iso1, s.iso3 + "-" + t.iso1,
                                   s.iso1 + "-" + t.iso3};
    // unique drops neighbouring repeats, so four equal names shrink to one. A repeat further apart
    // only means another look for the same file.
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    return modes;
}

std::string pairName(const LanguagePair& pair)
{
    return pair.source + "→" + pair.target;
}

// Starts the whole Apertium command afresh for each text, so no state passes from one call to the
// next.
class ApertiumSession : public TranslationSession {
public:
    ApertiumSession(ApertiumOptions options, std::string mode) : m_options(std::move(options)), m_mode(std::move(mode))
    {
    }

    std::string translate(std::string_view text, const CancellationToken& cancellation) override
    {
        // -u leaves out the '*' Apertium puts before words it does not know; -f txt keeps the
        // text's own line breaks and characters out of the pipeline's markup.
        const std::vector<std::string> arguments{m_options.command,       "-u",  "-f", "txt", "-d",
                                                 m_options.dataDirectory, m_mode};
        std::string input(text);
        std::replace(input.begin(), input.end(), '\0', ' '); // Apertium's stream flush character
        const ProcessResult result = runProcess(arguments, input, m_options.timeout, cancellation);
        if (result.exitCode != 0) {
            // At most 200 bytes of the error output go into the message; if there is none, the
            // message ends after the status.
            std::string detail = text::trimmed(result.errorOutput);
            if (detail.size() > 200)
                detail.resize(200);
            throw TranslationError(TranslationErrorKind::engineFailed,
                                   "Apertium " + m_mode + " ended with status " + std::to_string(result.exitCode) +
                                       (detail.empty() ? std::string() : ": " + detail));
        }
        return result.output;
    }

private:
    ApertiumOptions m_options;
    std::string m_mode;
};

// The pair's pipeline kept running in null-flush mode: each request is the text deformatted as
// apertium-destxt does it and ended by a NUL, and the answer up to the next NUL is reformatted as
// apertium-retxt does it. Both are done here, which spares two program starts per caption.
class WarmApertiumSession : public TranslationSession {
public:
    WarmApertiumSession(ApertiumOptions options, const std::string& mode) : m_options(std::move(options))
    {
        // The mode file holds the pipeline as shell text. It is printed and parsed into argument
        // lists, once per session, and a failure here throws, so a session exists only with a
        // pipeline.
        const auto modeFile = (std::filesystem::path(m_options.dataDirectory) / "modes" / (mode + ".mode")).string();
        // The empty token means the caller cannot cancel this step; only the timeout limits it.
        const ProcessResult printed = runProcess({"apertium-wblank-mode", "-z", modeFile}, {}, m_options.timeout, {});
        if (printed.exitCode != 0)
            throw TranslationError(TranslationErrorKind::engineFailed, "could not read the Apertium mode " + mode);
        // -n: words the pair does not know come out as they are, without Apertium's '*' mark.
        m_pipeline = std::make_unique<Pipeline>(parseModePipeline(printed.output, "-n"));
    }

    std::string translate(std::string_view text, const CancellationToken& cancellation) override
    {
        std::string input(text);
        // A NUL inside the text would end the request early and split its answer in two, leaving
        // the second part in the stream for the next call.
        std::replace(input.begin(), input.end(), '\0', ' ');
        // The terminator is appended as a char, since a string literal "\0" would count as empty
        // and add nothing.
        const std::string answer =
            m_pipeline->exchange(apertiumDeformatText(input) + '\0', '\0', m_options.timeout, cancellation);
        return apertiumReformatText(answer);
    }

private:
    ApertiumOptions m_options;
    std::unique_ptr<Pipeline> m_pipeline;
};

} // namespace

// Splits a printed mode into stages, each a program with its arguments, and puts generatorOption
// in place of $1. With "-n", "lt-proc 'a.bin' | lt-proc $1 'b.bin'" gives {lt-proc, a.bin} and
// {lt-proc, -n, b.bin}. It understands only words, single quotes and bars; other shell syntax
// throws, because taking it literally would run something different from what the mode says.
std::vector<std::vector<std::string>> parseModePipeline(std::string_view pipeline, const std::string& generatorOption)
{
    // Throws every time; the return type only lets callers write "return refuse(...)".
    auto refuse = [](const std::string& why) -> std::vector<std::vector<std::string>> {
        throw TranslationError(TranslationErrorKind::engineFailed, "unexpected Apertium mode pipeline: " + why);
    };
    std::vector<std::vector<std::string>> stages(1);
    std::string word;
    // Kept apart from word.empty() so that '' yields an empty argument instead of vanishing.
    bool inWord = false;
    auto endWord = [&] {
        if (!inWord)
            return;
        if (word == "$1") {
            // With an empty option the placeholder disappears, rather than leaving an empty
            // argument behind.
            if (!generatorOption.empty())
                stages.back().push_back(generatorOption);
        } else if (word == "$2") {
            // the tagger's option, unused
        } else {
            stages.back().push_back(word);
        }
        word.clear();
        inWord = false;
    };
    for (std::size_t i = 0; i < pipeline.size(); ++i) {
        const char c = pipeline[i];
        if (c == '\'') {
            const auto close = pipeline.find('\'', i + 1);
            if (close == std::string_view::npos)
                return refuse("unterminated quote");
            // Quoted text joins the word in progress, so a'b c'd is the single word "ab cd".
            word.append(pipeline.substr(i + 1, close - i - 1));
            inWord = true;
            i = close;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            endWord();
        } else if (c == '|') {
            // The word before the bar is still pending; the stage would look empty if it were not
            // ended first.
            endWord();
            if (stages.back().empty())
                return refuse("empty stage");
            stages.emplace_back();
        } else if (std::string_view("\"`;&<>(){}*?~\\").find(c) != std::string_view::npos ||
                   (c == '$' &&
                    !(i + 1 < pipeline.size() && (pipeline[i + 1] == '1' || pipeline[i + 1] == '2') && !inWord))) {
            // A dollar sign passes only at the start of a word and before 1 or 2, so "$HOME" and
            // "x$1" both end up here.
            return refuse(std::string("'") + c + "'");
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    // The text may stop without a blank after its last word. Empty text, or a bar with nothing
    // after it, leaves an empty last stage and is refused.
    endWord();
    if (stages.back().empty())
        return refuse("empty stage");
    return stages;
}

// Puts text into Apertium's stream format: special characters get a backslash, blanks other than a
// single space go into square brackets, and ".[]" marks the end of a sentence. "Hi  there" becomes
// "Hi[  ]there.[]". apertiumReformatText undoes each of these.
std::string apertiumDeformatText(std::string_view text)
{
    // '~' is treated as a blank, so it travels inside brackets: "a~b" becomes "a[~]b.[]".
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '~'; };
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 4);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!isBlank(c)) {
            if (std::string_view("/<>{}[]^$@\\").find(c) != std::string_view::npos)
                out.push_back('\\');
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isBlank(text[end]))
            ++end;
        const std::string_view run = text.substr(i, end - i);
        // A blank line or the end of the text closes a sentence even without punctuation, so words
        // on either side of a paragraph break are not translated as one sentence. The mark goes
        // before the blanks: "Hi\n" gives "Hi.[][\n]".
        if (end == text.size() || run.find("\n\n") != std::string_view::npos ||
            run.find("\n\r\n") != std::string_view::npos)
            out += ".[]";
        // A run consists of blanks only, so nothing inside the brackets needs a backslash.
        if (run == " ")
            out += ' ';
        else
            out.append("[").append(run).append("]");
        i = end;
    }
    // Text ending in blanks got its mark in the loop. This covers the other endings and empty
    // text, so each request closes with exactly one final mark.
    if (text.empty() || !isBlank(text.back()))
        out += ".[]";
    return out;
}

// Reads the translated stream in one pass and removes what apertiumDeformatText added:
// "Hola.[][\n]" becomes "Hola" and a line break.
std::string apertiumReformatText(std::string_view stream)
{
    std::string out;
    out.reserve(stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const char c = stream[i];
        // Tested first, so that an escaped bracket is taken as text and does not open a block.
        if (c == '\\' && i + 1 < stream.size()) {
            out.push_back(stream[++i]);
        } else if (c == '.' && stream.substr(i + 1, 2) == "[]") {
            // Only a full stop directly followed by "[]" is dropped. In "Hi..[]" the first one
            // belongs to the text and stays.
            i += 2;
        } else if (c == '[') {
            const auto close = stream.find(']', i + 1);
            if (close == std::string_view::npos) {
                // With no closing bracket the rest is kept as it stands, so no text is lost.
                out.append(stream.substr(i + 1));
                break;
            }
            out.append(stream.substr(i + 1, close - i - 1));
            i = close;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Returns the mode's name without ".mode", ready for either kind of session.
std::optional<std::string> apertiumInstalledMode(const std::string& dataDirectory, const LanguagePair& pair)
{
    for (const auto& mode : modeCandidates(pair)) {
        std::error_code ec;
        // With an error code, a folder that cannot be read counts as not installed instead of
        // throwing.
        if (std::filesystem::is_regular_file(std::filesystem::path(dataDirectory) / "modes" / (mode + ".mode"), ec))
            return mode;
    }
    return std::nullopt;
}

// Dutch to Afrikaans finds apertium-afr-nld through its reverse direction. An unusable tag has
// empty codes, which match no entry.
std::optional<std::string> apertiumPackage(const LanguagePair& pair)
{
    const Codes s = codesOf(pair.source), t = codesOf(pair.target);
    for (const auto& known : kKnownPairs) {
        if ((s.iso3 == known.source && t.iso3 == known.target) ||
            (known.bothWays && s.iso3 == known.target && t.iso3 == known.source))
            return std::string(known.package);
    }
    return std::nullopt;
}

ApertiumEngine::ApertiumEngine(ApertiumOptions options) : m_options(std::move(options)) {}

bool ApertiumEngine::isAvailable() const
{
    // Looks only for the program; whether any pair is installed is a matter for availability().
    return !findExecutable(m_options.command).empty();
}

Availability ApertiumEngine::availability(const LanguagePair& pair) const
{
    if (codesOf(pair.source).iso1.empty() || codesOf(pair.target).iso1.empty())
        return Availability::unsupported;
    std::error_code ec;
    const auto modes = std::filesystem::path(m_options.dataDirectory) / "modes";
    // A folder that does not exist sets no error, so the pair can still be reported as supported
    // below. Unknown is for a lookup that itself failed, for example for lack of permission.
    if (!std::filesystem::exists(modes, ec) && ec)
        return Availability::unknown;
    if (apertiumInstalledMode(m_options.dataDirectory, pair))
        return Availability::installed;
    return apertiumPackage(pair) ? Availability::supported : Availability::unsupported;
}

std::unique_ptr<TranslationSession> ApertiumEngine::makeSession(const LanguagePair& pair)
{
    if (auto mode = apertiumInstalledMode(m_options.dataDirectory, pair)) {
        if (m_options.warm)
            return std::make_unique<WarmApertiumSession>(m_options, *mode);
        return std::make_unique<ApertiumSession>(m_options, *mode);
    }
    prepare(pair); // throws the reason
    // Reached only if the mode appeared between the two lookups, since prepare then returns
    // without throwing.
    throw TranslationError(TranslationErrorKind::notInstalled,
                           "the language pair " + pairName(pair) + " is not installed");
}

// Installs nothing: it returns if the mode is there, and otherwise throws notInstalled with the
// package to get, or unsupportedPair if the table lists none.
void ApertiumEngine::prepare(const LanguagePair& pair)
{
    if (apertiumInstalledMode(m_options.dataDirectory, pair))
        return;
    if (auto package = apertiumPackage(pair))
        throw TranslationError(TranslationErrorKind::notInstalled,
                               "the language pair " + pairName(pair) + " needs the package " + *package +
                                   "; install it with the system's package manager");
    throw TranslationError(TranslationErrorKind::unsupportedPair, "Apertium has no language pair " + pairName(pair));
}

} // namespace parlune::on_device_translation
