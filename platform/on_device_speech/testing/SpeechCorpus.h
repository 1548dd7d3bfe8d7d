#pragma once

// Recorded and synthesised English speech with its words, for the recognizer's tests and benchmark:
// the recordings of pocketsphinx-testdata and sentences spoken by espeak-ng.

#include <filesystem>
#include <string>
#include <vector>

namespace parlune::on_device_speech::testing {

struct Utterance {
    std::string name;
    std::vector<float> samples; // 16 kHz mono
    std::string words;          // the reference transcription
};

struct SpeechSet {
    std::string name;
    std::vector<Utterance> utterances;
    double seconds() const;
};

// A folder of pocketsphinx-testdata ("librivox", "cards"): its WAVs and their transcriptions.
// Empty when the package is not installed.
SpeechSet testdataSet(const std::string& folder);
// Sentences spoken by espeak-ng into `workFolder`, resampled to 16 kHz; empty without espeak-ng.
SpeechSet espeakSet(const std::filesystem::path& workFolder);

// Mono 16 kHz samples of a sound file; other rates are resampled.
std::vector<float> readSound(const std::filesystem::path& path);

// Word-level edit distance between a reference and a hypothesis, after lower-casing and dropping
// punctuation; the word error rate of a set is the sum of its edits over the sum of its words.
struct WordErrors {
    int edits = 0;
    int words = 0;
    double rate() const { return words == 0 ? 0.0 : static_cast<double>(edits) / words; }
    WordErrors& operator+=(const WordErrors& other);
};
WordErrors wordErrors(const std::string& reference, const std::string& hypothesis);

} // namespace parlune::on_device_speech::testing
