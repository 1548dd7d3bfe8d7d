#pragma once

// Translation through Apertium's `apertium` command. A pair whose mode file is in the data folder
// is installed; a pair that a Debian Apertium package provides is supported (the package is named
// when the user must install it); any other pair is unsupported.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/on_device_translation/OnDeviceTranslation.h"

namespace parlune::on_device_translation {

struct ApertiumOptions {
    std::string command = "apertium";
    std::string dataDirectory = "/usr/share/apertium";
    std::chrono::milliseconds timeout{30000};
    // Keep the pair's pipeline running between translations (it takes seconds to load a pair);
    // otherwise every translation runs the apertium command afresh.
    bool warm = true;
};

// The stages of an Apertium mode pipeline as `apertium-wblank-mode` prints it: programs and
// single-quoted arguments joined by '|', with $1 the generator's option and $2 the tagger's.
// Throws TranslationError for anything a plain pipeline does not hold (other quoting, variables,
// redirections, command lists).
std::vector<std::vector<std::string>> parseModePipeline(std::string_view pipeline, const std::string& generatorOption);

// The Apertium mode ("eng-spa") of an installed pair, if any, and the Debian package of a pair
// Apertium provides.
std::optional<std::string> apertiumInstalledMode(const std::string& dataDirectory, const LanguagePair& pair);
std::optional<std::string> apertiumPackage(const LanguagePair& pair);

// Apertium's plain-text deformatting, done in this process: stream characters are escaped, blanks
// other than a single space become blocks ("[\n]"), and a period in an empty block (".[]") marks
// the end of each paragraph and of the text, as apertium-destxt writes them.
std::string apertiumDeformatText(std::string_view text);

// Apertium's plain-text reformatting of a pipeline's answer, done in this process: the period and
// empty block the deformatter adds (".[]") go, blocks ("[\n]") give back their content, and
// escaped characters ("\\[") lose their backslash.
std::string apertiumReformatText(std::string_view stream);

class ApertiumEngine : public TranslationEngine {
public:
    explicit ApertiumEngine(ApertiumOptions options = {});

    bool isAvailable() const override;
    Availability availability(const LanguagePair& pair) const override;
    std::unique_ptr<TranslationSession> makeSession(const LanguagePair& pair) override;
    void prepare(const LanguagePair& pair) override;

private:
    ApertiumOptions m_options;
};

} // namespace parlune::on_device_translation
