#pragma once
// Phrases the recognizer should favour: the user's custom vocabulary first, then names, file names
// and terms mined from the saved context that best matches. Every phrase is sanitised; mined ones
// must also look like useful terms. At most 64 phrases and 2048 characters in all.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Parlune/context/ContextLibrary.h"
#include "core/Cancellation.h"

namespace parlune::context::vocabulary {

inline constexpr std::size_t maxPhrases = 64;
inline constexpr std::size_t maxTotalCharacters = 2048;

const std::set<std::string, std::less<>>& stopWords();
std::string foldedKey(std::string_view phrase);
std::optional<std::string> sanitizedPhrase(std::string_view text);
bool isUsefulTerm(std::string_view phrase);
std::vector<std::string> candidateTerms(std::string_view text, const CancellationToken& token = {});

std::vector<std::string> vocabularyTerms(std::string_view customText, const std::vector<ContextMemory>& memories,
                                         std::string_view query, bool enabled, const CancellationToken& token = {});

} // namespace parlune::context::vocabulary
