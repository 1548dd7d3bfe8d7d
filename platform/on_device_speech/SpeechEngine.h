#pragma once

// The recognizer the on-device speech runtime drives: which locales it knows, whether their models are
// on disk, and recognition sessions that turn audio buffers into timed hypotheses. Queries are cheap and
// safe from any thread; a session is used by one thread at a time (the runtime's decoder thread).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/on_device_speech/OnDeviceSpeechPCMConverter.h"
#include "platform/on_device_speech/OnDeviceSpeechTypes.h"

namespace parlune::on_device_speech {

enum class AssetInventoryStatus { unsupported, supported, downloading, installed };

// Receives the session's results in order; times are seconds since the session's first sample.
using ResultSink = std::function<void(OnDeviceSpeechResult)>;
// An absent value: no total amount of work known yet.
using ProgressCallback = std::function<void(std::optional<double>)>;

class SpeechEngineSession {
public:
    virtual ~SpeechEngineSession() = default;
    // Decodes one buffer; partial hypotheses and utterances that ended inside it go to the sink.
    virtual void process(const AudioBuffer& buffer, const ResultSink& sink) = 0;
    // End of input: settles the utterance in progress as a final result.
    virtual void finish(const ResultSink& sink) = 0;
};

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual bool isAvailable() const = 0;
    virtual std::vector<std::string> supportedLocales() const = 0;
    // The supported locale equivalent to an identifier ("en", "en_us" → "en-US"), if any.
    virtual std::optional<std::string> supportedLocale(const std::string& identifier) const = 0;
    virtual AssetInventoryStatus assetStatus(const std::string& locale) const = 0;
    // Installs the locale's assets where the engine can; may block. The runtime checks the status after.
    virtual void installAssets(const std::string& locale, const ProgressCallback& progress) = 0;
    virtual std::optional<AudioFormat> bestAvailableAudioFormat(const std::string& locale) const = 0;
    // Loads what a recognition needs (may block for a while); throws when the model cannot be loaded.
    virtual std::unique_ptr<SpeechEngineSession> open(const std::string& locale) = 0;
};

// Display name of a locale identifier in the user's locale (ICU), or the identifier itself.
std::string localeDisplayName(const std::string& identifier);
// Stable sort by name as file managers order names: by the user's locale, ignoring case, digit runs
// by their value.
void sortByDisplayName(std::vector<OnDeviceSpeechLanguage>& languages);

// A build or system without a recognizer: nothing is available.
class UnavailableSpeechEngine final : public SpeechEngine {
public:
    bool isAvailable() const override { return false; }
    std::vector<std::string> supportedLocales() const override { return {}; }
    std::optional<std::string> supportedLocale(const std::string&) const override { return std::nullopt; }
    AssetInventoryStatus assetStatus(const std::string&) const override { return AssetInventoryStatus::unsupported; }
    void installAssets(const std::string&, const ProgressCallback&) override
    {
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::unavailable);
    }
    std::optional<AudioFormat> bestAvailableAudioFormat(const std::string&) const override { return std::nullopt; }
    std::unique_ptr<SpeechEngineSession> open(const std::string&) override
    {
        throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::unavailable);
    }
};

} // namespace parlune::on_device_speech
