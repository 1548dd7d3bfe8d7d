/*
 * Builds a complete WAV image in memory and then stores it under the first free name in the target
 * folder. The header sizes are computed from the sample count before any sample is copied, so the
 * length check has to come first. Encoding happens once, and the same bytes are offered for each
 * candidate name.
 */
#include "Parlune/capture/DiagnosticAudioWriter.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/AtomicFile.h"
#include "core/Error.h"

namespace parlune::capture {
namespace {

// Writes the lowest byte first: 16000, or 0x3E80, becomes 80 3E 00 00.
void putU32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void putU16(std::string& out, std::uint16_t value)
{
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

} // namespace

std::string encodeFloatWav(std::span<const float> samples, int sampleRate)
{
    static_assert(std::endian::native == std::endian::little, "WAV data is little-endian");
    // The RIFF size is the data size plus 50 and must fit in 32 bits; the margin of 64 covers
    // that.
    if (samples.size() > (0xffffffffu - 64) / sizeof(float))
        throw Error("The diagnostic audio is too long for a WAV file.");
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    std::string out;
    out.reserve(58 + dataBytes);
    out += "RIFF";
    // Counts everything after this field: one second at 16,000 Hz has 64,000 data bytes, so the
    // value is 64,050 and the file 64,058 bytes.
    putU32(out, 4 + (8 + 18) + (8 + 4) + (8 + dataBytes));
    out += "WAVE";
    // Non-PCM formats carry the 18-byte format chunk and a fact chunk with the frame count.
    out += "fmt ";
    putU32(out, 18);
    putU16(out, 3); // IEEE float
    putU16(out, 1);
    putU32(out, static_cast<std::uint32_t>(sampleRate));
    // Bytes per second: one channel of four-byte samples. The next two fields give the bytes per
    // frame and the bits per sample.
    putU32(out, static_cast<std::uint32_t>(sampleRate) * 4);
    putU16(out, 4);
    putU16(out, 32);
    // The format extension is empty, but its length field is part of the 18 bytes.
    putU16(out, 0);
    out += "fact";
    putU32(out, 4);
    putU32(out, static_cast<std::uint32_t>(samples.size()));
    out += "data";
    putU32(out, dataBytes);
    const std::size_t at = out.size();
    out.resize(at + dataBytes);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (dataBytes)
        std::memcpy(out.data() + at, samples.data(), dataBytes);
    return out;
}

std::filesystem::path writeDiagnosticWav(const std::filesystem::path& folder, const std::string& stem,
                                         std::span<const float> samples, int sampleRate)
{
    createPrivateDirectories(folder);
    const std::string data = encodeFloatWav(samples, sampleRate);
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        // The first attempt uses the plain stem, the second adds _2 and the last _1000. A false
        // result from the creation call moves on to the next name.
        const std::string name = attempt == 1 ? stem + ".wav" : stem + "_" + std::to_string(attempt) + ".wav";
        const std::filesystem::path path = folder / name;
        if (createFileAtomically(path, data))
            return path;
    }
    throw Error("Could not find a free name for the diagnostic audio file in " + folder.string() + ".");
}

} // namespace parlune::capture
