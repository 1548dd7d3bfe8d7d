/*
 * Pairs 16 kHz mono speech with the words it should yield, and counts how far a recognizer's text
 * is from those words. Both set builders read their WAVs through readSound and leave out an
 * utterance whose sound comes back empty, so absent data makes a set smaller or empty instead of
 * raising an error. wordErrors compares one pair of texts; its counts are meant to be added up
 * with += before a rate is taken.
 */
#include "platform/on_device_speech/testing/SpeechCorpus.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace parlune::on_device_speech::testing {

namespace fs = std::filesystem;

namespace {

const fs::path testdataRoot = "/usr/share/pocketsphinx/test/data";

// Keeps letters, digits and apostrophes in lower case and turns other characters into spaces, so
// "Twenty-one, don't!" gives twenty, one, don't.
std::vector<std::string> words(const std::string& text)
{
    std::string cleaned;
    // The loop variable is unsigned because isalnum and tolower are undefined for negative values
    // other than EOF.
    for (const unsigned char c : text)
        cleaned += std::isalnum(c) || c == '\'' ? static_cast<char>(std::tolower(c)) : ' ';
    std::istringstream in(cleaned);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

} // namespace

double SpeechSet::seconds() const
{
    // Dividing by a fixed 16000 holds because readSound has brought the samples to that rate.
    double total = 0;
    for (const auto& utterance : utterances)
        total += static_cast<double>(utterance.samples.size()) / 16000.0;
    return total;
}

WordErrors& WordErrors::operator+=(const WordErrors& other)
{
    // Adding both counts weights texts by length: 1 edit in 2 words plus 0 in 8 gives 1/10, not
    // the mean of the two rates.
    edits += other.edits;
    words += other.words;
    return *this;
}

// Levenshtein distance over words, keeping two rows of the table. Reference "ten of clubs" against
// "ten clubs" gives 1 edit in 3 words.
WordErrors wordErrors(const std::string& reference, const std::string& hypothesis)
{
    const auto ref = words(reference);
    const auto hyp = words(hypothesis);
    std::vector<int> previous(hyp.size() + 1);
    std::vector<int> current(hyp.size() + 1);
    // Row zero: with no reference words used up, the first j hypothesis words are j insertions.
    for (std::size_t j = 0; j <= hyp.size(); ++j)
        previous[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        current[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= hyp.size(); ++j)
            current[j] =
                std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        // After the swap the finished row is in previous, which is why the result is read from
        // there, also when the reference is empty and the loop never ran.
        std::swap(previous, current);
    }
    return {previous[hyp.size()], static_cast<int>(ref.size())};
}

std::vector<float> readSound(const fs::path& path)
{
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(static_cast<std::size_t>(info.frames));
    for (sf_count_t i = 0; i < info.frames; ++i) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c)
            sum += interleaved[static_cast<std::size_t>(i * info.channels + c)];
        mono[static_cast<std::size_t>(i)] = sum / static_cast<float>(info.channels);
    }
    if (info.samplerate == 16000 || mono.empty())
        return mono;
    // Windowed-sinc resampling with its cut-off below the new Nyquist rate, so nothing folds back.
    const double ratio = 16000.0 / static_cast<double>(info.samplerate);
    // From 22050 Hz the ratio is about 0.726 and the cut-off about 0.327, which is 7200 Hz.
    const double cutoff = 0.45 * std::min(1.0, ratio); // cycles per input sample
    constexpr int halfTaps = 32;
    std::vector<float> resampled(static_cast<std::size_t>(static_cast<double>(mono.size()) * ratio));
    for (std::size_t i = 0; i < resampled.size(); ++i) {
        const double centre = static_cast<double>(i) / ratio;
        const auto first = static_cast<long>(std::floor(centre)) - halfTaps + 1;
        double sum = 0;
        for (long k = first; k < first + 2 * halfTaps; ++k) {
            // Taps beyond either end of the sound count as silence.
            if (k < 0 || k >= static_cast<long>(mono.size()))
                continue;
            const double x = static_cast<double>(k) - centre;
            // At x = 0 the quotient would be 0/0; 2 * cutoff is its limit.
            const double sinc = x == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * x) / (M_PI * x);
            const double window = 0.5 + 0.5 * std::cos(M_PI * x / halfTaps);
            sum += mono[static_cast<std::size_t>(k)] * sinc * window;
        }
        resampled[i] = static_cast<float>(sum);
    }
    return resampled;
}

SpeechSet testdataSet(const std::string& folder)
{
    SpeechSet set{folder, {}};
    const fs::path dir = testdataRoot / folder;
    std::ifstream transcription(dir / (folder == "librivox" ? "transcription" : folder + ".transcription"));
    // Lines look like "<s> ten of clubs </s> (001)".
    for (std::string line; std::getline(transcription, line);) {
        // Searching from the end finds the id even if the text has parentheses of its own.
        const auto open = line.rfind('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        const std::string id = line.substr(open + 1, close - open - 1);
        std::string text = line.substr(0, open);
        for (const char* tag : {"<s>", "</s>"})
            if (const auto at = text.find(tag); at != std::string::npos)
                text.erase(at, std::string(tag).size());
        auto samples = readSound(dir / (id + ".wav"));
        if (!samples.empty())
            set.utterances.push_back({id, std::move(samples), text});
    }
    return set;
}

SpeechSet espeakSet(const fs::path& workFolder)
{
    static const std::vector<std::string> sentences{
        "the weather will be warm and sunny tomorrow", "please send me the report before the meeting",
        "we need to buy milk bread and eggs",          "the children played in the park after school",
        "can you call me back later this evening",
    };
    SpeechSet set{"espeak-ng", {}};
    fs::create_directories(workFolder);
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const fs::path wav = workFolder / ("sentence-" + std::to_string(i) + ".wav");
        // espeak-ng opens the sound server even when it only writes a file; its runtime link stays in
        // the work folder rather than the user's ~/.config/pulse.
        const std::string command = "PULSE_RUNTIME_PATH='" + workFolder.string() + "' espeak-ng -v en-us -s 150 -w '" +
                                    wav.string() + "' '" + sentences[i] + "' 2>/dev/null";
        // One failed run gives up the whole set, so a partly spoken set is never returned.
        if (std::system(command.c_str()) != 0)
            return {"espeak-ng", {}};
        auto samples = readSound(wav);
        if (!samples.empty())
            set.utterances.push_back({wav.filename().string(), std::move(samples), sentences[i]});
    }
    return set;
}

} // namespace parlune::on_device_speech::testing
