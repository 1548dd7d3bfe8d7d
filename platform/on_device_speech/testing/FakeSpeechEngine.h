#pragma once

// A scripted recognizer for tests: its locales and asset states are fields, each blocking step can be
// held until the test lets it go, and its results come from a script.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "platform/on_device_speech/SpeechEngine.h"

namespace parlune::on_device_speech::testing {

// A point where the engine's thread can be made to wait. Armed, the next thread to reach it waits
// there until release(); entered() tells the test that it has arrived.
class Hold {
public:
    void arm();
    void release();
    bool waitEntered(int milliseconds = 5000);
    void pass(); // called by the engine at the point

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_entered = false;
};

class FakeSpeechEngine final : public SpeechEngine, public std::enable_shared_from_this<FakeSpeechEngine> {
public:
    // Configuration, set before use.
    bool available = true;
    std::map<std::string, AssetInventoryStatus> locales{{"en-US", AssetInventoryStatus::installed}};
    std::vector<std::optional<double>> installProgress; // reported by installAssets
    bool installMakesInstalled = true;
    std::optional<AudioFormat> audioFormat = AudioFormat{16000, 1, SampleType::int16};

    // Results handed out: the front of `onProcess` at each processed buffer, `onFinish` at the end.
    std::deque<std::vector<OnDeviceSpeechResult>> onProcess;
    std::vector<OnDeviceSpeechResult> onFinish;
    // When set, processing a buffer fails with this error (the recognizer's results end with it).
    std::optional<OnDeviceSpeechErrorKind> processFailure;

    Hold installHold;
    Hold openHold;
    Hold processHold;
    Hold finishHold;

    // Observations.
    int framesProcessed() const;
    int buffersProcessed() const;
    // The first sample of every buffer processed, in order: audio that encodes its position tells
    // which stretches reached the recognizer.
    std::vector<std::int16_t> firstSamples() const;
    int sessionsOpened() const;
    bool finishCalled() const;

    bool isAvailable() const override { return available; }
    std::vector<std::string> supportedLocales() const override;
    std::optional<std::string> supportedLocale(const std::string& identifier) const override;
    AssetInventoryStatus assetStatus(const std::string& locale) const override;
    void installAssets(const std::string& locale, const ProgressCallback& progress) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(const std::string& locale) const override;
    std::unique_ptr<SpeechEngineSession> open(const std::string& locale) override;

private:
    friend class FakeSession;
    mutable std::mutex m_mutex;
    int m_frames = 0;
    int m_buffers = 0;
    std::vector<std::int16_t> m_firstSamples;
    int m_sessions = 0;
    bool m_finished = false;
};

} // namespace parlune::on_device_speech::testing
