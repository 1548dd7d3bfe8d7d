#pragma once

// Reading a model folder's tokenizer files. The vocabulary and merges make up nearly all of a 30 MB
// tokenizer.json, so they are read straight from the SAX stream into one arena; every other member
// becomes a small DOM.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlune::language_model::detail {

struct RawModel {
    std::string arena;                                               // every vocabulary and merge string
    std::vector<std::pair<std::uint32_t, std::uint32_t>> vocabSpans; // (offset, length) per id
    std::vector<std::int64_t> vocabIds;
    std::vector<std::array<std::uint32_t, 4>> mergeSpans; // offsetA, lengthA, offsetB, lengthB
    bool sawVocab = false;
    bool sawMerges = false;
};

// The parsed file: its members other than the vocabulary and merges, and those two raw.
struct TokenizerFile {
    nlohmann::json root; // an object with a "model" object
    RawModel raw;
};

// Parses tokenizer.json; throws TokenizerError (invalidFile) for text that is not such a file.
TokenizerFile parseTokenizerFile(std::string_view text);
// Parses tokenizer_config.json: an object, or an empty one for empty text.
nlohmann::json parseTokenizerConfig(std::string_view text);

// A member of a parsed object by reference (a subtree is never copied), null when absent.
const nlohmann::json& member(const nlohmann::json& object, const char* key);

struct FileData {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string_view view() const { return {bytes.get(), size}; }
};

// The whole file; throws TokenizerError (missingFile) when it cannot be read.
FileData readFile(const std::filesystem::path& path);

} // namespace parlune::language_model::detail
