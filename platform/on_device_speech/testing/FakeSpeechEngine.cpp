/*
 * Plays a recognizer for tests: sessions decode nothing but hand out results scripted in the
 * engine and record what they were given. Hold is a gate that a test arms to stop a thread in
 * open, process, finish or install, watches until the thread has arrived, and then releases.
 * Sessions keep their counters in the engine under its mutex, so numbers add up across sessions
 * and can be read while one is running.
 */
#include "platform/on_device_speech/testing/FakeSpeechEngine.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace parlune::on_device_speech::testing {

// Has to come before the thread to be stopped reaches pass(). Clearing m_entered makes
// waitEntered() wait for a new arrival instead of reporting an earlier one.
void Hold::arm()
{
    const std::lock_guard lock(m_mutex);
    m_armed = true;
    m_entered = false;
}

void Hold::release()
{
    const std::lock_guard lock(m_mutex);
    m_armed = false;
    m_changed.notify_all();
}

bool Hold::waitEntered(int milliseconds)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_entered; });
}

// Goes straight through unless armed. The wait gives up the mutex, so release() and waitEntered()
// can take it meanwhile.
void Hold::pass()
{
    std::unique_lock lock(m_mutex);
    if (!m_armed)
        return;
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_armed; });
}

class FakeSession final : public SpeechEngineSession {
public:
    explicit FakeSession(std::shared_ptr<FakeSpeechEngine> engine) : m_keep(engine), m_engine(*engine) {}

    void process(const AudioBuffer& buffer, const ResultSink& sink) override
    {
        // Passed before the engine's mutex is taken; in the other order a stopped session would
        // block framesProcessed() and the other locked queries.
        m_engine.processHold.pass();
        std::vector<OnDeviceSpeechResult> results;
        {
            const std::lock_guard lock(m_engine.m_mutex);
            m_engine.m_frames += static_cast<int>(buffer.frameLength());
            ++m_engine.m_buffers;
            if (!buffer.ints.empty())
                m_engine.m_firstSamples.push_back(buffer.ints.front());
            if (m_engine.processFailure)
                throw OnDeviceSpeechError(*m_engine.processFailure);
            if (!m_engine.onProcess.empty()) {
                results = std::move(m_engine.onProcess.front());
                m_engine.onProcess.pop_front();
            }
        }
        // Delivered without the mutex, so a sink may query the engine without deadlock.
        for (auto& result : results)
            sink(std::move(result));
    }

    void finish(const ResultSink& sink) override
    {
        m_engine.finishHold.pass();
        std::vector<OnDeviceSpeechResult> results;
        {
            const std::lock_guard lock(m_engine.m_mutex);
            m_engine.m_finished = true;
            // Copied, not moved, so a later session's finish delivers the same results, whereas
            // onProcess loses one entry per buffer.
            results = m_engine.onFinish;
        }
        for (auto& result : results)
            sink(std::move(result));
    }

private:
    std::shared_ptr<FakeSpeechEngine> m_keep; // a session given up on may outlive its owner's engine
    FakeSpeechEngine& m_engine;
};

int FakeSpeechEngine::framesProcessed() const
{
    const std::lock_guard lock(m_mutex);
    return m_frames;
}

int FakeSpeechEngine::buffersProcessed() const
{
    const std::lock_guard lock(m_mutex);
    return m_buffers;
}

std::vector<std::int16_t> FakeSpeechEngine::firstSamples() const
{
    const std::lock_guard lock(m_mutex);
    return m_firstSamples;
}

int FakeSpeechEngine::sessionsOpened() const
{
    const std::lock_guard lock(m_mutex);
    return m_sessions;
}

bool FakeSpeechEngine::finishCalled() const
{
    const std::lock_guard lock(m_mutex);
    return m_finished;
}

std::vector<std::string> FakeSpeechEngine::supportedLocales() const
{
    std::vector<std::string> ids;
    for (const auto& [id, status] : locales)
        ids.push_back(id);
    return ids;
}

std::optional<std::string> FakeSpeechEngine::supportedLocale(const std::string& identifier) const
{
    for (const auto& [id, status] : locales) {
        const std::string language = id.substr(0, id.find('-'));
        // With "en-US" in locales, both "en-US" and "en" match but "en_us" does not: case and
        // separator count here.
        if (id == identifier || language == identifier)
            return id;
    }
    return std::nullopt;
}

AssetInventoryStatus FakeSpeechEngine::assetStatus(const std::string& locale) const
{
    const std::lock_guard lock(m_mutex);
    const auto found = locales.find(locale);
    return found == locales.end() ? AssetInventoryStatus::unsupported : found->second;
}

void FakeSpeechEngine::installAssets(const std::string& locale, const ProgressCallback& progress)
{
    for (const auto& value : installProgress)
        progress(value);
    // The scripted progress has been reported by now, so a test that stops the thread here sees an
    // install under way with its status unchanged.
    installHold.pass();
    const std::lock_guard lock(m_mutex);
    if (installMakesInstalled && locales.count(locale))
        locales[locale] = AssetInventoryStatus::installed;
}

std::optional<AudioFormat> FakeSpeechEngine::bestAvailableAudioFormat(const std::string&) const
{
    return audioFormat;
}

std::unique_ptr<SpeechEngineSession> FakeSpeechEngine::open(const std::string&)
{
    openHold.pass();
    const std::lock_guard lock(m_mutex);
    ++m_sessions;
    // shared_from_this() needs the engine to be owned by a shared_ptr and throws std::bad_weak_ptr
    // otherwise.
    return std::make_unique<FakeSession>(shared_from_this());
}

} // namespace parlune::on_device_speech::testing
