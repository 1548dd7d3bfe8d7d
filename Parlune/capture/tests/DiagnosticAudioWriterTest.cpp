// The diagnostic WAV: what a standard reader sees, and how the file lands on disk.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Parlune/capture/DiagnosticAudioWriter.h"
#include "core/Error.h"

using namespace parlune::capture;
namespace fs = std::filesystem;

namespace {

// Saves sample vectors through writeDiagnosticWav and checks the result from outside: libsndfile
// decodes header and samples, and stat reports the permission bits. Every test works in its own
// mkdtemp directory, removed with its contents when the test's scope ends, so a name collision can
// only come from saves made within one test.
struct TempFolder {
    TempFolder()
    {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/parlune-diag-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

std::vector<float> readFloatWav(const fs::path& file, SF_INFO& info)
{
    info = {};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (!handle)
        return {};
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(handle, samples.data(), info.frames);
    sf_close(handle);
    return samples;
}

unsigned modeOf(const fs::path& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    // The mask drops the file-type bits but keeps setuid, setgid and sticky, so comparing with
    // 0600 also rules those out.
    return st.st_mode & 07777;
}

} // namespace

TEST(DiagnosticAudioWriter, writesAMono16kFloatWavThatReadsBackExactly)
{
    TempFolder temp;
    std::vector<float> samples(40000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.8f * static_cast<float>(std::sin(0.01 * double(i)));
    // Both ends of the range are included because the comparison below is exact; a float WAV
    // stores them without rounding.
    samples[5] = -1.0f;
    samples[6] = 1.0f;

    // Neither level exists yet, so the writer has to create both, each with mode 0700.
    const fs::path folder = temp.path / "Quorvane" / "Diagnostics";
    const fs::path file = writeDiagnosticWav(folder, "system_audio_2025-03-07_14-05-09-042", samples);
    EXPECT_EQ(file, folder / "system_audio_2025-03-07_14-05-09-042.wav");

    SF_INFO info;
    const std::vector<float> back = readFloatWav(file, info);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(back, samples);

    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
}

TEST(DiagnosticAudioWriter, twoSavesWithTheSameTimestampGetTwoFiles)
{
    TempFolder temp;
    const std::vector<float> first(16, 0.25f);
    const std::vector<float> second(32, -0.25f);
    const fs::path a = writeDiagnosticWav(temp.path, "system_audio_x", first);
    const fs::path b = writeDiagnosticWav(temp.path, "system_audio_x", second);
    const fs::path c = writeDiagnosticWav(temp.path, "system_audio_x", first);
    EXPECT_EQ(a.filename(), "system_audio_x.wav");
    EXPECT_EQ(b.filename(), "system_audio_x_2.wav");
    EXPECT_EQ(c.filename(), "system_audio_x_3.wav");
    SF_INFO info;
    EXPECT_EQ(readFloatWav(a, info), first);
    EXPECT_EQ(readFloatWav(b, info), second);
}

TEST(DiagnosticAudioWriter, aFolderThatCannotBeCreatedIsAnError)
{
    TempFolder temp;
    // A regular file in the parent position makes directory creation fail whatever rights the test
    // user has.
    const fs::path blocker = temp.path / "file";
    {
        std::ofstream(blocker) << "x";
    }
    EXPECT_THROW(writeDiagnosticWav(blocker / "Diagnostics", "s", std::vector<float>(4, 0.1f)), parlune::Error);
}
