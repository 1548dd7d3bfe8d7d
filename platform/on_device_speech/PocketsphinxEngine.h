#pragma once

// The on-device recognizer on Linux: pocketsphinx with the acoustic models installed by Debian's model
// packages. Each known locale maps to a model folder and the package that installs it; a locale whose
// folder is complete is installed, one whose folder is missing is supported but not installed (a system
// package cannot be installed from here).

#include <filesystem>
#include <optional>

#include "platform/on_device_speech/SpeechEngine.h"

namespace parlune::on_device_speech {

struct PocketsphinxModel {
    std::string locale;  // "en-US"
    std::string package; // the Debian package that installs it
    std::filesystem::path acousticModel;
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;
};

// A dictionary word as a caption word: alternates ("been(2)") lose their number; fillers ("<s>", "<sil>",
// "[NOISE]", "+NSN+") are none.
std::optional<std::string> captionWord(const char* word);

class PocketsphinxEngine final : public SpeechEngine {
public:
    static constexpr const char* defaultModelRoot = "/usr/share/pocketsphinx/model";

    // The models Debian ships, under `modelRoot`.
    explicit PocketsphinxEngine(const std::filesystem::path& modelRoot = defaultModelRoot);
    ~PocketsphinxEngine() override;

    static std::vector<PocketsphinxModel> knownModels(const std::filesystem::path& modelRoot);
    // Whether any known locale's model is complete under `modelRoot`: the recognizer can caption
    // without anything to install.
    static bool hasInstalledModel(const std::filesystem::path& modelRoot = defaultModelRoot);

    bool isAvailable() const override { return true; }
    std::vector<std::string> supportedLocales() const override;
    std::optional<std::string> supportedLocale(const std::string& identifier) const override;
    AssetInventoryStatus assetStatus(const std::string& locale) const override;
    void installAssets(const std::string& locale, const ProgressCallback& progress) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(const std::string& locale) const override;
    std::unique_ptr<SpeechEngineSession> open(const std::string& locale) override;

    struct DecoderCache;

private:
    const PocketsphinxModel* model(const std::string& locale) const;

    std::vector<PocketsphinxModel> m_models;
    std::shared_ptr<DecoderCache> m_cache;
};

} // namespace parlune::on_device_speech
