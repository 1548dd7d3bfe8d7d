#pragma once

// Writes diagnostic audio as a WAV file of 32-bit float mono samples. The file holds call audio,
// so it is created atomically as 0600 in a 0700 folder and never replaces another file. Qt-free.

#include <filesystem>
#include <span>
#include <string>

namespace parlune::capture {

// A complete WAV file (IEEE float, one channel, 32 bits) holding `samples`.
std::string encodeFloatWav(std::span<const float> samples, int sampleRate);

// Creates `folder` if needed and writes `stem`.wav there; when that name is taken (two saves in one
// millisecond), `stem`_2.wav, `stem`_3.wav, … Returns the path written. Throws parlune::Error.
std::filesystem::path writeDiagnosticWav(const std::filesystem::path& folder, const std::string& stem,
                                         std::span<const float> samples, int sampleRate = 16000);

} // namespace parlune::capture
