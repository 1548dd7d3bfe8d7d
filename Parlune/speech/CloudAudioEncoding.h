#pragma once

// Audio conversions for the cloud service: its realtime sockets take base64 PCM16 at 24 kHz, and
// turn refinement uploads one 16-bit WAV file per turn. Pure functions, shared by all three clients
// so that they convert audio the same way.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <span>
#include <vector>

#include "core/Error.h"

namespace parlune::speech {

// Rate of the audio on the service's realtime sockets.
inline constexpr int cloudSocketSampleRate = 24000;

// Thrown by makeWAVData for input whose sizes or rate do not fit the 32-bit WAV header fields.
class CloudAudioError : public Error {
public:
    using Error::Error;
};

// Linear interpolation without filtering; the last sample is repeated past the end. Empty input,
// equal rates or a rate below 1 return the input unchanged.
std::vector<float> resampleLinear(std::span<const float> samples, int fromRate, int toRate);

// One sample as socket PCM16: NaN → 0, ≤ −1 → −32767, else min(x, 1) × 32767 truncated.
qint16 socketPCM16(float x);
// One sample as WAV PCM16: like the socket form, but every non-finite value becomes 0.
qint16 wavPCM16(float x);

// The samples resampled to 24 kHz, as little-endian PCM16, in standard padded base64. Empty input
// gives the empty text.
QString encodePCM16Base64(std::span<const float> samples, int sampleRate);

// Whether a WAV of `sampleCount` samples at `sampleRate` fits the header's 32-bit fields.
bool fitsWAVHeader(std::size_t sampleCount, int sampleRate);

// One mono 16-bit WAV file at the input's rate: the 44-byte header, then the samples.
// Throws CloudAudioError when fitsWAVHeader is false.
QByteArray makeWAVData(std::span<const float> samples, int sampleRate);

} // namespace parlune::speech
