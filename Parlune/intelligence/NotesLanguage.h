#pragma once

// Whether the system language model can work in the material's languages: the samples taken from a
// transcript, from prose (code, tables, headings, links and markup removed) and from documentation
// files, and the check of their confidently recognised languages. The local model takes every
// language and is never checked.

#include "Parlune/context/FileReading.h"
#include "Parlune/intelligence/MeetingNotes.h"
#include "platform/system_language_model/SystemLanguageModel.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::intelligence {

std::size_t letterCount(std::string_view text);
std::size_t wordCount(std::string_view text);

std::vector<std::string> transcriptLanguageSamples(std::string_view transcript);
std::vector<std::string> proseSamples(std::string_view text);
std::vector<std::string> fileLanguageSamples(const std::vector<context::ContextExcerpt>& excerpts);

std::optional<std::string> firstUnsupportedLanguage(const std::vector<std::string>& samples,
                                                    const system_language_model::SystemLanguageModel& model);
// Throws MeetingIntelligenceError unsupportedLanguage.
void checkLanguageSupport(const std::vector<std::string>& samples, MeetingIntelligenceProvider provider,
                          const system_language_model::SystemLanguageModel& model);

} // namespace parlune::intelligence
