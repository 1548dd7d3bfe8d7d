#pragma once

// A scripted engine for tests: availability per pair, a translation function, scripted failures,
// and a hold that keeps calls waiting until the test releases them.

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/on_device_translation/OnDeviceTranslation.h"

namespace parlune::on_device_translation {

class FakeTranslationEngine : public TranslationEngine {
public:
    bool available = true;
    Availability defaultAvailability = Availability::unsupported;
    std::map<std::pair<std::string, std::string>, Availability> availabilities;
    // Text in, text out; the default upper-cases ASCII letters and adds the target in brackets.
    std::function<std::string(const LanguagePair&, std::string_view)> translation;
    // Thrown by every makeSession / prepare call, and once by the next translation.
    std::exception_ptr makeSessionError;
    std::exception_ptr translateError;
    std::exception_ptr prepareError;

    // While held, availability, makeSession, translate and prepare wait until release().
    void hold();
    void release();
    // How many calls are waiting on the hold right now.
    int waiting() const;

    int makeSessionCalls() const;
    int prepareCalls() const;
    int translateCalls() const;

    bool isAvailable() const override { return available; }
    Availability availability(const LanguagePair& pair) const override;
    std::unique_ptr<TranslationSession> makeSession(const LanguagePair& pair) override;
    void prepare(const LanguagePair& pair) override;

private:
    class Session;
    void waitIfHeld() const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_released;
    bool m_held = false;
    mutable int m_waiting = 0;
    int m_makeSessionCalls = 0;
    int m_prepareCalls = 0;
    int m_translateCalls = 0;
};

} // namespace parlune::on_device_translation
