#pragma once

// The tiny seeded speaker model the tests share: written once through the fixture writer, loaded
// through the real loader, with the float64 reference over the same checkpoint.

#include "platform/speaker_diarization/SortformerModel.h"
#include "platform/speaker_diarization/tests/Reference.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace parlune::diarization {

struct TinyModel {
    std::filesystem::path folder;
    std::shared_ptr<const SortformerModel> model;
    std::unique_ptr<reference::Network> reference;
};

const TinyModel& tinyModel();

// A fresh folder under the temporary directory for one test, removed with the process's others.
std::filesystem::path scratchFolder(const std::string& name);

// Tones that change pitch and loudness every 0.3 s over noise, some stretches silent.
std::vector<float> testAudio(std::size_t samples, unsigned seed = 5);

} // namespace parlune::diarization
