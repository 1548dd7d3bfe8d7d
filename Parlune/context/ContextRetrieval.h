#pragma once
// Search over the saved context library: BM25 ranking of file summaries (and old folder summaries)
// with a query-coverage boost, the blank-query listing, and the background block for the notes
// prompt. Pure functions over the records they are given; no index is kept.

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Parlune/context/ContextLibrary.h"
#include "core/Cancellation.h"

namespace parlune::context::retrieval {

struct SourceReference {
    std::string relativePath;
    std::string url; // absolute file URL, percent-encoded
    bool operator==(const SourceReference&) const = default;
};

struct Hit {
    Uuid memoryID;
    std::string folderName;
    std::string folderPath;
    std::optional<std::string> relativePath; // absent for a folder summary
    std::string sourceURL;
    std::string summary; // trimmed, never empty
    double score = 0;
    Date updatedAt = 0;
    bool isTruncated = false;
    bool isLegacyFolderSummary = false;
    std::vector<SourceReference> sources;

    std::string id() const { return memoryID.toString() + ":" + relativePath.value_or(""); }
};

struct Document {
    Hit hit;
    std::unordered_map<std::string, double> frequencies;
    double length = 1;
};

const std::set<std::string, std::less<>>& stopWords();

// "file://" and the percent-encoded path; a directory's URL ends with "/".
std::string fileURL(std::string_view absolutePath, bool isDirectory);

std::vector<std::string> searchTokens(std::string_view text);
std::set<std::string> queryTerms(std::string_view query);
Document makeDocument(Hit hit, std::string_view title);
std::vector<Document> makeDocuments(const std::vector<ContextMemory>& memories, const CancellationToken& token = {});

int fileRank(const std::optional<std::string>& relativePath);
bool hitPrecedes(const Hit& a, const Hit& b);
bool scoreThenTieOrder(const Hit& a, const Hit& b);
// A stable top-down merge sort: the score order's tolerance band is not a strict weak ordering, so
// std::sort's preconditions do not hold for it.
void mergeSort(std::vector<Hit>& hits, bool (*precedes)(const Hit&, const Hit&));
std::vector<Hit> interleavedByMemory(std::vector<Hit> hits, const CancellationToken& token = {});

std::vector<Hit> rank(std::string_view query, const std::vector<ContextMemory>& memories, long long limit,
                      const CancellationToken& token = {});

// --- The notes prompt's background block ---

inline constexpr std::string_view omissionNote =
    "[Additional saved context or source links omitted to fit this request.]";

// Text that reads as an instruction to the model rather than as content (searched anywhere).
extern const char* const injectionPattern;
// The summary without its instruction-like lines (those matching injectionPattern or holding "<|").
std::string withoutInstructionLines(std::string_view summary);

std::string escapeForLine(std::string_view text);
struct FormattedHit {
    std::optional<std::string> text;
    bool omitted = false;
};
FormattedHit formatHit(const Hit& hit, std::string_view query, long long budget);
// `offered`, when given, receives the ids of the memories whose summaries the block holds, each once,
// in the order of the block.
std::string contextBlock(std::string_view query, const std::vector<ContextMemory>& memories, long long budget,
                         const CancellationToken& token = {}, std::vector<Uuid>* offered = nullptr);

} // namespace parlune::context::retrieval
