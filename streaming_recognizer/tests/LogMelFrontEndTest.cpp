/*
 * Checks the log-mel front end against slow reference code in double precision and against
 * hand-counted lengths. The mel bank, the windows and the frame counts are tested alone first,
 * then the whole chain from samples to log energies, then the optional normalisations. One test
 * computes frames in pieces from a growing signal and demands exact equality with a single pass,
 * which is what streaming relies on. The last one feeds unusable settings to each entry point and
 * expects an error naming the setting.
 */
#include "streaming_recognizer/LogMelFrontEnd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

using namespace parlune::asr;

namespace {

// Mel bank written the way audio toolkits usually write it: mel points, ramps against the FFT
// frequencies, the minimum of the two slopes, then area normalisation. Double precision throughout.
std::vector<double> referenceMelBank(int sr, int nFft, int bands)
{
    auto toMel = [](double f) {
        // The scale is linear up to 1000 Hz, which lands on mel 15, and logarithmic above, where
        // 27 mels span a factor of 6.4, so 6400 Hz lands on mel 42.
        const double fsp = 200.0 / 3, brk = 1000.0, brkMel = brk / fsp, step = std::log(6.4) / 27;
        return f >= brk ? brkMel + std::log(f / brk) / step : f / fsp;
    };
    auto toHz = [](double m) {
        const double fsp = 200.0 / 3, brk = 1000.0, brkMel = brk / fsp, step = std::log(6.4) / 27;
        // The inverse switches at the same point: mel 15 gives 1000 Hz by either formula.
        return m >= brkMel ? brk * std::exp(step * (m - brkMel)) : fsp * m;
    };
    const int bins = nFft / 2 + 1;
    // Each triangle needs a left foot, a peak and a right foot, shared with its neighbours, so
    // there are two more points than bands. They are evenly spaced in mel from 0 to half the
    // sample rate.
    std::vector<double> melF(bands + 2);
    const double top = toMel(sr / 2.0);
    for (int i = 0; i < bands + 2; ++i)
        melF[i] = toHz(top * i / (bands + 1));
    std::vector<double> out(static_cast<size_t>(bins) * bands);
    for (int j = 0; j < bands; ++j) {
        const double fdiffLo = melF[j + 1] - melF[j], fdiffHi = melF[j + 2] - melF[j + 1];
        for (int k = 0; k < bins; ++k) {
            const double fft = static_cast<double>(sr) * k / nFft;
            const double lower = -(melF[j] - fft) / fdiffLo;
            const double upper = (melF[j + 2] - fft) / fdiffHi;
            // Both slopes go negative outside the triangle and are cut to 0. Dividing by half the
            // base width gives every triangle an area of 1 in Hz. The layout is one row per
            // frequency bin, one column per band.
            out[k * bands + j] = std::max(0.0, std::min(lower, upper)) * 2.0 / (melF[j + 2] - melF[j]);
        }
    }
    return out;
}

std::vector<float> noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

} // namespace

TEST(LogMelFrontEnd, MelBankMatchesIndependentReference)
{
    for (int bands : {128, 80}) {
        SCOPED_TRACE(bands);
        auto bank = melFilterBank(16000, 512, bands);
        auto ref = referenceMelBank(16000, 512, bands);
        ASSERT_EQ(bank.size(), ref.size());
        double worst = 0;
        for (size_t i = 0; i < bank.size(); ++i)
            worst = std::max(worst, std::abs(bank[i] - ref[i]));
        EXPECT_LT(worst, 1e-7);
        // Every band catches some energy.
        for (int j = 0; j < bands; ++j) {
            // The narrow low bands are the ones at risk of falling between two bins. With 128
            // bands their base is about 47 Hz wide and the bins are 31.25 Hz apart, so at least
            // one bin falls inside.
            double sum = 0;
            for (int k = 0; k < 257; ++k)
                sum += bank[k * bands + j];
            EXPECT_GT(sum, 0.0) << j;
        }
    }
}

TEST(LogMelFrontEnd, FrameCounts)
{
    NemotronASRPreprocessConfig cfg;
    struct Case {
        size_t samples;
        int64_t frames;
    };
    // The count is samples / 160 + 1, rounded down before the addition: 16000 gives 101, 159 gives
    // 1 and 160 gives 2. Empty input still yields one frame.
    for (Case c : {Case{16000, 101}, Case{256, 2}, Case{0, 1}, Case{159, 1}, Case{160, 2}, Case{1, 1}}) {
        SCOPED_TRACE(c.samples);
        auto f = computeLogMelFeatures(noise(c.samples, 1), cfg);
        EXPECT_EQ(f.frames, c.frames);
        EXPECT_EQ(f.features, 128);
        EXPECT_EQ(f.values.size(), static_cast<size_t>(c.frames * 128));
    }
    // Padding to a minimum length pads before anything else.
    cfg.padTo = 16000;
    // The 8000 samples are first extended to 16000, hence 101 frames and not 51.
    EXPECT_EQ(computeLogMelFeatures(noise(8000, 1), cfg).frames, 101);
    cfg.padTo = 0;
    EXPECT_EQ(computeLogMelFeatures(noise(8000, 1), cfg).frames, 51);
    // The array form keeps the samples' type and adds the batch axis.
    auto asArray = computeLogMelFeatures(
        parlune::tensor::Array::fromFloats(noise(8000, 1), {8000}, parlune::tensor::DType::bfloat16), cfg);
    EXPECT_EQ(asArray.shape(), (parlune::tensor::Shape{1, 51, 128}));
    EXPECT_EQ(asArray.dtype(), parlune::tensor::DType::bfloat16);
    cfg.nFft = 511;
    // An odd FFT size is refused when features are computed, not when the setting is assigned.
    EXPECT_THROW(computeLogMelFeatures(noise(800, 1), cfg), ConfigDecodingError);
}

TEST(LogMelFrontEnd, Windows)
{
    auto w = analysisWindow("hann", 400, 512);
    ASSERT_EQ(w.size(), 512u);
    // A window of 400 is centred in the 512 points, leaving (512 - 400) / 2 = 56 zeros on each
    // side.
    for (int i = 0; i < 56; ++i) {
        EXPECT_EQ(w[i], 0.0f);
        EXPECT_EQ(w[511 - i], 0.0f);
    }
    auto hann = hannWindow(400);
    for (int i = 0; i < 400; ++i)
        EXPECT_NEAR(w[56 + i], 0.5 * (1 - std::cos(2 * std::numbers::pi * i / 399)), 1e-6);
    // Names are matched without regard to case, and a name that is not known falls back to the
    // Hann window.
    EXPECT_EQ(analysisWindow("HANNING", 400, 512), w);
    EXPECT_EQ(analysisWindow("kaiser", 400, 512), w);
    // Index 56 is the first sample inside the padding. Hamming starts at 0.08 there and Hann at 0,
    // so this tells the two apart.
    EXPECT_EQ(analysisWindow("Hamming", 400, 512)[56], hammingWindow(400)[0]);

    // A window longer than the FFT keeps its first 512 values and loses its tail; it is not
    // centred.
    auto cut = analysisWindow("hann", 600, 512);
    auto full = hannWindow(600);
    EXPECT_EQ(cut, std::vector<float>(full.begin(), full.begin() + 512));

    struct Case {
        const char* name;
        std::vector<float> (*fn)(int64_t);
        double (*ref)(double n, double N);
    };
    const Case cases[] = {
        {"hamming", hammingWindow,
         [](double n, double N) { return 0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / (N - 1)); }},
        {"blackman", blackmanWindow,
         [](double n, double N) {
             return 0.42 - 0.5 * std::cos(2 * std::numbers::pi * n / (N - 1)) +
                    0.08 * std::cos(4 * std::numbers::pi * n / (N - 1));
         }},
        {"bartlett", bartlettWindow,
         [](double n, double N) { return 1 - std::abs((n - (N - 1) / 2) / ((N - 1) / 2)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = c.fn(9);
        ASSERT_EQ(v.size(), 9u);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(v[i], c.ref(i, 9), 1e-6);
        // At length 1 the formulas would divide by N - 1 = 0, so lengths 1 and 0 both give a
        // single 1.
        EXPECT_EQ(c.fn(1), std::vector<float>{1.0f});
        EXPECT_EQ(c.fn(0), std::vector<float>{1.0f});
    }
}

// The whole pipeline against a direct DFT in double precision.
TEST(LogMelFrontEnd, FeaturesMatchDirectComputation)
{
    NemotronASRPreprocessConfig cfg;
    // 1000 samples give 1000 / 160 + 1 = 7 frames, few enough for the direct transform below.
    const std::vector<float> x = noise(1000, 7);
    auto f = computeLogMelFeatures(x, cfg);
    ASSERT_EQ(f.frames, 7);

    std::vector<double> y(x.size());
    // Pre-emphasis subtracts 0.97 of the previous sample; the first has none and is kept as it is.
    y[0] = x[0];
    for (size_t t = 1; t < x.size(); ++t)
        y[t] = x[t] - 0.97 * x[t - 1];
    auto bank = referenceMelBank(16000, 512, 128);
    double worst = 0;
    for (int frame = 0; frame < f.frames; ++frame) {
        std::vector<double> power(257);
        for (int k = 0; k < 257; ++k) {
            double re = 0, im = 0;
            for (int i = 0; i < 512; ++i) {
                // Frame t is centred on sample 160 * t, so its 512 points start 256 samples
                // earlier. Frame 0 begins at -256 and frame 6 runs to 1215, and points outside the
                // signal count as zero.
                const long s = frame * 160L - 256 + i;
                const double v = (s >= 0 && s < static_cast<long>(y.size())) ? y[s] : 0.0;
                const double win =
                    (i >= 56 && i < 456) ? 0.5 * (1 - std::cos(2 * std::numbers::pi * (i - 56) / 399)) : 0.0;
                re += v * win * std::cos(2 * std::numbers::pi * k * i / 512);
                im -= v * win * std::sin(2 * std::numbers::pi * k * i / 512);
            }
            power[k] = re * re + im * im;
        }
        for (int j = 0; j < 128; ++j) {
            double e = 0;
            for (int k = 0; k < 257; ++k)
                e += power[k] * bank[k * 128 + j];
            // The guard 2^-24 is added to the energy, not used as a floor, so it shifts small
            // energies slightly. Silence gives its logarithm, about -16.64.
            const double expected = std::log(e + std::ldexp(1.0, -24));
            worst = std::max(worst, std::abs(expected - f.frame(frame)[j]));
        }
    }
    EXPECT_LT(worst, 2e-3);

    // Silence hits the log guard exactly.
    auto quiet = computeLogMelFeatures(std::vector<float>(400, 0.0f), cfg);
    EXPECT_FLOAT_EQ(quiet.frame(0)[5], std::log(std::ldexp(1.0f, -24)));
}

TEST(LogMelFrontEnd, PreEmphasisAndNormalisation)
{
    NemotronASRPreprocessConfig cfg;
    // A single impulse at the start: pre-emphasis leaves the first sample alone, so its energy
    // matches that of an unemphasised impulse.
    std::vector<float> impulse(1, 1.0f);
    // Were zeros appended before pre-emphasis, the sample after the impulse would become -0.97 and
    // the results would differ, so equality also shows that pre-emphasis runs on the bare signal.
    auto a = computeLogMelFeatures(impulse, cfg);
    cfg.preemph = 0.0f;
    auto b = computeLogMelFeatures(impulse, cfg);
    EXPECT_EQ(a.values, b.values);
    cfg.preemph = 0.97f;

    auto x = noise(4000, 3);
    // These spellings all leave the features as the default settings give them.
    for (const char* name : {"NA", "none", "None"}) {
        cfg.normalize = name;
        EXPECT_EQ(computeLogMelFeatures(x, cfg).values, computeLogMelFeatures(x, NemotronASRPreprocessConfig{}).values)
            << name;
    }
    cfg.normalize = "Per_Feature";
    auto pf = computeLogMelFeatures(x, cfg);
    for (int j : {0, 64, 127}) {
        double mean = 0, var = 0;
        for (int64_t t = 0; t < pf.frames; ++t)
            mean += pf.frame(t)[j];
        mean /= pf.frames;
        for (int64_t t = 0; t < pf.frames; ++t)
            var += (pf.frame(t)[j] - mean) * (pf.frame(t)[j] - mean);
        EXPECT_NEAR(mean, 0.0, 1e-4);
        // The deviation divides by frames - 1. With 26 frames the other divisor would be off by
        // about 2 percent, well outside the tolerance.
        EXPECT_NEAR(std::sqrt(var / (pf.frames - 1)), 1.0, 1e-3);
    }
    cfg.normalize = "all_features";
    auto all = computeLogMelFeatures(x, cfg);
    double mean = 0, var = 0;
    // Here one mean and one deviation are taken over all frames and bands together, so a single
    // band need not be centred.
    for (float v : all.values)
        mean += v;
    mean /= all.values.size();
    for (float v : all.values)
        var += (v - mean) * (v - mean);
    EXPECT_NEAR(mean, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(var / all.values.size()), 1.0, 1e-3);
}

// A frame depends only on the samples under its window: frames computed a few at a time from a
// growing signal, each once its window lies inside it, equal the whole pass exactly, and so do the
// last frames computed at the end from the padded signal.
TEST(LogMelFrontEnd, FramesOfAGrowingSignalEqualTheWholePass)
{
    for (const int64_t padTo : {int64_t{0}, int64_t{9000}}) {
        NemotronASRPreprocessConfig cfg;
        cfg.padTo = padTo;
        cfg.padValue = 0.25f;
        const auto x = noise(7777, 9);
        const LogMelFeatures whole = computeLogMelFeatures(x, cfg);

        LogMelAnalyzer analyzer(cfg);
        std::vector<float> pieces;
        int64_t done = 0;
        // The first prefix must hold at least nFft / 2 = 256 samples, since below that the
        // division further down rounds a negative number to 0 and would count a frame too many.
        // The step of 977 is no multiple of the hop, so prefixes end at varying offsets.
        for (size_t have = 300; have < x.size(); have += 977) {
            // The prefix is prepared with default settings, which do not pad, because padding in
            // the middle of a growing signal would leak into frames that later hold real samples.
            const std::vector<float> prefix = preparedSignal(std::span<const float>(x.data(), have), {});
            // Frame t is final once 160 * t + 256 samples are there. With 1277 samples that is
            // (1277 - 256) / 160 + 1 = 7 frames, 0 to 6, and frame 6 needs 1216.
            const int64_t stable = (static_cast<int64_t>(have) - cfg.nFft / 2) / analyzer.hop() + 1;
            if (stable <= done)
                continue;
            // The resize keeps the finished frames but may move the storage, so the write position
            // is taken from data() afterwards.
            pieces.resize(static_cast<size_t>(stable * cfg.features));
            analyzer.computeFrames(prefix, done, stable, pieces.data() + done * cfg.features);
            done = stable;
        }
        const std::vector<float> signal = preparedSignal(x, cfg);
        pieces.resize(static_cast<size_t>(whole.frames * cfg.features));
        // Without padding the loop stops at 44 frames, and this call adds the last 5 of 49, whose
        // windows hang over the end.
        analyzer.computeFrames(signal, done, whole.frames, pieces.data() + done * cfg.features);
        EXPECT_EQ(pieces, whole.values) << "padTo " << padTo;
    }
}

// The front end checks its own settings, whoever made them: none of these may reach a cast of a
// window length or an allocation.
TEST(LogMelFrontEnd, RefusesSettingsItCannotWorkWith)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* key;
        void (*spoil)(NemotronASRPreprocessConfig&);
    };
    // Each case spoils one setting of an otherwise default configuration. The values cover
    // infinity, not-a-number, zero, negative, and finite ones too large to convert or allocate.
    const Case cases[] = {
        {"preprocessor.window_size",
         [](NemotronASRPreprocessConfig& c) { c.windowSize = std::numeric_limits<float>::infinity(); }},
        {"preprocessor.window_size", [](NemotronASRPreprocessConfig& c) { c.windowSize = std::nanf(""); }},
        {"preprocessor.window_size", [](NemotronASRPreprocessConfig& c) { c.windowSize = -0.025f; }},
        {"preprocessor.window_size", [](NemotronASRPreprocessConfig& c) { c.windowSize = 1e30f; }},
        {"preprocessor.window_stride",
         [](NemotronASRPreprocessConfig& c) { c.windowStride = std::numeric_limits<float>::infinity(); }},
        {"preprocessor.window_stride", [](NemotronASRPreprocessConfig& c) { c.windowStride = 0.0f; }},
        {"preprocessor.window_stride", [](NemotronASRPreprocessConfig& c) { c.windowStride = 1e-9f; }}, // no sample
        {"preprocessor.sample_rate", [](NemotronASRPreprocessConfig& c) { c.sampleRate = 0; }},
        {"preprocessor.sample_rate", [](NemotronASRPreprocessConfig& c) { c.sampleRate = -16000; }},
        {"preprocessor.n_fft", [](NemotronASRPreprocessConfig& c) { c.nFft = 513; }},
        {"preprocessor.n_fft", [](NemotronASRPreprocessConfig& c) { c.nFft = int64_t{1} << 40; }},
        {"preprocessor.features", [](NemotronASRPreprocessConfig& c) { c.features = 0; }},
        {"preprocessor.features", [](NemotronASRPreprocessConfig& c) { c.features = int64_t{1} << 40; }},
        {"preprocessor.pad_to", [](NemotronASRPreprocessConfig& c) { c.padTo = int64_t{1} << 40; }},
    };
    const std::vector<float> samples(1600, 0.1f);
    for (const auto& c : cases) {
        NemotronASRPreprocessConfig config;
        c.spoil(config);
        SCOPED_TRACE(c.key);
        // The analyzer, the one-call function and the signal preparation can each be called on
        // their own, so each has to refuse every bad setting by itself.
        for (int entry = 0; entry < 3; ++entry) {
            try {
                if (entry == 0)
                    LogMelAnalyzer analyzer(config);
                else if (entry == 1)
                    computeLogMelFeatures(samples, config);
                else
                    preparedSignal(samples, config);
                ADD_FAILURE() << "entry " << entry << " accepted the settings";
            } catch (const ConfigDecodingError& e) {
                EXPECT_EQ(e.keyPath(), c.key) << e.what();
            }
        }
    }
    // The lengths themselves are defined for any setting.
    NemotronASRPreprocessConfig unbounded;
    unbounded.windowSize = inf;
    unbounded.windowStride = -inf;
    // A length that cannot be expressed comes back as -1, so that asking for it never converts an
    // infinite float to an integer.
    EXPECT_EQ(unbounded.winLength(), -1);
    EXPECT_EQ(unbounded.hopLength(), -1);
    EXPECT_NO_THROW(LogMelAnalyzer(NemotronASRPreprocessConfig{}));
}
