// The capture sample path: conversion of platform buffers, cleaning, silence, start-up timing and
// the two rings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "Parlune/capture/CaptureRingBuffer.h"
#include "Parlune/capture/SystemAudioProcessor.h"
#include "Parlune/capture/SystemAudioSamples.h"

using namespace parlune::capture;
using parlune::audio_capture::AudioBuffer;
using parlune::audio_capture::SampleFormat;

namespace {

// Feeds hand-built batches through the capture path, from the stateless conversion and cleaning
// steps, through the silence tracker and the two rings, to SystemAudioProcessor, which ties
// conversion, tracking and start-up events together. Ring tests use samples whose value is their
// own index, so a lost, repeated or reordered sample shows up as a wrong number. Buffers built
// here only borrow the vector's storage: the vector must stay alive and unresized until the buffer
// has been processed.
AudioBuffer floatBuffer(const std::vector<float>& interleaved, double rate, int channels = 1)
{
    AudioBuffer buffer;
    buffer.data = interleaved.data();
    buffer.byteCount = interleaved.size() * sizeof(float);
    buffer.frameCount = static_cast<std::int64_t>(interleaved.size()) / channels;
    buffer.sampleRate = rate;
    buffer.channelCount = channels;
    buffer.format = SampleFormat::float32;
    return buffer;
}

std::vector<float> ramp(std::size_t n, float step = 0.001f)
{
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(i) * step;
    return values;
}

// Index-coded samples (exact in float up to 2^24) so order and identity can be checked.
std::vector<float> indices(std::int64_t from, std::int64_t count)
{
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(from + i);
    return values;
}

} // namespace

TEST(SamplePath, resampledLengthFollowsTheInputRate)
{
    struct Case {
        double rate;
        std::size_t frames;
        std::size_t expected;
    };
    // The length is frames × 16000 / rate, rounded down: 1024 at 48000 gives 341.33, hence 341,
    // and 2 at 48000 gives 0.67, hence nothing. Rates up to one hertz away keep their length, but
    // 16001.5 is outside that band, so 1024 becomes 1023.9 and then 1023.
    for (const Case& c :
         {Case{48000, 1024, 341}, Case{44100, 441, 160}, Case{16000.5, 1024, 1024}, Case{15999.5, 1024, 1024},
          Case{16001.5, 1024, 1023}, Case{8000, 100, 200}, Case{48000, 2, 0}}) {
        const std::vector<float> input = ramp(c.frames);
        EXPECT_EQ(convertPlatformBuffer(floatBuffer(input, c.rate)).size(), c.expected) << "rate " << c.rate;
    }
}

TEST(SamplePath, ratesWithinOneHertzPassThroughUntouched)
{
    const std::vector<float> input = ramp(64);
    // Resampling would be visible here: 64 × 16000 / 16000.5 is 63.998, which would round down to
    // 63 samples.
    EXPECT_EQ(convertPlatformBuffer(floatBuffer(input, 16000.5)), input);
    EXPECT_EQ(convertPlatformBuffer(floatBuffer(input, 15999.5)), input);
}

TEST(SamplePath, resamplingInterpolatesLinearlyAndHoldsTheLastValue)
{
    // Step 1.5: positions 0, 1.5, 3, 4.5 over x = 0, 0.1, …
    const std::vector<float> x = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    const std::vector<float> down = resampleTo16k(x, 24000);
    ASSERT_EQ(down.size(), 4u);
    EXPECT_FLOAT_EQ(down[0], 0.0f);
    // Position 1.5 lies halfway between x[1] = 0.1 and x[2] = 0.2. Six inputs at step 1.5 give the
    // four outputs.
    EXPECT_FLOAT_EQ(down[1], 0.15f);
    EXPECT_FLOAT_EQ(down[2], 0.3f);
    EXPECT_FLOAT_EQ(down[3], 0.45f);

    // Step 0.5 upsampling: the ramp runs past the last input and is clipped to it.
    const std::vector<float> y = {0.0f, 0.2f, -0.2f};
    const std::vector<float> up = resampleTo16k(y, 8000);
    ASSERT_EQ(up.size(), 6u);
    // Three inputs at step 0.5 give six outputs, at positions 0 to 2.5. Position 1.5 falls midway
    // between 0.2 and -0.2 and gives 0; position 2.5 has no right-hand neighbour, so it repeats
    // y[2].
    const std::vector<float> expected = {0.0f, 0.1f, 0.2f, 0.0f, -0.2f, -0.2f};
    for (std::size_t i = 0; i < up.size(); ++i)
        EXPECT_NEAR(up[i], expected[i], 1e-6f) << i;
}

TEST(SamplePath, cleaningZeroesNonFiniteValuesAndClamps)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Infinities become 0 and not the nearest limit, so the finite check has to come before the
    // clamp: clamping first would turn inf into 1.
    std::vector<float> batch = {std::nanf(""), inf, -inf, -2.5f, 1.0f, 0.5f, -1.0f, 1.0001f, -0.999f};
    cleanSamples(batch);
    const std::vector<float> expected = {0, 0, 0, -1, 1.0f, 0.5f, -1, 1, -0.999f};
    EXPECT_EQ(batch, expected);
}

TEST(SamplePath, takesTheFirstChannelWithinTheReportedLength)
{
    // The second channel holds 9, a value that would stand out at once if it were picked or mixed
    // in.
    const std::vector<float> stereo = {0.1f, 9, 0.2f, 9, 0.3f, 9, 0.4f, 9};
    AudioBuffer buffer = floatBuffer(stereo, 16000, 2);
    EXPECT_EQ(firstChannel(buffer), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));

    // The platform claims four frames but only 2.5 frames of data lie at the pointer.
    buffer.byteCount = 5 * sizeof(float);
    // Five floats hold two whole stereo frames. The fifth, 0.3, is the first half of an incomplete
    // frame and is left out even though it lies within the byte count.
    EXPECT_EQ(firstChannel(buffer), (std::vector<float>{0.1f, 0.2f}));
}

TEST(SamplePath, malformedBuffersAreDropped)
{
    const std::vector<float> values = ramp(32);
    // Each case starts from a fresh valid buffer and breaks one field, so a drop can only be due
    // to that field.
    const auto dropped = [&](auto change) {
        AudioBuffer buffer = floatBuffer(values, 16000);
        change(buffer);
        return convertPlatformBuffer(buffer).empty();
    };
    // Control case: the unmodified buffer converts, which gives the drops below their meaning.
    EXPECT_FALSE(dropped([](AudioBuffer&) {}));
    EXPECT_TRUE(dropped([](AudioBuffer& b) { b.format = SampleFormat::int16; }));
    EXPECT_TRUE(dropped([](AudioBuffer& b) { b.sampleRate = 0; }));
    EXPECT_TRUE(dropped([](AudioBuffer& b) { b.sampleRate = std::nan(""); }));
    EXPECT_TRUE(dropped([](AudioBuffer& b) { b.sampleRate = std::numeric_limits<double>::infinity(); }));
    EXPECT_TRUE(dropped([](AudioBuffer& b) { b.frameCount = 0; }));
    EXPECT_TRUE(dropped([](AudioBuffer& b) { b.channelCount = 0; }));
    EXPECT_TRUE(dropped([](AudioBuffer& b) { b.data = nullptr; }));
    // Three bytes do not hold one whole float, so no frame is left to convert.
    EXPECT_TRUE(dropped([](AudioBuffer& b) { b.byteCount = sizeof(float) - 1; }));
}

TEST(SignalTracker, becomesSilentAfterFiveSecondsOfQuietAndWakesOnOneLoudBatch)
{
    SystemAudioSignalTracker tracker;
    EXPECT_FALSE(tracker.isSilent());
    for (int i = 1; i <= 78; ++i)
        tracker.update(1024, 0.00005f);
    EXPECT_FALSE(tracker.isSilent()); // 78 × 1024 = 79 872
    // The 79th batch would bring the count to 80 896, past the 80 000 samples that make five
    // seconds at 16 kHz.
    tracker.update(1024, 0.00005f);
    EXPECT_TRUE(tracker.isSilent());
    EXPECT_EQ(tracker.silentSampleCount, 80000); // never beyond the threshold
    tracker.update(1024, 0.2f);
    EXPECT_FALSE(tracker.isSilent());
    EXPECT_EQ(tracker.silentSampleCount, 0);

    // Comparisons with NaN are false, so the result would otherwise depend on which way round the
    // level test is written. One batch of 80 000 samples is enough to reach the threshold.
    tracker.update(80000, std::nanf("")); // a non-finite level counts as quiet
    EXPECT_TRUE(tracker.isSilent());
    // The level of 0.5 would end the silence if a batch without samples were counted.
    tracker.update(0, 0.5f); // an empty batch changes nothing
    EXPECT_TRUE(tracker.isSilent());
}

TEST(SignalTracker, isNotSilentBeforeAnyAudio)
{
    SystemAudioSignalTracker tracker;
    // A full silence count alone is not enough: the tracker reports silence only once audio has
    // arrived through update.
    tracker.silentSampleCount = tracker.silenceSampleThreshold;
    EXPECT_FALSE(tracker.isSilent());
}

TEST(CaptureRing, boundedDrainTable)
{
    // Durations are in seconds, while buffered, returned and left count samples. bufferedSeconds
    // measures the backlog before anything is dropped, so it includes droppedSeconds.
    struct Case {
        double minimum, target, maximum;
        std::int64_t buffered;
        bool returns;
        std::int64_t returned;
        double bufferedSeconds, droppedSeconds;
        std::int64_t left;
        float firstValue;
    };
    // Below the minimum nothing is returned and nothing is lost: 12 000 samples are 0.75 s. Up to
    // the maximum the oldest target-length chunk is taken and the rest stays. Beyond it only the
    // newest target length survives: 64 000 samples are 4 s, so the first 32 000 are dropped and
    // the chunk starts at value 32 000. Durations of zero still yield one sample. In the last row
    // the limit becomes 4 s, so 70 000 - 64 000 = 6000 samples go, which is 0.375 s.
    const Case cases[] = {
        {1, 2, 3, 12000, false, 0, 0, 0, 12000, 0},
        {1, 2, 3, 40000, true, 32000, 2.5, 0, 8000, 0},
        {1, 2, 3, 64000, true, 32000, 4, 2, 0, 32000},
        {1, 2, 3, 48000, true, 32000, 3, 0, 16000, 0}, // a backlog of exactly the maximum is kept
        {0, 0, 0, 5, true, 1, 5.0 / 16000, 4.0 / 16000, 0, 4},
        {0.5, 4, 3, 70000, true, 64000, 4.375, 0.375, 0, 6000}, // a target above the maximum wins
    };
    for (const Case& c : cases) {
        CaptureRingBuffer ring;
        ring.append(indices(0, c.buffered));
        const auto chunk = ring.drainFresh(c.minimum, c.target, c.maximum);
        SCOPED_TRACE(testing::Message() << c.buffered << " buffered, durations " << c.minimum << "/" << c.target << "/"
                                        << c.maximum);
        ASSERT_EQ(chunk.has_value(), c.returns);
        // Checked before the early continue, so a refused drain is also shown to leave the ring
        // untouched.
        EXPECT_EQ(ring.size(), c.left);
        if (!chunk)
            continue;
        ASSERT_EQ(static_cast<std::int64_t>(chunk->samples.size()), c.returned);
        EXPECT_EQ(chunk->samples.front(), c.firstValue);
        EXPECT_DOUBLE_EQ(chunk->bufferedSeconds, c.bufferedSeconds);
        EXPECT_DOUBLE_EQ(chunk->droppedSeconds, c.droppedSeconds);
    }
}

TEST(CaptureRing, keepsTheNewestTwoMinutesInOrderAcrossWraps)
{
    CaptureRingBuffer ring;
    // 130 s go into a ring of 120 s, so the first 160 000 of 2 080 000 samples are overwritten.
    // The largest index stays far below 2^24 and is therefore exact as a float.
    const std::int64_t total = 130 * 16000;
    for (std::int64_t at = 0; at < total; at += 1000)
        ring.append(indices(at, 1000));
    const std::vector<float> all = ring.drainAll();
    ASSERT_EQ(all.size(), 1'920'000u);
    const std::int64_t oldest = total - 1'920'000;
    // The stride is no multiple of the 1000-sample batch, so the spot checks land at varying
    // offsets within the batches.
    for (std::size_t i = 0; i < all.size(); i += 4099)
        ASSERT_EQ(all[i], static_cast<float>(oldest + static_cast<std::int64_t>(i)));
    EXPECT_EQ(all.back(), static_cast<float>(total - 1));
    EXPECT_TRUE(ring.drainAll().empty());

    // Interleaved appends and drains keep order with the head anywhere in the storage.
    CaptureRingBuffer small(20000);
    small.append(indices(0, 14000));
    // 14 000 samples are 0.875 s, under the maximum of 1 s, so the oldest 8000 come out and 6000
    // stay.
    EXPECT_EQ(small.drainFresh(0, 0.5, 1).value().samples, indices(0, 8000));
    small.append(indices(14000, 12000)); // 18 000 held, wrapping past the end of the storage
    small.append(indices(26000, 4000));  // 2 000 oldest dropped
    // Samples up to 7999 were drained and 8000 to 9999 displaced, which leaves 10 000 to 29 999.
    EXPECT_EQ(small.drainAll(), indices(10000, 20000));
}

TEST(DiagnosticRing, snapshotsTheLastMinuteInCaptureOrder)
{
    DiagnosticAudioRing ring;
    ring.append(indices(0, 40000));
    EXPECT_EQ(ring.snapshot(), indices(0, 40000)); // 2.5 s

    DiagnosticAudioRing wrapped;
    const std::int64_t total = 90 * 16000;
    // 1 440 000 is not a multiple of 1024, so the last batch is cut to 256 samples to end exactly
    // at the total.
    for (std::int64_t at = 0; at < total; at += 1024)
        wrapped.append(indices(at, std::min<std::int64_t>(1024, total - at)));
    EXPECT_EQ(wrapped.sampleCount(), 960000);
    // A write position inside the storage means the oldest sample is not at its start, so the
    // snapshot has to join two pieces in the right order.
    EXPECT_NE(wrapped.writeIndex(), 0);
    EXPECT_EQ(wrapped.snapshot(), indices(total - 960000, 960000));

    // A batch longer than the ring keeps only its newest part.
    DiagnosticAudioRing tiny(4);
    tiny.append(indices(0, 3));
    // Samples 100 to 105 meet four slots: 102 to 105 stay, and the three earlier samples go as
    // well.
    tiny.append(indices(100, 6));
    EXPECT_EQ(tiny.snapshot(), indices(102, 4));
    tiny.reset();
    EXPECT_TRUE(tiny.snapshot().empty());
    // A single sample after the reset shows that none of the old contents come back with it.
    tiny.append(indices(7, 1));
    EXPECT_EQ(tiny.snapshot(), indices(7, 1));
}

namespace {

// Both callbacks capture this, so the fixture must not be copied or moved. The clock counts
// seconds and moves only when a test changes now.
struct ProcessorFixture {
    double now = 100.0;
    std::vector<std::string> events;
    SystemAudioProcessor processor{[this] { return now; }, [this](const std::string& e) { events.push_back(e); }};
};

} // namespace

TEST(SystemAudioProcessor, writesBothTimingEventsForAnAudibleFirstBuffer)
{
    ProcessorFixture f;
    // The start lies at 99.75 and the clock stands at 100, which gives the 250 ms in both events.
    f.processor.setStartupTiming(CaptionStartupTiming{99.75, false});
    const std::vector<float> loud(800, 0.1f);
    ASSERT_TRUE(f.processor.process(floatBuffer(loud, 16000)));
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events[0], "first_audio_buffer elapsed_ms=250 frames=800 sample_rate=16000.000000");
    EXPECT_EQ(f.events[1], "first_audible_buffer elapsed_ms=250");
    // The audible buffer completes the timing, which is then cleared; that is why the next loud
    // buffer adds no event.
    EXPECT_FALSE(f.processor.startupTiming());
    f.processor.process(floatBuffer(loud, 16000));
    EXPECT_EQ(f.events.size(), 2u);
}

TEST(SystemAudioProcessor, aQuietCaptureWritesOnlyTheFirstBufferEvent)
{
    ProcessorFixture f;
    f.processor.setStartupTiming(CaptionStartupTiming{100.0, false});
    const std::vector<float> quiet(480, 0.001f);
    for (int i = 0; i < 3; ++i) {
        // The clock advances before each buffer, so the first one is logged at 30 ms. The event
        // reports the 480 frames as delivered, not the 160 left after resampling.
        f.now += 0.03;
        f.processor.process(floatBuffer(quiet, 48000));
    }
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0], "first_audio_buffer elapsed_ms=30 frames=480 sample_rate=48000.000000");
    // A level of 0.001 does not count as audible, so the timing stays open with only its first
    // stage marked.
    ASSERT_TRUE(f.processor.startupTiming());
    EXPECT_TRUE(f.processor.startupTiming()->receivedAudio);

    // A dropped buffer logs nothing and leaves the timing for the next one.
    f.processor.setStartupTiming(CaptionStartupTiming{100.0, false});
    std::vector<float> one(1, 0.5f);
    // One frame at 48 kHz resamples to 0.33 samples, hence none, so the buffer counts as dropped.
    EXPECT_FALSE(f.processor.process(floatBuffer(one, 48000)));
    EXPECT_EQ(f.events.size(), 1u);
}

TEST(SystemAudioProcessor, cleanedBatchesReachTheDiagnosticRingAndSilenceIsReported)
{
    ProcessorFixture f;
    const std::vector<float> quiet(1024, 0.0f);
    int firstSilent = 0;
    for (int i = 1; i <= 80 && !firstSilent; ++i)
        if (f.processor.process(floatBuffer(quiet, 16000))->isSilent)
            firstSilent = i;
    // 79 × 1024 = 80 896 is the first total to reach 80 000; 78 batches stop at 79 872.
    EXPECT_EQ(firstSilent, 79);

    const std::vector<float> wild = {std::nanf(""), 3.0f, -0.5f};
    const auto batch = f.processor.process(floatBuffer(wild, 16000));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->samples, (std::vector<float>{0, 1, -0.5f}));
    // The level is taken after cleaning: the squares of 0, 1 and -0.5 add up to 1.25. Taken
    // before, the NaN would have made the whole result NaN.
    EXPECT_FLOAT_EQ(batch->rms, std::sqrt(1.25f / 3));
    EXPECT_FALSE(batch->isSilent);
    // The ring still holds the quiet batches from the loop, so only its last three samples are
    // compared.
    const std::vector<float> snapshot = f.processor.diagnosticRing().snapshot();
    EXPECT_EQ(std::vector<float>(snapshot.end() - 3, snapshot.end()), batch->samples);

    // The drain ring is given samples here so that its size of 0 afterwards proves that the reset
    // cleared it.
    f.processor.ring().append(batch->samples);
    f.processor.resetForStart();
    EXPECT_EQ(f.processor.ring().size(), 0);
    EXPECT_EQ(f.processor.diagnosticRing().sampleCount(), 0);
    EXPECT_FALSE(f.processor.tracker().hasReceivedAudio);
}
