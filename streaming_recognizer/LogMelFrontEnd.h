#pragma once

// The recognizer's front end: 16 kHz samples in, log-mel feature frames out.

#include "streaming_recognizer/NemotronASRConfig.h"

#include "tensor/Array.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace parlune::asr {

// Row-major [frames, features] log-mel energies (the batch axis of 1 is implied).
struct LogMelFeatures {
    int64_t frames = 0;
    int64_t features = 0;
    std::vector<float> values;

    const float* frame(int64_t t) const { return values.data() + t * features; }
};

std::vector<float> hannWindow(int64_t n);
std::vector<float> hammingWindow(int64_t n);
std::vector<float> blackmanWindow(int64_t n);
std::vector<float> bartlettWindow(int64_t n);

// The window named by `name` (case-insensitive; unknown names give Hann) of `length` values,
// centred with zeros in, or cut to, `nFft` values.
std::vector<float> analysisWindow(std::string_view name, int64_t length, int64_t nFft);

// Slaney-style triangular mel bank, row-major [nFft/2 + 1, bands], from 0 Hz to half the rate.
std::vector<float> melFilterBank(int64_t sampleRate, int64_t nFft, int64_t bands);

// Frame count of the zero-centred short-time transform for `samples` input samples.
int64_t stftFrameCount(int64_t samples, int64_t nFft, int64_t hop);

inline constexpr int64_t maxLogMelBands = 4096;

// Throws ConfigDecodingError naming the key of a setting the front end cannot work with: a rate
// from 1 to 10^6, 1 to 4096 bands, an even FFT length from 2 to 65536, finite positive window and
// step lengths of at most 2^24 samples (the step at least one), padding to at most 2^26 samples.
// Every entry point below checks its settings so.
void checkLogMelSettings(const NemotronASRPreprocessConfig& config);

// The framing, transform and mel projection for one configuration, set up once. A frame depends
// only on the samples under its window, so a caller can compute the frames of a growing signal a
// few at a time and get the values a whole pass would.
class LogMelAnalyzer {
public:
    // Throws ConfigDecodingError as checkLogMelSettings.
    explicit LogMelAnalyzer(const NemotronASRPreprocessConfig& config);

    // Writes the log-mel frames [first, last) of the prepared `signal` (see preparedSignal) to `out`,
    // row-major [last - first, bands]. One analyzer serves one caller at a time.
    void computeFrames(std::span<const float> signal, int64_t first, int64_t last, float* out);

    int64_t hop() const { return m_hop; }
    int64_t bands() const { return m_bands; }

private:
    struct Fft;
    int64_t m_nFft;
    int64_t m_hop;
    int64_t m_bands;
    float m_logGuard;
    std::vector<float> m_window;
    std::vector<float> m_bank;
    std::vector<int64_t> m_firstBin, m_lastBin;
    std::shared_ptr<Fft> m_fft;
};

// The samples padded to `padTo` and pre-emphasised, as the transform reads them.
std::vector<float> preparedSignal(std::span<const float> samples, const NemotronASRPreprocessConfig& config);

LogMelFeatures computeLogMelFeatures(std::span<const float> samples, const NemotronASRPreprocessConfig& config);
// The same over a one-dimensional array: [1, frames, features] in the samples' floating type
// (float32 for integer samples).
tensor::Array computeLogMelFeatures(const tensor::Array& samples, const NemotronASRPreprocessConfig& config);

} // namespace parlune::asr
