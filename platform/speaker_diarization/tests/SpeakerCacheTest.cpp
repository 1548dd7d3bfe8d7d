#include "platform/speaker_diarization/SpeakerCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace parlune::diarization;

namespace {

const float kNegInf = -std::numeric_limits<float>::infinity();
const double ln2 = std::log(2.0);

// Two speakers, a cache of 8 with one silence slot each: 3 frames per speaker, the best 2 boosted
// strongly and the best 4 weakly, a speaker's overlap dropped once it has 1 clean frame.
SpeakerCacheSettings eightSlots()
{
    SpeakerCacheSettings s;
    s.cacheLength = 8;
    s.silenceFramesPerSpeaker = 1;
    return s;
}

// Ten frames of two speakers: clean frames of each, an overlap (3), silence (4) and, past the cache
// length, two latest frames (8, 9).
Rows tenFrames()
{
    return Rows(2, {0.9f,  0.1f,  0.8f, 0.3f, 0.1f,  0.9f, 0.6f, 0.7f, 0.1f, 0.1f,
                    0.95f, 0.05f, 0.2f, 0.6f, 0.75f, 0.2f, 0.1f, 0.8f, 0.9f, 0.1f});
}

Rows frameNumbers(std::int64_t n)
{
    Rows r(1);
    for (std::int64_t t = 0; t < n; ++t)
        r.values.push_back(static_cast<float>(t));
    return r;
}

} // namespace

TEST(SpeakerCacheScores, FollowLogOddsDisablingAndBoostsWorkedByHand)
{
    // score = log max(p, .25) + Σ other log max(1 − p', .25) + log 2, then the boosts; −inf where
    // the speaker is silent, or overlapped while it has clean frames.
    struct Cell {
        int frame, speaker;
        double expected;
    };
    const double strong = 2 * ln2, weak = ln2;
    const std::vector<Cell> cells = {
        {5, 0, std::log(0.95 * 0.95 * 2) + strong + weak},      // best of speaker 0
        {9, 0, std::log(0.9 * 0.9 * 2) + 0.05 + strong + weak}, // latest frame, second best
        {0, 0, std::log(0.9 * 0.9 * 2) + weak},
        {7, 0, std::log(0.75 * 0.8 * 2) + weak},
        {1, 0, std::log(0.8 * 0.7 * 2)}, // fifth: no boost
        {3, 0, kNegInf},                 // overlap (score ≤ 0) of a speaker with clean frames
        {3, 1, kNegInf},
        {6, 1, kNegInf}, // log 0.96 < 0
        {4, 0, kNegInf}, // silence
        {1, 1, kNegInf}, // p = 0.3
        {2, 1, std::log(0.9 * 0.9 * 2) + strong + weak},
        {8, 1, std::log(0.8 * 0.9 * 2) + 0.05 + strong + weak},
    };
    const std::vector<float> scores = compressionScores(tenFrames(), eightSlots());
    ASSERT_EQ(scores.size(), 20u);
    for (const Cell& c : cells) {
        const float got = scores[static_cast<std::size_t>(c.frame * 2 + c.speaker)];
        if (std::isinf(c.expected))
            EXPECT_EQ(got, kNegInf) << c.frame << "," << c.speaker;
        else
            EXPECT_NEAR(got, c.expected, 1e-5) << c.frame << "," << c.speaker;
    }

    // With 3 clean frames required, speaker 1 (2 clean frames) keeps its overlapped ones.
    SpeakerCacheSettings strict = eightSlots();
    strict.minPositiveScoresRate = 1.0f;
    const std::vector<float> relaxed = compressionScores(tenFrames(), strict);
    EXPECT_NEAR(relaxed[6 * 2 + 1], std::log(0.6 * 0.8 * 2) + weak, 1e-5);
    EXPECT_NEAR(relaxed[3 * 2 + 1], std::log(0.7 * 0.4 * 2) + weak, 1e-5);
    EXPECT_EQ(relaxed[3 * 2 + 0], kNegInf);
}

TEST(SpeakerCacheCompression, KeepsEachSpeakersBestFramesGroupedBySpeakerThenTime)
{
    const CompressedCache c = compressSpeakerCache(frameNumbers(10), tenFrames(), {42.0f}, eightSlots());
    // Speaker 0: frames 0, 5, 7, 9 and its silence slot; speaker 1: frames 2, 8 and its silence slot.
    EXPECT_EQ(c.frames, (std::vector<std::int64_t>{0, 5, 7, 9, -1, 2, 8, -1}));
    EXPECT_EQ(c.embeddings.values, (std::vector<float>{0, 5, 7, 9, 42, 2, 8, 42}));
    const Rows p = tenFrames();
    EXPECT_EQ(c.preds.values, (std::vector<float>{p.row(0)[0], p.row(0)[1], p.row(5)[0], p.row(5)[1], p.row(7)[0],
                                                  p.row(7)[1], p.row(9)[0], p.row(9)[1], 0, 0, p.row(2)[0], p.row(2)[1],
                                                  p.row(8)[0], p.row(8)[1], 0, 0}));
}

TEST(SpeakerCacheCompression, SlotsWithoutAnActiveFrameTakeTheMeanSilence)
{
    Rows preds(2);
    for (int t = 0; t < 9; ++t) {
        preds.values.push_back(t == 1 || t == 3 ? 0.9f : 0.1f);
        preds.values.push_back(0.1f);
    }
    const CompressedCache c = compressSpeakerCache(frameNumbers(9), preds, {-1.0f}, eightSlots());
    EXPECT_EQ(c.frames, (std::vector<std::int64_t>{1, 3, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(c.embeddings.values, (std::vector<float>{1, 3, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(c.preds.row(2)[0], 0.0f);
}

TEST(SpeakerCacheCompression, EqualScoresKeepTheEarliestFrame)
{
    // Two slots, no boosts but the latest one: speaker 1's frame 0 takes one slot, and speaker 0's
    // frames 2 and 4 (equal probabilities, both among the latest) tie for the other; every other cell
    // is −inf. The earlier of the two stays.
    SpeakerCacheSettings s;
    s.cacheLength = 2;
    s.silenceFramesPerSpeaker = 0;
    s.strongBoostRate = 0;
    s.weakBoostRate = 0;
    Rows preds(2, {0.1f, 0.99f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f});
    const std::vector<float> scores = compressionScores(preds, s);
    ASSERT_EQ(scores[2 * 2], scores[4 * 2]);
    ASSERT_GT(scores[0 * 2 + 1], scores[2 * 2]);
    EXPECT_EQ(std::count(scores.begin(), scores.end(), kNegInf), 9);
    const CompressedCache c = compressSpeakerCache(frameNumbers(6), preds, {-1.0f}, s);
    EXPECT_EQ(c.frames, (std::vector<std::int64_t>{2, 0}));
}

TEST(SpeakerCacheUpdate, MovesOverflowToTheCacheAndCompressesItWithThisStepsActivities)
{
    SpeakerCacheSettings s;
    s.fifoLength = 4;
    s.cacheLength = 6;
    s.updatePeriod = 2;
    s.silenceFramesPerSpeaker = 1;
    auto chunkOf = [](float first) { return Rows(1, {first, first + 1, first + 2}); };
    auto activities = [](std::int64_t rows, unsigned salt) {
        Rows a(2);
        for (std::int64_t i = 0; i < rows; ++i)
            for (int k = 0; k < 2; ++k)
                a.values.push_back(0.5f + 0.45f * std::sin(static_cast<float>(i * 1.3 + k * 2.1 + salt)));
        return a;
    };
    SpeakerCacheState state;

    // 1: the chunk fits the FIFO.
    Rows a1 = activities(3, 1);
    EXPECT_EQ(streamingUpdate(state, chunkOf(0), a1, s).values, a1.values);
    EXPECT_EQ(state.fifo.values, (std::vector<float>{0, 1, 2}));

    // 2: 3 + 3 > 4: two frames (the update period) move to the cache; frame 0 is silent now.
    Rows a2 = activities(6, 2);
    a2.values[0] = a2.values[1] = 0.05f;
    streamingUpdate(state, chunkOf(3), a2, s);
    EXPECT_EQ(state.cache.values, (std::vector<float>{0, 1}));
    EXPECT_EQ(state.fifo.values, (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(state.fifoPreds.values, std::vector<float>(a2.values.begin() + 4, a2.values.end()));
    EXPECT_EQ(state.meanSilence, std::vector<float>{0.0f});
    EXPECT_EQ(state.silenceFrames, 1);
    EXPECT_FALSE(state.cacheHasPreds);

    // 3: the chunk less the room left (3 − 4 + 4 = 3) moves; frame 4 is silent.
    Rows a3 = activities(9, 3);
    a3.values[2 * 4] = 0.1f;
    a3.values[2 * 4 + 1] = 0.05f;
    streamingUpdate(state, chunkOf(6), a3, s);
    EXPECT_EQ(state.cache.values, (std::vector<float>{0, 1, 2, 3, 4}));
    EXPECT_EQ(state.fifo.values, (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(state.meanSilence, std::vector<float>{2.0f}); // (0 + 4) / 2
    EXPECT_EQ(state.silenceFrames, 2);

    // 4: the cache overflows (8 > 6); the first compression scores all eight frames by this step's
    // activities (rows 0–4 for the cache, 5–7 for the frames leaving the FIFO).
    Rows a4 = activities(12, 4);
    const Rows chunkPreds = streamingUpdate(state, chunkOf(9), a4, s);
    EXPECT_EQ(chunkPreds.values, std::vector<float>(a4.values.begin() + 18, a4.values.end()));
    Rows scored(2);
    scored.append(a4, 0, 8);
    const CompressedCache expected = compressSpeakerCache(frameNumbers(8), scored, {2.0f}, s);
    EXPECT_EQ(state.cache.count(), 6);
    EXPECT_EQ(state.cache.values, expected.embeddings.values);
    EXPECT_EQ(state.cachePreds.values, expected.preds.values);
    EXPECT_TRUE(state.cacheHasPreds);
    EXPECT_EQ(state.fifo.values, (std::vector<float>{8, 9, 10, 11}));
}
