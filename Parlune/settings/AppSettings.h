#pragma once

// The application's preference store: typed, defaulted and clamped access to the configuration kept
// in the application's preference domain. Eight fields are observed (views bind to them and are told
// only of real changes); every other preference is read from the domain on each access and written
// on each set, so a value another part writes under the same key is seen on the next read.
// Lives on the main thread. The API key is kept in the keychain, whose calls run on a thread of
// their own; its accessors hand back tasks.

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "Parlune/settings/SettingsTypes.h"

namespace parlune {

class KeychainCredential;
class SerialExecutor;
class PreferenceDomain;

namespace keys {
inline constexpr std::string_view transcriptionEngine = "transcriptionEngine";
inline constexpr std::string_view transcriptionMode = "transcriptionMode";
inline constexpr std::string_view translationMethod = "translationMethod";
inline constexpr std::string_view sourceLanguage = "sourceLanguage";
inline constexpr std::string_view targetLanguage = "targetLanguage";
inline constexpr std::string_view captionCorrectionWindowSeconds = "captionCorrectionWindowSeconds";
inline constexpr std::string_view speakerDiarizationEnabled = "speakerDiarizationEnabled";
inline constexpr std::string_view nemotronQuality = "nemotronQuality";
inline constexpr std::string_view localTranslationModel = "mlxTranslationModel";
inline constexpr std::string_view captionAppearance = "captionAppearance";
inline constexpr std::string_view autoGenerateMeetingNotes = "autoGenerateMeetingNotes";
inline constexpr std::string_view showQuickStartOnLaunch = "showQuickStartOnLaunch";
inline constexpr std::string_view resumeQuickStartAfterPermission = "resumeQuickStartAfterPermission";
inline constexpr std::string_view hasSeenFirstCaption = "hasSeenFirstCaption";
inline constexpr std::string_view showOverlay = "showOverlay";
inline constexpr std::string_view overlayOpacity = "overlayOpacity";
inline constexpr std::string_view overlayFontSize = "overlayFontSize";
inline constexpr std::string_view autoSaveTranscripts = "autoSaveTranscripts";
inline constexpr std::string_view openAIRealtimeModel = "openAIRealtimeModel";
inline constexpr std::string_view openAIRealtimeChunkSeconds = "openAIRealtimeChunkSeconds";
inline constexpr std::string_view openAITranscriptionChunkSeconds = "openAITranscriptionChunkSeconds";
inline constexpr std::string_view openAITranscriptionDelay = "openAITranscriptionDelay";
inline constexpr std::string_view openAIRealtimeSafetyIdentifier = "openAIRealtimeSafetyIdentifier";
// Keys other subsystems read and write themselves through preferences().
inline constexpr std::string_view meetingIntelligenceProvider = "meetingIntelligenceProvider";
inline constexpr std::string_view meetingContextVocabulary = "meetingContextVocabulary";
inline constexpr std::string_view meetingContextVocabularyEnabled = "meetingContextVocabularyEnabled";
inline constexpr std::string_view setupMetricsConsent = "setupMetricsConsentV1";
inline constexpr std::string_view setupMetricsObservedPrefix = "setupMetricsV1.observed.";
inline constexpr std::string_view setupMetricsActionPrefix = "setupMetricsV1.action.";
} // namespace keys

class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showQuickStartOnLaunch READ showQuickStartOnLaunch WRITE setShowQuickStartOnLaunch NOTIFY
                   showQuickStartOnLaunchChanged)
    Q_PROPERTY(bool resumeQuickStartAfterPermission READ resumeQuickStartAfterPermission WRITE
                   setResumeQuickStartAfterPermission NOTIFY resumeQuickStartAfterPermissionChanged)
    Q_PROPERTY(bool hasSeenFirstCaption READ hasSeenFirstCaption WRITE setHasSeenFirstCaption NOTIFY
                   hasSeenFirstCaptionChanged)
    Q_PROPERTY(parlune::LocalTranslationModel localTranslationModel READ localTranslationModel WRITE
                   setLocalModelTranslationModel NOTIFY localTranslationModelChanged)
    Q_PROPERTY(parlune::NemotronTranscriptionQuality nemotronQuality READ nemotronQuality WRITE setNemotronQuality
                   NOTIFY nemotronQualityChanged)
    Q_PROPERTY(bool speakerDiarizationEnabled READ speakerDiarizationEnabled WRITE setSpeakerDiarizationEnabled NOTIFY
                   speakerDiarizationEnabledChanged)
    Q_PROPERTY(parlune::CaptionAppearance captionAppearance READ captionAppearance WRITE setCaptionAppearance NOTIFY
                   captionAppearanceChanged)
    Q_PROPERTY(bool autoGenerateMeetingNotes READ autoGenerateMeetingNotes WRITE setAutoGenerateMeetingNotes NOTIFY
                   autoGenerateMeetingNotesChanged)

public:
    // Builds a store over any domain. When `hasExistingPreferences` is not given it is the
    // known-keys check counting the migration marker. Without a credential the API key lives in the
    // Secret Service.
    AppSettings(std::shared_ptr<PreferenceDomain> preferences, bool onDeviceSpeechAvailable,
                std::optional<bool> hasExistingPreferences = std::nullopt,
                std::shared_ptr<KeychainCredential> credential = nullptr, QObject* parent = nullptr);
    ~AppSettings() override;

    // What the one store of the process is made from; tests replace the domains and the keychain.
    struct Environment {
        std::shared_ptr<PreferenceDomain> preferences;
        // Opens a preference domain by name (the earlier product's), or gives null when it cannot.
        std::function<std::shared_ptr<PreferenceDomain>(const std::string& domain)> openDomain;
        std::optional<std::string> bundleIdentifier;
        std::string processName;
        bool onDeviceSpeechAvailable = false;
        std::shared_ptr<KeychainCredential> credential;
    };
    // The production environment: the application's domain file, the earlier domain's file, the
    // Secret Service and the process environment. The on-device recognizer is available when a
    // model of its is installed.
    static Environment productionEnvironment();
    // Runs the known-keys check and the one-time migration, then builds the store; a key the earlier
    // product kept in the clear is moved into the keychain on the keychain thread.
    static std::unique_ptr<AppSettings> create(Environment environment);
    // The one store of the process, made from productionEnvironment() on first access.
    static AppSettings& shared();

    PreferenceDomain& preferences() const { return *m_preferences; }
    std::shared_ptr<PreferenceDomain> preferencesPointer() const { return m_preferences; }

    // ---- Observed preferences
    bool showQuickStartOnLaunch() const { return m_showQuickStartOnLaunch; }
    void setShowQuickStartOnLaunch(bool value);
    bool resumeQuickStartAfterPermission() const { return m_resumeQuickStartAfterPermission; }
    void setResumeQuickStartAfterPermission(bool value);
    bool hasSeenFirstCaption() const { return m_hasSeenFirstCaption; }
    void setHasSeenFirstCaption(bool value);
    LocalTranslationModel localTranslationModel() const { return m_localTranslationModel; }
    void setLocalModelTranslationModel(LocalTranslationModel value);
    NemotronTranscriptionQuality nemotronQuality() const { return m_nemotronQuality; }
    void setNemotronQuality(NemotronTranscriptionQuality value);
    bool speakerDiarizationEnabled() const { return m_speakerDiarizationEnabled; }
    void setSpeakerDiarizationEnabled(bool value);
    CaptionAppearance captionAppearance() const { return m_captionAppearance; }
    void setCaptionAppearance(CaptionAppearance value);
    bool autoGenerateMeetingNotes() const { return m_autoGenerateMeetingNotes; }
    void setAutoGenerateMeetingNotes(bool value);

    // ---- Preferences read from the domain on every access
    TranscriptionEngine transcriptionEngine() const;
    void setTranscriptionEngine(TranscriptionEngine value);
    TranscriptionMode transcriptionMode() const;
    void setTranscriptionMode(TranscriptionMode value);
    TranslationMethod translationMethod() const;
    void setTranslationMethod(TranslationMethod value);
    double captionCorrectionWindowSeconds() const; // 8 … 25
    void setCaptionCorrectionWindowSeconds(double value);
    bool showOverlay() const;
    void setShowOverlay(bool value);
    double overlayOpacity() const;
    void setOverlayOpacity(double value);
    double overlayFontSize() const;
    void setOverlayFontSize(double value);
    bool autoSaveTranscripts() const;
    void setAutoSaveTranscripts(bool value);
    QString openAIRealtimeModel() const;
    void setOpenAIRealtimeModel(const QString& value);
    double openAIRealtimeChunkSeconds() const; // 0.5 … 2.0
    void setOpenAIRealtimeChunkSeconds(double value);
    double openAITranscriptionChunkSeconds() const; // 0.5 … 2.0
    void setOpenAITranscriptionChunkSeconds(double value);
    OpenAITranscriptionDelay openAITranscriptionDelay() const;
    void setOpenAITranscriptionDelay(OpenAITranscriptionDelay value);
    // The per-installation identifier sent to the cloud service; made and stored on first read.
    QString openAIRealtimeSafetyIdentifier();

    // ---- Reconcile rules, called by the recording session after it re-reads the settings
    // Keeps the translation method among those the mode offers.
    void reconcileAfterModeChange(TranscriptionMode mode);
    // In the realtime-translation mode: equal source and target languages turn translation off;
    // otherwise a method "off" becomes "appleTranslation".
    void reconcileTranslationMethod();

    // ---- Folders (the transcripts folder is Parlune/transcripts/TranscriptsFolder.h's)
    // Application data/Quorvane/models, never created here.
    std::filesystem::path modelsDirectory() const;

    // ---- The cloud API key (keychain, else OPENAI_API_KEY); each call runs on the keychain thread,
    // in the order made, and resumes its caller on the caller's thread.
    // The key trimmed of whitespace and newlines, possibly empty. The task throws parlune::Error,
    // saying why, when the keychain could not be read and the environment holds no key.
    QCoro::Task<QString> openAIAPIKey() const;
    // Saves the key as given, or deletes the item when the text is blank. The task throws the
    // keychain::KeychainError when the keychain refuses.
    QCoro::Task<> setOpenAIAPIKey(const QString& value);
    // The stored item as it is, without trimming or the environment fallback. The task throws the
    // keychain::KeychainError when the keychain could not say what it holds.
    QCoro::Task<std::optional<QString>> storedOpenAIAPIKey() const;

signals:
    void showQuickStartOnLaunchChanged();
    void resumeQuickStartAfterPermissionChanged();
    void hasSeenFirstCaptionChanged();
    void localTranslationModelChanged();
    void nemotronQualityChanged();
    void speakerDiarizationEnabledChanged();
    void captionAppearanceChanged();
    void autoGenerateMeetingNotesChanged();

private:
    void moveLegacyAPIKey(std::shared_ptr<PreferenceDomain> legacy);
    double clampedNumber(std::string_view key, double fallback, double low, double high) const;
    bool boolOr(std::string_view key, bool fallback) const;
    double numberOr(std::string_view key, double fallback) const;
    void setBool(std::string_view key, bool value);
    void setNumber(std::string_view key, double value);
    void setText(std::string_view key, std::string_view value);

    std::shared_ptr<PreferenceDomain> m_preferences;
    bool m_showQuickStartOnLaunch = true;
    bool m_resumeQuickStartAfterPermission = false;
    bool m_hasSeenFirstCaption = false;
    LocalTranslationModel m_localTranslationModel = LocalTranslationModel::compact4B;
    NemotronTranscriptionQuality m_nemotronQuality = NemotronTranscriptionQuality::fast;
    bool m_speakerDiarizationEnabled = false;
    CaptionAppearance m_captionAppearance = CaptionAppearance::system;
    bool m_autoGenerateMeetingNotes = true;

    std::shared_ptr<KeychainCredential> m_credential;
    std::unique_ptr<SerialExecutor> m_keychainQueue;
};

} // namespace parlune
