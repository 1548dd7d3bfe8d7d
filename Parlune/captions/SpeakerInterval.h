#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace parlune {

// A stretch of the recording attributed to one speaker, in seconds from the recording's first sample.
struct SpeakerInterval {
    double start = 0;
    double end = 0;
    std::int64_t speaker = 0;

    bool operator==(const SpeakerInterval&) const = default;

    struct NoSpeaker {
        bool operator==(const NoSpeaker&) const = default;
    };
    struct SeveralSpeakers {
        bool operator==(const SeveralSpeakers&) const = default;
    };
    using Outcome = std::variant<NoSpeaker, std::int64_t, SeveralSpeakers>;

    // Which speaker a caption spanning [start, end) belongs to: exactly one overlapping speaker that covers
    // at least 35 % of the range and at least min(0.2 s, half the range); any second speaker makes it several.
    static Outcome dominantSpeaker(const std::vector<SpeakerInterval>& intervals, double start, double end);
};

} // namespace parlune
