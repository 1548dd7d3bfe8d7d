/*
 * Converts audio samples into log-mel features, one row of band values per analysis frame.
 * LogMelAnalyzer prepares the window, the mel filter bank and the Fourier state once, and
 * computeFrames then works out any range of frames from them. computeLogMelFeatures does the whole
 * job for one recording: it prepares the signal, counts its frames, analyses them and normalises
 * the result. computeFrames neither pads to a minimum length, pre-emphasises nor normalises, so a
 * caller that uses it directly has to pass a signal from preparedSignal and deal with
 * normalisation itself.
 */
#include "streaming_recognizer/LogMelFrontEnd.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>

namespace parlune::asr {

namespace {

constexpr float kTwoPi = 6.283185f;

std::string lowercase(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    // The unsigned type matters: std::tolower is undefined for negative values, which plain char
    // can hold for non-ASCII bytes.
    for (unsigned char c : s)
        out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

// Linear below 1000 Hz and logarithmic above, meeting at 1000 / (200 / 3) = 15 mel. So 500 Hz
// gives 7.5, and 6400 Hz gives 15 + ln(6.4) / (ln(6.4) / 27) = 42.
double hzToMel(double hz)
{
    constexpr double fSp = 200.0 / 3.0;
    constexpr double minLogHz = 1000.0;
    constexpr double minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    if (hz < minLogHz)
        return hz / fSp;
    return minLogMel + std::log(hz / minLogHz) / logStep;
}

// Inverse of hzToMel, 42 mel giving 6400 Hz again; the constants of the two must stay equal or the
// band edges shift.
double melToHz(double mel)
{
    constexpr double fSp = 200.0 / 3.0;
    constexpr double minLogHz = 1000.0;
    constexpr double minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    if (mel < minLogMel)
        return mel * fSp;
    return minLogHz * std::exp(logStep * (mel - minLogMel));
}

struct KissFftrDeleter {
    void operator()(kiss_fftr_state* s) const { kiss_fftr_free(s); }
};

} // namespace

// Symmetric window: dividing by n - 1 puts zeros at both ends, so n = 5 gives 0, 0.5, 1, 0.5, 0.
// Lengths up to 1 are handled apart to avoid dividing by zero.
std::vector<float> hannWindow(int64_t n)
{
    if (n <= 1)
        return std::vector<float>(static_cast<size_t>(std::max<int64_t>(n, 0)), 1.0f);
    std::vector<float> w(static_cast<size_t>(n));
    const float denom = static_cast<float>(n - 1);
    for (int64_t i = 0; i < n; ++i)
        w[i] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(i) / denom));
    return w;
}

// Same symmetric form, but the ends stay at 0.54 - 0.46 = 0.08 instead of reaching zero.
std::vector<float> hammingWindow(int64_t n)
{
    if (n <= 1)
        return {1.0f};
    std::vector<float> w(static_cast<size_t>(n));
    const float denom = static_cast<float>(n - 1);
    for (int64_t i = 0; i < n; ++i)
        w[i] = 0.54f - 0.46f * std::cos(kTwoPi * static_cast<float>(i) / denom);
    return w;
}

std::vector<float> blackmanWindow(int64_t n)
{
    if (n <= 1)
        return {1.0f};
    std::vector<float> w(static_cast<size_t>(n));
    const float denom = static_cast<float>(n - 1);
    for (int64_t i = 0; i < n; ++i) {
        float x = static_cast<float>(i) / denom;
        w[i] = 0.42f - 0.5f * std::cos(kTwoPi * x) + 0.08f * std::cos(2.0f * kTwoPi * x);
    }
    return w;
}

// A triangle around the midpoint h: for n = 5, h is 2 and the values are 0, 0.5, 1, 0.5, 0.
std::vector<float> bartlettWindow(int64_t n)
{
    if (n <= 1)
        return {1.0f};
    std::vector<float> w(static_cast<size_t>(n));
    const float h = static_cast<float>(n - 1) * 0.5f;
    for (int64_t i = 0; i < n; ++i)
        w[i] = 1.0f - std::abs((static_cast<float>(i) - h) / h);
    return w;
}

// Returns exactly nFft values for computeFrames to multiply with. Names are matched without regard
// to case, and an unknown name falls back to the Hann window.
std::vector<float> analysisWindow(std::string_view name, int64_t length, int64_t nFft)
{
    const std::string lower = lowercase(name);
    std::vector<float> w;
    if (lower == "hamming")
        w = hammingWindow(length);
    else if (lower == "blackman")
        w = blackmanWindow(length);
    else if (lower == "bartlett")
        w = bartlettWindow(length);
    else
        w = hannWindow(length);

    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(nFft, 0)), 0.0f);
    const auto len = static_cast<int64_t>(w.size());
    if (len < nFft) {
        // A shorter window is centred between zeros: 400 samples in a transform of 512 get 56
        // zeros on either side. With an odd difference the extra zero goes to the end.
        const int64_t before = (nFft - len) / 2;
        std::copy(w.begin(), w.end(), out.begin() + before);
    } else {
        // A longer window is cut to its first nFft values, not to its middle.
        std::copy(w.begin(), w.begin() + nFft, out.begin());
    }
    return out;
}

// Triangular filters stored bin by bin, with the weight of bin k for band j at k * bands + j.
// computeFrames relies on this layout.
std::vector<float> melFilterBank(int64_t sampleRate, int64_t nFft, int64_t bands)
{
    const int64_t bins = nFft / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(bins * bands), 0.0f);
    if (bands <= 0 || nFft <= 0)
        return bank;
    const double melLow = hzToMel(0.0);
    const double melHigh = hzToMel(static_cast<double>(sampleRate) / 2.0);
    // bands + 2 points evenly spaced in mel from 0 to half the sample rate. Band j rises from edge
    // j to j + 1 and falls to j + 2, so neighbouring bands overlap.
    std::vector<double> edges(static_cast<size_t>(bands + 2));
    for (int64_t i = 0; i < bands + 2; ++i)
        edges[i] = melToHz(melLow + (melHigh - melLow) * static_cast<double>(i) / static_cast<double>(bands + 1));
    for (int64_t j = 0; j < bands; ++j) {
        const double lower = edges[j], centre = edges[j + 1], upper = edges[j + 2];
        // Scales each triangle to unit area, so that wide high bands do not outweigh narrow low
        // ones: a band from 0 to 200 Hz gets the factor 0.01.
        const double norm = 2.0 / (upper - lower);
        for (int64_t k = 0; k < bins; ++k) {
            // Bin k stands for k times the rate over nFft; at 16000 Hz and 512 points the bins are
            // 31.25 Hz apart and bin 256 lies at 8000 Hz.
            const double f = static_cast<double>(sampleRate) * static_cast<double>(k) / static_cast<double>(nFft);
            double v = 0.0;
            if (f >= lower && f < centre)
                v = (f - lower) / (centre - lower);
            else if (f >= centre && f <= upper)
                v = (upper - f) / (upper - centre);
            bank[k * bands + j] = static_cast<float>(v * norm);
        }
    }
    return bank;
}

// Counts frames over a signal extended by nFft / 2 on both sides: 16000 samples with nFft 512 and
// hop 160 give 16000 / 160 + 1 = 101. For an even nFft, an empty signal still has one frame.
int64_t stftFrameCount(int64_t samples, int64_t nFft, int64_t hop)
{
    const int64_t padded = samples + 2 * (nFft / 2);
    if (padded < nFft)
        return 0;
    return (padded - nFft) / std::max<int64_t>(hop, 1) + 1;
}

// Throws for the first setting out of range, naming its key. The even nFft is needed by kiss_fftr,
// which transforms real input of even length only.
void checkLogMelSettings(const NemotronASRPreprocessConfig& p)
{
    auto require = [](bool ok, const char* key, const char* reason) {
        if (!ok)
            throw ConfigDecodingError(key, reason);
    };
    require(p.sampleRate >= 1 && p.sampleRate <= 1000000, "preprocessor.sample_rate", "must lie from 1 to 1000000");
    require(p.features >= 1 && p.features <= maxLogMelBands, "preprocessor.features", "must lie from 1 to 4096");
    require(p.nFft >= 2 && p.nFft <= (1 << 16) && p.nFft % 2 == 0, "preprocessor.n_fft",
            "must be an even length from 2 to 65536");
    // Window lengths are products with the rate truncated to integers: bound them before they are.
    constexpr double maxWindowSamples = 1 << 24;
    const double rate = static_cast<double>(p.sampleRate);
    require(std::isfinite(p.windowSize) && p.windowSize > 0 && p.windowSize * rate <= maxWindowSamples,
            "preprocessor.window_size", "must be a positive length of at most 2^24 samples");
    // The order of the tests matters: hopLength() is called only after the stride is known to be
    // finite and bounded, and it must then come to at least one whole sample.
    require(std::isfinite(p.windowStride) && p.windowStride > 0 && p.windowStride * rate <= maxWindowSamples &&
                p.hopLength() >= 1,
            "preprocessor.window_stride", "must be a positive step of 1 to 2^24 samples");
    require(p.padTo >= 0 && p.padTo <= (1 << 26), "preprocessor.pad_to", "must lie from 0 to 67108864");
}

// ---- frame analysis -------------------------------------------------------------------------------

struct LogMelAnalyzer::Fft {
    std::unique_ptr<kiss_fftr_state, KissFftrDeleter> state;
};

LogMelAnalyzer::LogMelAnalyzer(const NemotronASRPreprocessConfig& config)
    : m_nFft(config.nFft), m_hop(config.hopLength()), m_bands(config.features), m_logGuard(config.logZeroGuardValue),
      m_fft(std::make_shared<Fft>())
{
    checkLogMelSettings(config); // whoever made the settings
    const int64_t bins = m_nFft / 2 + 1;
    m_window = analysisWindow(config.window, config.winLength(), m_nFft);
    m_bank = melFilterBank(config.sampleRate, m_nFft, m_bands);
    // Each band is non-zero over one run of bins; multiply only over that run.
    m_firstBin.assign(static_cast<size_t>(std::max<int64_t>(m_bands, 0)), bins);
    // A band too narrow to contain any bin keeps first = bins and last = -1; the loop in
    // computeFrames then runs zero times and the band yields the log of the guard alone.
    m_lastBin.assign(static_cast<size_t>(std::max<int64_t>(m_bands, 0)), -1);
    for (int64_t k = 0; k < bins; ++k)
        for (int64_t j = 0; j < m_bands; ++j)
            if (m_bank[k * m_bands + j] != 0.0f) {
                m_firstBin[j] = std::min(m_firstBin[j], k);
                m_lastBin[j] = std::max(m_lastBin[j], k);
            }
    // The 0 selects the forward transform and the null arguments let the library allocate the
    // state itself; KissFftrDeleter releases it.
    m_fft->state.reset(kiss_fftr_alloc(static_cast<int>(m_nFft), 0, nullptr, nullptr));
    if (!m_fft->state)
        throw Error("the Fourier transform of length " + std::to_string(m_nFft) + " could not be set up");
}

// Writes rows first to last - 1 to `out`, which needs room for (last - first) * bands floats, row
// 0 being frame `first`. The Fourier state holds scratch memory that kiss_fftr writes to, so calls
// on one analyzer must not overlap.
void LogMelAnalyzer::computeFrames(std::span<const float> signal, int64_t first, int64_t last, float* out)
{
    const int64_t bins = m_nFft / 2 + 1;
    const int64_t half = m_nFft / 2;
    const auto n = static_cast<int64_t>(signal.size());
    std::vector<float> frameBuf(static_cast<size_t>(m_nFft));
    std::vector<kiss_fft_cpx> spectrum(static_cast<size_t>(bins));
    std::vector<float> power(static_cast<size_t>(bins));
    for (int64_t f = first; f < last; ++f) {
        // Frame f is centred on sample f * hop. With nFft 512 and hop 160, frame 0 starts at -256
        // and frame 1 at -96.
        const int64_t start = f * m_hop - half; // position in the unpadded signal
        for (int64_t i = 0; i < m_nFft; ++i) {
            const int64_t s = start + i;
            // Positions outside the signal read as zero, so a frame reaching past the end changes
            // if the signal grows later. With nFft 512 and hop 160, frame 10 is final once 1600 +
            // 256 = 1856 samples are there.
            const float v = (s >= 0 && s < n) ? signal[static_cast<size_t>(s)] : 0.0f;
            frameBuf[i] = v * m_window[i];
        }
        kiss_fftr(m_fft->state.get(), frameBuf.data(), spectrum.data());
        for (int64_t k = 0; k < bins; ++k)
            power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
        float* row = out + (f - first) * m_bands;
        for (int64_t j = 0; j < m_bands; ++j) {
            float acc = 0.0f;
            for (int64_t k = m_firstBin[j]; k <= m_lastBin[j]; ++k)
                acc += power[k] * m_bank[k * m_bands + j];
            // A positive guard keeps the logarithm finite when a band has no energy.
            row[j] = std::log(acc + m_logGuard);
        }
    }
}

std::vector<float> preparedSignal(std::span<const float> samples, const NemotronASRPreprocessConfig& config)
{
    checkLogMelSettings(config);
    std::vector<float> x(samples.begin(), samples.end());
    // padTo is a minimum length, not a multiple; longer signals are left alone. Padding comes
    // before pre-emphasis, so the filter also runs across the join and the padded part.
    if (config.padTo > 0 && static_cast<int64_t>(x.size()) < config.padTo)
        x.resize(static_cast<size_t>(config.padTo), config.padValue);
    // The size test also protects the loop start, since size() - 1 would wrap around for an empty
    // signal.
    if (config.preemph > 0.0f && x.size() > 1) {
        // Runs backwards so that x[t - 1] is still the original sample: with 0.97, the samples 1,
        // 1, 1 become 1, 0.03, 0.03. Going forwards, the last would use the changed neighbour and
        // come to about 0.97.
        for (size_t t = x.size() - 1; t > 0; --t)
            x[t] = x[t] - config.preemph * x[t - 1];
    }
    return x;
}

LogMelFeatures computeLogMelFeatures(std::span<const float> samples, const NemotronASRPreprocessConfig& config)
{
    LogMelAnalyzer analyzer(config);
    const std::vector<float> x = preparedSignal(samples, config);
    const int64_t bands = config.features;
    const int64_t frames = stftFrameCount(static_cast<int64_t>(x.size()), config.nFft, analyzer.hop());

    LogMelFeatures out;
    out.frames = frames;
    out.features = bands;
    out.values.assign(static_cast<size_t>(frames * bands), 0.0f);
    analyzer.computeFrames(x, 0, frames, out.values.data());

    // "na" and "none" leave the log values as they are, "per_feature" normalises each band over
    // time, and any other name normalises the whole matrix with one mean and deviation.
    const std::string norm = lowercase(config.normalize);
    if (norm == "na" || norm == "none" || frames == 0)
        return out;
    if (norm == "per_feature") {
        // The sample variance divides by frames - 1, held at 1 or more so that a single frame does
        // not divide by zero; its values all become 0.
        const double divisor = static_cast<double>(std::max<int64_t>(frames - 1, 1));
        for (int64_t j = 0; j < bands; ++j) {
            double mean = 0.0;
            for (int64_t f = 0; f < frames; ++f)
                mean += out.values[f * bands + j];
            mean /= static_cast<double>(frames);
            double var = 0.0;
            for (int64_t f = 0; f < frames; ++f) {
                const double d = out.values[f * bands + j] - mean;
                var += d * d;
            }
            // The small constant keeps a band with no variation from dividing by zero. For a band
            // with values 1 and 3 the deviation is about 1.414 and the results are about -0.707
            // and 0.707.
            const double sd = std::sqrt(var / divisor) + 1e-5;
            for (int64_t f = 0; f < frames; ++f)
                out.values[f * bands + j] = static_cast<float>((out.values[f * bands + j] - mean) / sd);
        }
        return out;
    }
    double mean = 0.0;
    for (float v : out.values)
        mean += v;
    mean /= static_cast<double>(out.values.size());
    double var = 0.0;
    for (float v : out.values)
        var += (v - mean) * (v - mean);
    // Here the variance divides by the full number of values, unlike the per-band case: a matrix
    // of just 1 and 3 has deviation 1 and gives about -1 and 1.
    const double sd = std::sqrt(var / static_cast<double>(out.values.size())) + 1e-5;
    for (float& v : out.values)
        v = static_cast<float>((v - mean) / sd);
    return out;
}

// Treats the array's elements as one signal and returns shape [1, frames, features]. The work is
// done in float32; the result takes the input's type if that is floating, otherwise float32.
tensor::Array computeLogMelFeatures(const tensor::Array& samples, const NemotronASRPreprocessConfig& config)
{
    const std::vector<float> values = samples.toFloats();
    LogMelFeatures f = computeLogMelFeatures(std::span<const float>(values), config);
    const tensor::DType type = tensor::isFloating(samples.dtype()) ? samples.dtype() : tensor::DType::float32;
    return tensor::Array::fromFloats(f.values, {1, f.frames, f.features}, type);
}

} // namespace parlune::asr
