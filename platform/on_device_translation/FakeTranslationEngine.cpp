/*
 * Calls on the fake engine and its sessions first pass waitIfHeld, which blocks them on one
 * condition variable while a test holds the engine. Only then do they count themselves under
 * m_mutex and give the scripted answer or error. The public script fields other than
 * translateError are read without the lock, so set them before other threads call in.
 */
#include "platform/on_device_translation/FakeTranslationEngine.h"

#include <cctype>

namespace parlune::on_device_translation {

class FakeTranslationEngine::Session : public TranslationSession {
public:
    Session(FakeTranslationEngine& engine, LanguagePair pair) : m_engine(engine), m_pair(std::move(pair)) {}

    std::string translate(std::string_view text, const CancellationToken& cancellation) override
    {
        m_engine.waitIfHeld();
        // The check comes after the hold, so a token cancelled during the wait takes effect only
        // once release() has let the call go.
        cancellation.throwIfCancelled();
        std::exception_ptr error;
        {
            std::lock_guard lock(m_engine.m_mutex);
            ++m_engine.m_translateCalls;
            // Swapping with a null pointer takes the error out, so the translation after the
            // failed one succeeds.
            std::swap(error, m_engine.translateError);
        }
        if (error)
            std::rethrow_exception(error);
        if (m_engine.translation)
            return m_engine.translation(m_pair, text);
        std::string out(text);
        for (auto& c : out)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // With target "es", "hi" becomes "HI [es]".
        return out + " [" + m_pair.target + "]";
    }

private:
    // A plain reference: the engine must outlive its sessions.
    FakeTranslationEngine& m_engine;
    LanguagePair m_pair;
};

void FakeTranslationEngine::hold()
{
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void FakeTranslationEngine::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_released.notify_all();
}

int FakeTranslationEngine::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

int FakeTranslationEngine::makeSessionCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_makeSessionCalls;
}

int FakeTranslationEngine::prepareCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_prepareCalls;
}

int FakeTranslationEngine::translateCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_translateCalls;
}

void FakeTranslationEngine::waitIfHeld() const
{
    std::unique_lock lock(m_mutex);
    // A call that meets no hold raises and lowers the count under one lock, so waiting() never
    // sees it.
    ++m_waiting;
    m_released.wait(lock, [this] { return !m_held; });
    --m_waiting;
}

Availability FakeTranslationEngine::availability(const LanguagePair& pair) const
{
    waitIfHeld();
    const auto it = availabilities.find({pair.source, pair.target});
    return it == availabilities.end() ? defaultAvailability : it->second;
}

std::unique_ptr<TranslationSession> FakeTranslationEngine::makeSession(const LanguagePair& pair)
{
    waitIfHeld();
    {
        std::lock_guard lock(m_mutex);
        // Counted before the scripted error is thrown, so failed calls count too.
        ++m_makeSessionCalls;
    }
    if (makeSessionError)
        std::rethrow_exception(makeSessionError);
    return std::make_unique<Session>(*this, pair);
}

void FakeTranslationEngine::prepare(const LanguagePair&)
{
    waitIfHeld();
    {
        std::lock_guard lock(m_mutex);
        ++m_prepareCalls;
    }
    if (prepareError)
        std::rethrow_exception(prepareError);
}

} // namespace parlune::on_device_translation
