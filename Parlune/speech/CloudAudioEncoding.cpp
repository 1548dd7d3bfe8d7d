/*
 * Turns float samples into 16-bit little-endian audio in two shapes: base64 text at the socket
 * rate, and a complete mono WAV file at the input's own rate. Both paths clamp through one helper
 * and differ in how they treat infinities. Only the socket path resamples.
 */
#include "Parlune/speech/CloudAudioEncoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace parlune::speech {

namespace {

qint16 clampToPCM16(float x)
{
    // The range is symmetric: -32768 is never produced. Callers must remove NaN first, because it
    // passes both comparisons and converting it to an integer is undefined.
    if (x <= -1.0f)
        return -32767;
    return static_cast<qint16>(std::min(x, 1.0f) * 32767.0f);
}

void appendLE16(QByteArray& out, qint16 value)
{
    const auto u = static_cast<std::uint16_t>(value);
    out.append(static_cast<char>(u & 0xff));
    out.append(static_cast<char>(u >> 8));
}

void appendLE32(QByteArray& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((value >> shift) & 0xff));
}

} // namespace

std::vector<float> resampleLinear(std::span<const float> samples, int fromRate, int toRate)
{
    if (samples.empty())
        return {};
    if (fromRate < 1 || toRate < 1 || fromRate == toRate)
        return {samples.begin(), samples.end()};
    const std::size_t n = samples.size();
    const double ratio = static_cast<double>(toRate) / static_cast<double>(fromRate);
    // Truncated, but never below one sample: 5 samples from 48000 to 24000 give 2.5, so 2, and a
    // single sample gives 0.5, so 1.
    const auto outputLength = std::max<std::size_t>(1, static_cast<std::size_t>(ratio * static_cast<double>(n)));
    std::vector<float> out(outputLength);
    for (std::size_t i = 0; i < outputLength; ++i) {
        // Position of this output sample on the input's index scale. From 16000 to 24000 the ratio
        // is 1.5, so output 2 sits at 1.333, a third of the way from input 1 to input 2.
        const double position = static_cast<double>(i) / ratio;
        const std::size_t lo = std::min(n - 1, static_cast<std::size_t>(position));
        const std::size_t hi = std::min(n - 1, lo + 1);
        const auto fraction = static_cast<float>(position - static_cast<double>(lo));
        out[i] = samples[lo] + (samples[hi] - samples[lo]) * fraction;
    }
    return out;
}

qint16 socketPCM16(float x)
{
    return std::isnan(x) ? qint16{0} : clampToPCM16(x);
}

qint16 wavPCM16(float x)
{
    return std::isfinite(x) ? clampToPCM16(x) : qint16{0};
}

QString encodePCM16Base64(std::span<const float> samples, int sampleRate)
{
    const std::vector<float> resampled = resampleLinear(samples, sampleRate, cloudSocketSampleRate);
    if (resampled.empty())
        return {};
    QByteArray pcm;
    pcm.reserve(static_cast<qsizetype>(resampled.size() * 2));
    for (float x : resampled)
        appendLE16(pcm, socketPCM16(x));
    return QString::fromLatin1(pcm.toBase64());
}

bool fitsWAVHeader(std::size_t sampleCount, int sampleRate)
{
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    // The header also stores the byte rate, twice the sample rate, so that product must fit 32
    // bits too.
    if (sampleRate < 1 || static_cast<std::uint64_t>(sampleRate) * 2 > limit)
        return false;
    return sampleCount <= (limit - 36) / 2;
}

QByteArray makeWAVData(std::span<const float> samples, int sampleRate)
{
    if (!fitsWAVHeader(samples.size(), sampleRate))
        throw CloudAudioError("The audio does not fit a WAV file");
    const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    QByteArray wav;
    wav.reserve(static_cast<qsizetype>(44 + samples.size() * 2));
    wav.append("RIFF");
    // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes. Three samples
    // give a data size of 6, a RIFF size of 42 and a file of 50 bytes.
    appendLE32(wav, dataSize + 36);
    wav.append("WAVE");
    wav.append("fmt ");
    appendLE32(wav, 16);
    appendLE16(wav, 1);
    appendLE16(wav, 1);
    appendLE32(wav, rate);
    appendLE32(wav, rate * 2);
    appendLE16(wav, 2);
    appendLE16(wav, 16);
    wav.append("data");
    appendLE32(wav, dataSize);
    for (float x : samples)
        appendLE16(wav, wavPCM16(x));
    return wav;
}

} // namespace parlune::speech
