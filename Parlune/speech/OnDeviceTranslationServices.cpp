/*
 * Builds the live record of translation operations as closures over one shared state holding the
 * engine, the language recognizer and the executor. Availability, session creation, translation
 * and preparation each pack their arguments into a job, queue it on that executor and resume the
 * awaiting coroutine with its result. The support check and language detection run directly on the
 * calling thread instead.
 */
#include "Parlune/speech/OnDeviceTranslationServices.h"

#include "Parlune/async/Await.h"
#include "core/SerialExecutor.h"
#include "platform/language_detection/NaturalLanguage.h"
#include "platform/on_device_translation/ApertiumTranslation.h"

namespace parlune::speech {

namespace odt = on_device_translation;

namespace {

struct LiveState {
    std::shared_ptr<odt::TranslationEngine> engine;
    language_detection::LanguageRecognizer recognizer; // main thread only
    SerialExecutor executor;                           // last: drains while the engine exists
};

// Trims both codes but leaves their case alone, so " en " becomes "en" while "EN" stays "EN".
odt::LanguagePair pairOf(const QString& source, const QString& target)
{
    return {source.trimmed().toStdString(), target.trimmed().toStdString()};
}

QCoro::Task<TranslationAvailability> availabilityOn(std::shared_ptr<LiveState> state, QString source, QString target)
{
    auto job = [state, pair = pairOf(source, target)] { return state->engine->availability(pair); };
    co_return co_await async::onExecutor(state->executor, job);
}

// The coroutine takes its arguments by value because its frame can outlive the references the
// caller passed in.
QCoro::Task<QString> translateOn(std::shared_ptr<LiveState> state, std::shared_ptr<odt::TranslationSession> session,
                                 QString text, CancellationToken cancellation)
{
    auto job = [session, input = text.toStdString(), cancellation] {
        return QString::fromStdString(session->translate(input, cancellation));
    };
    co_return co_await async::onExecutor(state->executor, job);
}

QCoro::Task<OnDeviceTranslationServices::Session> makeSessionOn(std::shared_ptr<LiveState> state, QString source,
                                                                QString target)
{
    auto job = [state, pair = pairOf(source, target)] {
        return std::shared_ptr<odt::TranslationSession>(state->engine->makeSession(pair));
    };
    std::shared_ptr<odt::TranslationSession> session = co_await async::onExecutor(state->executor, job);
    OnDeviceTranslationServices::Session made;
    made.id = QUuid::createUuid();
    // Holding the state beside the session keeps the engine and executor alive for as long as
    // someone keeps this function, even after the services record is gone.
    made.translate = [state, session](const QString& text, const CancellationToken& cancellation) {
        return translateOn(state, session, text, cancellation);
    };
    co_return made;
}

QCoro::Task<> prepareOn(std::shared_ptr<LiveState> state, std::optional<QString> source, QString target,
                        CancellationToken cancellation)
{
    // Thrown inside a coroutine, so the caller meets this error when awaiting the task, not when
    // calling the function.
    if (!source)
        throw odt::TranslationError(odt::TranslationErrorKind::unsupportedPair,
                                    "a language pair needs a spoken language to be prepared");
    auto job = [state, pair = pairOf(*source, target), cancellation] {
        // Checked when the job's turn comes, so a preparation cancelled while queued never starts.
        // The token is not handed to the engine, so a later cancel does not reach a running
        // preparation.
        cancellation.throwIfCancelled();
        state->engine->prepare(pair);
    };
    co_await async::onExecutor(state->executor, job);
}

} // namespace

OnDeviceTranslationServices OnDeviceTranslationServices::live(std::shared_ptr<odt::TranslationEngine> engine)
{
    auto state = std::make_shared<LiveState>();
    state->engine = engine ? std::move(engine) : std::make_shared<odt::ApertiumEngine>();
    OnDeviceTranslationServices services;
    services.supportsDirectTranslation = [state] { return state->engine->isAvailable(); };
    services.availability = [state](const QString& source, const QString& target) {
        return availabilityOn(state, source, target);
    };
    services.makeSession = [state](const QString& source, const QString& target) {
        return makeSessionOn(state, source, target);
    };
    services.prepareTranslation = [state](const std::optional<QString>& source, const QString& target,
                                          const CancellationToken& cancellation) {
        return prepareOn(state, source, target, cancellation);
    };
    services.detectLanguage = [state](const QString& text) -> std::optional<QString> {
        // One recognizer serves every call, so the previous text is cleared before it can
        // influence this result.
        state->recognizer.reset();
        state->recognizer.processString(text.toStdString());
        if (auto language = state->recognizer.dominantLanguage())
            return QString::fromStdString(*language);
        return std::nullopt;
    };
    return services;
}

} // namespace parlune::speech
