#pragma once

// The languages offered in the pickers and the normaliser of language identifiers.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parlune {

struct SupportedLanguage {
    std::string_view code;
    std::string_view name; // English name shown in the pickers
};

// 32 rows, "auto" (Auto-detect) first.
std::span<const SupportedLanguage> supportedLanguages();
// The same rows without "auto": the target languages of the cloud realtime translation.
std::span<const SupportedLanguage> targetLanguages();
// 20 rows, English first: the target languages of the translation language pickers and menus.
std::span<const SupportedLanguage> targetLanguageTable();

// The language code of a locale identifier: nothing for "auto", the empty text, "und", "mul", "zxx"
// and codes that are not ISO language codes; Chinese is told apart by script ("zh-Hans", "zh-Hant",
// from the script or, failing that, the region) or stays "zh"; any other language gives its code
// alone ("en-US" gives "en").
std::optional<std::string> normalizedLanguageCode(std::string_view identifier);

} // namespace parlune
