#pragma once

// The main-thread manager of on-device caption translation: one status line that says whether the
// chosen pair can be translated here and what to do next, the configuration for which the
// translation task must deliver a session (which prepares the pair), a direct session reused for
// caption translations while the pair stays the same, and language detection. Nothing here throws
// to its caller: failures become status texts and translations without result.

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "Parlune/speech/OnDeviceTranslationServices.h"
#include "core/Cancellation.h"

namespace parlune::speech {

namespace TranslationStatus {
inline constexpr const char* unavailableSystem =
    "On-device translation needs Apertium (the apertium package). Speech transcription is still available.";
inline constexpr const char* chooseSpokenLanguage =
    "Choose the spoken language to translate short or unrecognized phrases.";
inline constexpr const char* packNotInstalled =
    "Language pack not installed — download translation languages to continue.";
inline constexpr const char* pairUnsupported = "This language pair is not supported by Apertium.";
inline constexpr const char* availabilityUnknown = "Apertium availability could not be determined. Try again.";
inline constexpr const char* translationCancelled = "Translation cancelled.";
inline constexpr const char* translationFailedPrefix = "Translation failed: ";
inline constexpr const char* preparing = "Preparing translation languages…";
inline constexpr const char* packReady = "Language pack ready";
inline constexpr const char* setupCancelled = "Language setup cancelled. Try again to download translation languages.";
inline constexpr const char* setupFailedPrefix = "Language setup failed: ";
inline constexpr const char* setupFailedSuffix = ". Try again to download translation languages.";
// Written by the session when it cannot tell the language of a final caption.
inline constexpr const char* chooseSpokenLanguageShort = "Choose the spoken language to translate short phrases.";
} // namespace TranslationStatus

// The pair for which the translation task must deliver a session. Invalidating changes its
// version, so that an equal pair still makes the task run again.
struct TranslationSessionConfiguration {
    std::optional<QString> source;
    QString target;
    int version = 0;
    void invalidate() { ++version; }
    bool operator==(const TranslationSessionConfiguration&) const = default;
};

// A source code is specific when, trimmed and lower-cased, it is none of "", "auto", "und", "unknown".
bool isSpecificLanguage(const QString& code);
// Whether two codes name the same language once reduced to their minimal form (en-US and en do).
bool isSameLanguage(const QString& a, const QString& b);

class OnDeviceTranslationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString languageStatus READ languageStatus WRITE setLanguageStatus NOTIFY languageStatusChanged)
    Q_PROPERTY(int preparationGeneration READ preparationGeneration NOTIFY preparationGenerationChanged)

public:
    struct LanguagePair {
        QString source;
        QString target;
        bool operator==(const LanguagePair&) const = default;
    };

    explicit OnDeviceTranslationManager(std::optional<OnDeviceTranslationServices> services = std::nullopt,
                                        QObject* parent = nullptr);

    QString languageStatus() const { return m_languageStatus; }
    void setLanguageStatus(const QString& status);
    int preparationGeneration() const { return m_preparationGeneration; }
    const std::optional<TranslationSessionConfiguration>& translationConfiguration() const
    {
        return m_translationConfiguration;
    }
    const OnDeviceTranslationServices& services() const { return m_services; }

    QCoro::Task<> refreshAvailability(QString source, QString target, CancellationToken cancellation = {});
    void updateSelection(const std::optional<QString>& source, const QString& target);
    void resetLanguageState();
    QCoro::Task<std::optional<QString>> translate(QString text, std::optional<QString> source, QString target,
                                                  CancellationToken cancellation = {});
    // A session the translation task delivered for `configuration`, with the preparation
    // generation read when it was requested.
    QCoro::Task<> handleSession(TranslationSessionConfiguration configuration, int generation,
                                CancellationToken cancellation = {});

signals:
    void languageStatusChanged();
    void preparationGenerationChanged();
    void translationConfigurationChanged();

private:
    void setTranslationConfiguration(std::optional<TranslationSessionConfiguration> configuration);
    void bumpPreparationGeneration();
    void setStatusForAvailability(TranslationAvailability availability);
    void setFailureStatus(std::exception_ptr error);

    OnDeviceTranslationServices m_services;
    std::optional<TranslationSessionConfiguration> m_translationConfiguration;
    int m_preparationGeneration = 0;
    QString m_languageStatus;
    std::optional<OnDeviceTranslationServices::Session> m_directSession;
    std::optional<LanguagePair> m_directPair;
    int m_sessionGeneration = 0;
    int m_availabilityGeneration = 0;
    std::optional<int> m_activePreparationGeneration;
};

} // namespace parlune::speech
