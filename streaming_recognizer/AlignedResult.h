#pragma once

// Timed tokens, their grouping into sentences, and the merges that join the token lists of
// overlapping audio chunks. Pure computation on values.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Error.h"

namespace parlune::asr {

struct NemoAlignedToken {
    std::int64_t id = 0;
    std::string text; // the piece as displayed, word-boundary mark already a space
    double start = 0;
    double duration = 0;

    double end() const { return start + duration; }
};

class NemoAlignedSentence {
public:
    // Keeps `text` as given; stores the tokens stably sorted by start.
    NemoAlignedSentence(std::string text, std::vector<NemoAlignedToken> tokens);

    const std::string& text() const { return m_text; }
    const std::vector<NemoAlignedToken>& tokens() const { return m_tokens; }
    double start() const;
    double end() const;
    double duration() const;

private:
    std::string m_text;
    std::vector<NemoAlignedToken> m_tokens;
};

// One sentence in the form handed out to callers: "text", "start", "end".
struct SegmentRecord {
    std::string text;
    double start = 0;
    double end = 0;
    bool operator==(const SegmentRecord&) const = default;
};

std::vector<SegmentRecord> segmentRecords(const std::vector<NemoAlignedSentence>& sentences);

class NemoAlignedResult {
public:
    // Trims white space and line breaks at both ends of `text`.
    NemoAlignedResult(std::string_view text, std::vector<NemoAlignedSentence> sentences);

    const std::string& text() const { return m_text; }
    const std::vector<NemoAlignedSentence>& sentences() const { return m_sentences; }
    std::vector<SegmentRecord> segments() const { return segmentRecords(m_sentences); }

private:
    std::string m_text;
    std::vector<NemoAlignedSentence> m_sentences;
};

enum class NemoAlignmentErrorKind { noStrongOverlap };
class NemoAlignmentError : public TypedError<NemoAlignmentErrorKind> {
public:
    explicit NemoAlignmentError(NemoAlignmentErrorKind kind) : TypedError(kind, "noStrongOverlap") {}
};

bool endsSentence(const std::vector<NemoAlignedToken>& tokens, std::size_t index);
std::vector<NemoAlignedSentence> groupTokensIntoSentences(const std::vector<NemoAlignedToken>& tokens);
NemoAlignedResult makeAlignedResult(std::vector<NemoAlignedSentence> sentences);

// Both lists in ascending start order with ends in the same order.
// Throws NemoAlignmentError(noStrongOverlap) when the longest matching run is too short.
std::vector<NemoAlignedToken> mergeByContiguousRun(const std::vector<NemoAlignedToken>& a,
                                                   const std::vector<NemoAlignedToken>& b, double overlap);
std::vector<NemoAlignedToken> mergeByCommonSubsequence(const std::vector<NemoAlignedToken>& a,
                                                       const std::vector<NemoAlignedToken>& b, double overlap);

} // namespace parlune::asr
