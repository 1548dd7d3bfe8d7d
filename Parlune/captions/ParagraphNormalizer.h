#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlune {

// Uniform line breaks, single spaces, one blank line between paragraphs, and long paragraphs split at
// sentence ends into readable blocks.
std::string normalizedParagraphs(std::string_view text);

// The blocks of one paragraph (already single-spaced): whole when short, else cut at sentence ends.
std::vector<std::string> paragraphChunks(std::string_view paragraph);

} // namespace parlune
