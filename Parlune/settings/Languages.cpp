/*
 * Holds the fixed language tables and reduces a locale identifier to a language code. The
 * normaliser lets ICU parse the identifier, accepts the result only if ICU lists it as an ISO
 * language, and then splits Chinese by script or region. The spans handed out view constant tables
 * that last as long as the program.
 */
#include "Parlune/settings/Languages.h"

#include <unicode/locid.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <vector>

namespace parlune {
namespace {

// The "auto" row must stay first: targetLanguages drops it by position, not by its code.
constexpr std::array<SupportedLanguage, 32> languageRows = {{
    {"auto", "Auto-detect"}, {"en", "English"},  {"zh", "Chinese"},    {"de", "German"},    {"es", "Spanish"},
    {"ru", "Russian"},       {"ko", "Korean"},   {"fr", "French"},     {"ja", "Japanese"},  {"pt", "Portuguese"},
    {"tr", "Turkish"},       {"pl", "Polish"},   {"ca", "Catalan"},    {"nl", "Dutch"},     {"ar", "Arabic"},
    {"sv", "Swedish"},       {"it", "Italian"},  {"id", "Indonesian"}, {"hi", "Hindi"},     {"fi", "Finnish"},
    {"vi", "Vietnamese"},    {"he", "Hebrew"},   {"uk", "Ukrainian"},  {"el", "Greek"},     {"ms", "Malay"},
    {"cs", "Czech"},         {"ro", "Romanian"}, {"da", "Danish"},     {"hu", "Hungarian"}, {"ta", "Tamil"},
    {"no", "Norwegian"},     {"th", "Thai"},
}};

constexpr std::array<SupportedLanguage, 20> targetRows = {{
    {"en", "English"},
    {"zh-Hans", "Chinese (Simplified)"},
    {"zh-Hant", "Chinese (Traditional)"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"pt-BR", "Portuguese (Brazil)"},
    {"ru", "Russian"},
    {"ar", "Arabic"},
    {"hi", "Hindi"},
    {"id", "Indonesian"},
    {"nl", "Dutch"},
    {"pl", "Polish"},
    {"th", "Thai"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
    {"vi", "Vietnamese"},
}};

// The set is built on the first call and reused; the language makes that initialisation safe
// between threads. ICU's list ends with a null pointer, which stops the loop.
const std::set<std::string, std::less<>>& isoLanguageCodes()
{
    static const std::set<std::string, std::less<>> codes = [] {
        std::set<std::string, std::less<>> all;
        for (const char* const* code = uloc_getISOLanguages(); *code; ++code)
            all.emplace(*code);
        return all;
    }();
    return codes;
}

// Splits at hyphens and underscores alike and drops empty parts: "zh_Hant--TW" gives "zh", "hant",
// "tw".
std::vector<std::string> lowercaseParts(std::string_view identifier)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : identifier) {
        if (c == '-' || c == '_') {
            if (!part.empty())
                parts.push_back(std::move(part));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is collected.
            part.clear();
        } else {
            // The cast matters because tolower is undefined for negative values, which a plain
            // char may hold for non-ASCII bytes.
            part.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    return parts;
}

} // namespace

std::span<const SupportedLanguage> supportedLanguages()
{
    return languageRows;
}

std::span<const SupportedLanguage> targetLanguages()
{
    return std::span<const SupportedLanguage>(languageRows).subspan(1);
}

std::span<const SupportedLanguage> targetLanguageTable()
{
    return targetRows;
}

std::optional<std::string> normalizedLanguageCode(std::string_view identifier)
{
    if (identifier.empty() || identifier == "auto")
        return std::nullopt;
    // ICU reads a C string and would stop at an embedded NUL, taking only the text before it as
    // the whole identifier.
    if (identifier.find('\0') != std::string_view::npos)
        return std::nullopt;
    // A string_view need not end in NUL, so the identifier is copied before its c_str is passed
    // on.
    const std::string id(identifier);
    const icu::Locale locale(id.c_str());
    if (locale.isBogus())
        return std::nullopt;
    const std::string language = locale.getLanguage();
    if (language.empty() || language == "und" || language == "mul" || language == "zxx")
        return std::nullopt;
    if (!isoLanguageCodes().contains(language))
        return std::nullopt;
    if (language == "zh") {
        // The script is looked for among whole parts in any letter case, and before the region, so
        // it wins: "zh-Hans-TW" gives "zh-Hans", while "zh-TW" gives "zh-Hant".
        const auto parts = lowercaseParts(identifier);
        if (std::ranges::find(parts, "hans") != parts.end())
            return "zh-Hans";
        if (std::ranges::find(parts, "hant") != parts.end())
            return "zh-Hant";
        const std::string_view region = locale.getCountry();
        if (region == "TW" || region == "HK" || region == "MO")
            return "zh-Hant";
        if (region == "CN" || region == "SG")
            return "zh-Hans";
        // Neither a known script nor a listed region, as in plain "zh", so the variant stays open.
        return "zh";
    }
    return language;
}

} // namespace parlune
