#pragma once

// A recognizer whose sessions count the audio they decode, for tests that must know when the decoder
// has caught up with the audio it was given (a busy machine decodes slower than the audio arrives).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/on_device_speech/SpeechEngine.h"

namespace parlune::on_device_speech::testing {

// The frames decoded so far by every session of one engine; safe from any thread.
class DecodedFrames {
public:
    void add(std::int64_t frames);
    void fail();
    std::int64_t count() const;
    // Blocks until `frames` in all have been decoded; false when a decode failed first or `bound` passed.
    bool waitFor(std::int64_t frames, std::chrono::milliseconds bound);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::int64_t m_frames = 0;
    bool m_failed = false;
};

// Forwards to `engine`; each buffer its sessions decoded is added to `decoded` afterwards.
class CountingSpeechEngine final : public SpeechEngine {
public:
    CountingSpeechEngine(std::shared_ptr<SpeechEngine> engine, std::shared_ptr<DecodedFrames> decoded);

    bool isAvailable() const override { return m_engine->isAvailable(); }
    std::vector<std::string> supportedLocales() const override { return m_engine->supportedLocales(); }
    std::optional<std::string> supportedLocale(const std::string& identifier) const override
    {
        return m_engine->supportedLocale(identifier);
    }
    AssetInventoryStatus assetStatus(const std::string& locale) const override { return m_engine->assetStatus(locale); }
    void installAssets(const std::string& locale, const ProgressCallback& progress) override
    {
        m_engine->installAssets(locale, progress);
    }
    std::optional<AudioFormat> bestAvailableAudioFormat(const std::string& locale) const override
    {
        return m_engine->bestAvailableAudioFormat(locale);
    }
    std::unique_ptr<SpeechEngineSession> open(const std::string& locale) override;

private:
    std::shared_ptr<SpeechEngine> m_engine;
    std::shared_ptr<DecodedFrames> m_decoded;
};

} // namespace parlune::on_device_speech::testing
