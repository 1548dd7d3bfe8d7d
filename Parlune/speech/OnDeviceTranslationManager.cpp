/*
 * Tracks whether a language pair can be translated on the device, prepares its pack, and
 * translates text through a session kept for the current pair. updateSelection publishes a
 * configuration under a new preparation generation, and handleSession does the preparing for that
 * generation; translate keeps its own pair and session and does not depend on either. Work that
 * awaits notes a generation counter first and compares it on resuming, so a superseded result is
 * dropped instead of overwriting newer state. The counters and the session are plain members
 * without locks, so calls and resumptions must share one thread.
 */
#include "Parlune/speech/OnDeviceTranslationManager.h"

#include <QPointer>

#include <unicode/locid.h>

#include "core/Error.h"

namespace parlune::speech {

namespace {

// Reduces a tag to its shortest equivalent form, lowercased: "en-Latn-US" becomes "en", while
// "en-GB" stays "en-gb" because its region is not the default one. A tag ICU cannot parse or
// convert falls back to the trimmed, lowercased input, so comparison still works on plain text.
QString minimalLanguage(const QString& code)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(code.trimmed().toStdString(), status);
    if (U_FAILURE(status))
        return code.trimmed().toLower();
    UErrorCode minimized = U_ZERO_ERROR;
    locale.minimizeSubtags(minimized);
    UErrorCode tagged = U_ZERO_ERROR;
    const std::string tag = locale.toLanguageTag<std::string>(tagged);
    return U_FAILURE(minimized) || U_FAILURE(tagged) ? code.trimmed().toLower() : QString::fromStdString(tag).toLower();
}

struct Failure {
    bool cancelled = false;
    QString description;
};

// Rethrows to recover the type, so the pointer must not be null. Handlers are tried in order;
// CancelledError comes first so that a general handler cannot turn a cancellation into a failure
// text.
Failure describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return {true, {}};
    } catch (const std::exception& e) {
        return {false, QString::fromUtf8(e.what())};
    } catch (...) {
        return {false, QStringLiteral("unknown error")};
    }
}

} // namespace

// Rejects empty codes and the placeholders for an undecided language, ignoring case and outer
// spaces: " Auto " is not specific, "de" is.
bool isSpecificLanguage(const QString& code)
{
    const QString c = code.trimmed().toLower();
    return !c.isEmpty() && c != QLatin1String("auto") && c != QLatin1String("und") && c != QLatin1String("unknown");
}

bool isSameLanguage(const QString& a, const QString& b)
{
    return minimalLanguage(a) == minimalLanguage(b);
}

OnDeviceTranslationManager::OnDeviceTranslationManager(std::optional<OnDeviceTranslationServices> services,
                                                       QObject* parent)
    : QObject(parent), m_services(services ? std::move(*services) : OnDeviceTranslationServices::live())
{
}

void OnDeviceTranslationManager::setLanguageStatus(const QString& status)
{
    if (status == m_languageStatus)
        return;
    // Stored before the signal, so a slot that reads the status back sees the new value.
    m_languageStatus = status;
    emit languageStatusChanged();
}

void OnDeviceTranslationManager::setTranslationConfiguration(
    std::optional<TranslationSessionConfiguration> configuration)
{
    // An equal configuration is dropped without a signal, which is why choosing the same pair
    // again has to go through invalidate() first.
    if (configuration == m_translationConfiguration)
        return;
    m_translationConfiguration = std::move(configuration);
    emit translationConfigurationChanged();
}

void OnDeviceTranslationManager::bumpPreparationGeneration()
{
    ++m_preparationGeneration;
    emit preparationGenerationChanged();
}

void OnDeviceTranslationManager::setStatusForAvailability(TranslationAvailability availability)
{
    switch (availability) {
    case TranslationAvailability::installed: setLanguageStatus({}); return;
    case TranslationAvailability::supported:
        setLanguageStatus(QString::fromUtf8(TranslationStatus::packNotInstalled));
        return;
    case TranslationAvailability::unsupported:
        setLanguageStatus(QString::fromUtf8(TranslationStatus::pairUnsupported));
        return;
    case TranslationAvailability::unknown: break;
    }
    setLanguageStatus(QString::fromUtf8(TranslationStatus::availabilityUnknown));
}

void OnDeviceTranslationManager::setFailureStatus(std::exception_ptr error)
{
    const Failure failure = describe(error);
    setLanguageStatus(failure.cancelled
                          ? QString::fromUtf8(TranslationStatus::translationCancelled)
                          : QString::fromUtf8(TranslationStatus::translationFailedPrefix) + failure.description);
}

QCoro::Task<> OnDeviceTranslationManager::refreshAvailability(QString source, QString target,
                                                              CancellationToken cancellation)
{
    // Advanced even when a check below returns early, so that an older query still waiting cannot
    // replace the status set here.
    const int generation = ++m_availabilityGeneration;
    if (!m_services.supportsDirectTranslation()) {
        setLanguageStatus(QString::fromUtf8(TranslationStatus::unavailableSystem));
        co_return;
    }
    if (!isSpecificLanguage(source)) {
        setLanguageStatus(QString::fromUtf8(TranslationStatus::chooseSpokenLanguage));
        co_return;
    }
    if (isSameLanguage(source, target)) {
        setLanguageStatus({});
        co_return;
    }
    QPointer<OnDeviceTranslationManager> self(this);
    TranslationAvailability availability = TranslationAvailability::unknown;
    try {
        auto asked = m_services.availability(source, target);
        availability = co_await asked;
    } catch (...) {
        availability = TranslationAvailability::unknown;
    }
    // The object may have been destroyed during the await, so self is tested before any member is
    // read. Cancellation does not stop the query; it only discards the answer.
    if (!self || m_availabilityGeneration != generation || cancellation.isCancelled())
        co_return;
    setStatusForAvailability(availability);
}

void OnDeviceTranslationManager::updateSelection(const std::optional<QString>& source, const QString& target)
{
    // The generations move on before the configuration is published, so a slot reacting to the new
    // configuration reads the matching generation, and a preparation still running for the old one
    // finds itself outdated.
    bumpPreparationGeneration();
    ++m_availabilityGeneration;
    m_activePreparationGeneration.reset();
    if (!m_services.supportsDirectTranslation()) {
        setTranslationConfiguration(std::nullopt);
        setLanguageStatus(QString::fromUtf8(TranslationStatus::unavailableSystem));
        return;
    }
    TranslationSessionConfiguration next{source ? std::optional<QString>(source->trimmed()) : std::nullopt,
                                         target.trimmed(), 0};
    // Only the languages are compared. Choosing "en" to "de" twice invalidates a copy of the
    // current configuration the second time, while "en" to "fr" starts a new one.
    if (m_translationConfiguration && m_translationConfiguration->source == next.source &&
        m_translationConfiguration->target == next.target) {
        auto invalidated = *m_translationConfiguration;
        invalidated.invalidate();
        setTranslationConfiguration(invalidated);
    } else {
        setTranslationConfiguration(next);
    }
}

void OnDeviceTranslationManager::resetLanguageState()
{
    // Every counter advances, so availability queries, preparations and translations in flight all
    // discard their results and cannot bring back the state cleared below.
    ++m_sessionGeneration;
    ++m_availabilityGeneration;
    bumpPreparationGeneration();
    m_directSession.reset();
    m_directPair.reset();
    m_activePreparationGeneration.reset();
    setTranslationConfiguration(std::nullopt);
    setLanguageStatus({});
}

QCoro::Task<> OnDeviceTranslationManager::handleSession(TranslationSessionConfiguration configuration, int generation,
                                                        CancellationToken cancellation)
{
    // Lets a generation through once. The active generation is not cleared when preparation ends,
    // so a repeated call does nothing even after a failure, and a retry needs a new generation
    // from updateSelection.
    if (generation != m_preparationGeneration || !m_translationConfiguration ||
        m_activePreparationGeneration == generation)
        co_return;
    m_activePreparationGeneration = generation;
    setLanguageStatus(QString::fromUtf8(TranslationStatus::preparing));

    QPointer<OnDeviceTranslationManager> self(this);
    std::exception_ptr failure;
    // A cancellation takes the same path as a failure, so the preparing status is replaced and
    // does not linger.
    if (cancellation.isCancelled()) {
        failure = std::make_exception_ptr(CancelledError());
    } else {
        try {
            auto prepared = m_services.prepareTranslation(configuration.source, configuration.target, cancellation);
            co_await prepared;
            // The service may return normally although the token was cancelled meanwhile; that
            // still counts as cancelled, not as a ready pack.
            if (cancellation.isCancelled())
                failure = std::make_exception_ptr(CancelledError());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self || generation != m_preparationGeneration)
        co_return;
    // Outdates any availability query begun before the preparation ended, whose older answer could
    // otherwise overwrite the outcome set below.
    ++m_availabilityGeneration;
    if (!failure) {
        setLanguageStatus(QString::fromUtf8(TranslationStatus::packReady));
        co_return;
    }
    const Failure described = describe(failure);
    setLanguageStatus(described.cancelled
                          ? QString::fromUtf8(TranslationStatus::setupCancelled)
                          : QString::fromUtf8(TranslationStatus::setupFailedPrefix) + described.description +
                                QString::fromUtf8(TranslationStatus::setupFailedSuffix));
}

QCoro::Task<std::optional<QString>> OnDeviceTranslationManager::translate(QString text, std::optional<QString> source,
                                                                          QString target,
                                                                          CancellationToken cancellation)
{
    // Used for the empty check and the final comparison; the session receives the text untrimmed.
    const QString trimmedText = text.trimmed();
    if (trimmedText.isEmpty() || cancellation.isCancelled())
        co_return std::nullopt;
    if (!source || !isSpecificLanguage(*source)) {
        setLanguageStatus(QString::fromUtf8(TranslationStatus::chooseSpokenLanguage));
        co_return std::nullopt;
    }
    const LanguagePair pair{source->trimmed(), target.trimmed()};
    if (isSameLanguage(pair.source, pair.target))
        co_return std::nullopt;
    if (!m_services.supportsDirectTranslation()) {
        setLanguageStatus(QString::fromUtf8(TranslationStatus::unavailableSystem));
        co_return std::nullopt;
    }
    // A new pair drops the old session and advances the generation: a call that noted 3 finds 4 on
    // resuming and returns nothing.
    if (m_directPair != pair) {
        ++m_sessionGeneration;
        m_directSession.reset();
        m_directPair = pair;
    }
    const int generation = m_sessionGeneration;
    QPointer<OnDeviceTranslationManager> self(this);
    // Tests self first, since the generation is a member. It must be asked again after each await.
    auto stale = [&] { return !self || m_sessionGeneration != generation || cancellation.isCancelled(); };

    TranslationAvailability availability = TranslationAvailability::unknown;
    try {
        auto asked = m_services.availability(pair.source, pair.target);
        availability = co_await asked;
    } catch (...) {
        availability = TranslationAvailability::unknown;
    }
    if (stale())
        co_return std::nullopt;
    if (availability != TranslationAvailability::installed) {
        setStatusForAvailability(availability);
        co_return std::nullopt;
    }

    if (!m_directSession) {
        std::exception_ptr failure;
        std::optional<OnDeviceTranslationServices::Session> made;
        try {
            auto making = m_services.makeSession(pair.source, pair.target);
            made = co_await making;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!stale())
                setFailureStatus(failure);
            co_return std::nullopt;
        }
        if (stale())
            co_return std::nullopt; // a session made for a superseded pair is not kept
        // Overlapping calls for one pair may each make a session; the last one stored is kept, and
        // each call continues with its own.
        m_directSession = std::move(made);
    }

    // A copy, because another call may reset or replace the member while this one awaits.
    const OnDeviceTranslationServices::Session session = *m_directSession;
    std::exception_ptr failure;
    QString answer;
    try {
        auto translating = session.translate(text, cancellation);
        answer = co_await translating;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Done before the stale check so that a cancelled call also discards its failed session
        // and the next call makes a new one. The id comparison spares a session that another call
        // has stored since.
        if (self && m_sessionGeneration == generation && m_directSession && m_directSession->id == session.id)
            m_directSession.reset();
        if (stale())
            co_return std::nullopt;
        setFailureStatus(failure);
        co_return std::nullopt;
    }
    if (stale())
        co_return std::nullopt;
    setLanguageStatus({});
    const QString trimmedAnswer = answer.trimmed();
    // An answer that merely repeats the input, such as "ok" for "OK", counts as no translation.
    if (trimmedAnswer.isEmpty() || trimmedAnswer.toLower() == trimmedText.toLower())
        co_return std::nullopt;
    co_return trimmedAnswer;
}

} // namespace parlune::speech
