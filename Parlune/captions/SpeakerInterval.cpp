/*
 * Finds the one speaker who covers enough of a time range by clipping the intervals to it and
 * measuring their union.
 */
#include "Parlune/captions/SpeakerInterval.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

namespace parlune {

SpeakerInterval::Outcome SpeakerInterval::dominantSpeaker(const std::vector<SpeakerInterval>& intervals, double start,
                                                          double end)
{
    // Written as !(start < end) to reject empty and reversed ranges alike.
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end))
        return NoSpeaker{};

    std::vector<std::pair<double, double>> pieces;
    std::set<std::int64_t> speakers;
    for (const auto& interval : intervals) {
        if (!std::isfinite(interval.start) || !std::isfinite(interval.end) || interval.speaker < 0)
            continue;
        const double a = std::max(start, interval.start);
        const double b = std::min(end, interval.end);
        // Intervals that merely touch the range add nothing.
        if (a < b) {
            pieces.emplace_back(a, b);
            speakers.insert(interval.speaker);
        }
    }
    if (speakers.empty())
        return NoSpeaker{};
    // Decided before coverage, so even a sliver of a second speaker counts.
    if (speakers.size() > 1)
        return SeveralSpeakers{};

    std::stable_sort(pieces.begin(), pieces.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    double cursor = start;
    double coverage = 0;
    for (const auto& [a, b] : pieces) {
        // Counts only time past the cursor, so overlaps are not counted twice: 0–2 and 1–3 add 2
        // and 1.
        coverage += std::max(0.0, b - std::max(cursor, a));
        cursor = std::max(cursor, b);
    }
    const double length = end - start;
    const double half = length * 0.5;
    // A 0.3 s range needs 0.15 s here; for 10 s the share below governs, asking for 3.5 s.
    if (coverage < std::min(0.2, half))
        return NoSpeaker{};
    if (coverage / length < 0.35)
        return NoSpeaker{};
    return *speakers.begin();
}

} // namespace parlune
