#pragma once

// The settings window's working copy of the stored settings and the two ways its controls write.
// Choices a recording is built from go through the view model's idle-only setters and are read back
// at once, so a refused change springs back; everything else is written straight to the preference
// store (numbers clamped and read back) or, for the API key, to the keychain on every change of the
// field. The working copy only mirrors what is stored.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <filesystem>
#include <functional>

#include "Parlune/session/AppViewModel.h"

namespace parlune::windows::settings {

class SettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY appViewModelChanged)
    Q_PROPERTY(bool isSettingsLocked READ isSettingsLocked NOTIFY lockChanged)
    Q_PROPERTY(QString sourceLanguage READ sourceLanguage NOTIFY changed)
    Q_PROPERTY(parlune::TranslationMethod translationMethod READ translationMethod NOTIFY changed)
    Q_PROPERTY(QString targetLanguage READ targetLanguage NOTIFY changed)
    // The cloud realtime translation's languages, each row {code, name}, and the stored ones' rows
    // (-1 when the list lacks them, as it lacks "auto").
    Q_PROPERTY(QVariantList realtimeSourceLanguageOptions READ realtimeSourceLanguageOptions CONSTANT)
    Q_PROPERTY(QVariantList realtimeTargetLanguageOptions READ realtimeTargetLanguageOptions CONSTANT)
    Q_PROPERTY(int realtimeSourceIndex READ realtimeSourceIndex NOTIFY changed)
    Q_PROPERTY(int realtimeTargetIndex READ realtimeTargetIndex NOTIFY changed)
    Q_PROPERTY(bool showOverlay READ showOverlay NOTIFY changed)
    Q_PROPERTY(double overlayOpacity READ overlayOpacity NOTIFY changed)
    Q_PROPERTY(double overlayFontSize READ overlayFontSize NOTIFY changed)
    Q_PROPERTY(parlune::TranscriptionMode transcriptionMode READ transcriptionMode NOTIFY changed)
    Q_PROPERTY(parlune::TranscriptionEngine transcriptionEngine READ transcriptionEngine NOTIFY changed)
    Q_PROPERTY(bool speakerDiarizationEnabled READ speakerDiarizationEnabled NOTIFY changed)
    Q_PROPERTY(bool autoSaveTranscripts READ autoSaveTranscripts NOTIFY changed)
    Q_PROPERTY(double correctionWindowSeconds READ correctionWindowSeconds NOTIFY changed)
    Q_PROPERTY(QString openAIAPIKey READ openAIAPIKey NOTIFY changed)
    Q_PROPERTY(QString apiKeyError READ apiKeyError NOTIFY changed)
    Q_PROPERTY(bool apiKeyKnown READ apiKeyKnown NOTIFY changed)
    Q_PROPERTY(QString openAIRealtimeModel READ openAIRealtimeModel NOTIFY changed)
    Q_PROPERTY(double openAIRealtimeChunkSeconds READ openAIRealtimeChunkSeconds NOTIFY changed)
    Q_PROPERTY(parlune::OpenAITranscriptionDelay openAITranscriptionDelay READ openAITranscriptionDelay NOTIFY changed)
    Q_PROPERTY(double openAITranscriptionChunkSeconds READ openAITranscriptionChunkSeconds NOTIFY changed)
    Q_PROPERTY(bool isOpenAIRealtimeTranslateOn READ isOpenAIRealtimeTranslateOn NOTIFY changed)
    Q_PROPERTY(QString transcriptionModeDescription READ transcriptionModeDescription NOTIFY changed)
    Q_PROPERTY(QString methodDescription READ methodDescription NOTIFY changed)
    Q_PROPERTY(QString realtimeTranslationSummary READ realtimeTranslationSummary NOTIFY changed)
    Q_PROPERTY(QString liveEngineDescription READ liveEngineDescription NOTIFY changed)
    Q_PROPERTY(QString liveTranscriptionNote READ liveTranscriptionNote NOTIFY changed)
    // Below the engine in the accurate mode with the refining cloud engine; empty otherwise.
    Q_PROPERTY(QString refinementNote READ refinementNote NOTIFY changed)
    Q_PROPERTY(QString correctionWindowLabel READ correctionWindowLabel NOTIFY changed)
    Q_PROPERTY(QString realtimeChunkLabel READ realtimeChunkLabel NOTIFY changed)
    Q_PROPERTY(QString transcriptionChunkLabel READ transcriptionChunkLabel NOTIFY changed)
    Q_PROPERTY(QString overlayOpacityLabel READ overlayOpacityLabel NOTIFY changed)
    Q_PROPERTY(QString overlayFontSizeLabel READ overlayFontSizeLabel NOTIFY changed)
    Q_PROPERTY(bool showsLocalModelsSection READ showsLocalModelsSection NOTIFY changed)
    // The choices by their stored texts, for the views.
    Q_PROPERTY(QString modeTag READ modeTag NOTIFY changed)
    Q_PROPERTY(QString engineTag READ engineTag NOTIFY changed)
    Q_PROPERTY(QString methodTag READ methodTag NOTIFY changed)
    Q_PROPERTY(QString delayTag READ delayTag NOTIFY changed)
    // Audio capture access: "granted", "restart" or "needed", with its title, message and buttons.
    Q_PROPERTY(QString accessState READ accessState NOTIFY accessChanged)
    Q_PROPERTY(QString accessTitle READ accessTitle NOTIFY accessChanged)
    Q_PROPERTY(QString accessMessage READ accessMessage NOTIFY accessChanged)
    Q_PROPERTY(bool showsRequestAccess READ showsRequestAccess NOTIFY accessChanged)
    Q_PROPERTY(QString requestAccessLabel READ requestAccessLabel NOTIFY accessChanged)
    Q_PROPERTY(bool isRequestAccessLocked READ isRequestAccessLocked NOTIFY accessChanged)
    Q_PROPERTY(bool showsOpenSystemSettings READ showsOpenSystemSettings NOTIFY accessChanged)
    Q_PROPERTY(bool showsQuitToApplyAccess READ showsQuitToApplyAccess NOTIFY accessChanged)
    Q_PROPERTY(QString activeEngineDescription READ activeEngineDescription NOTIFY changed)
    // Local models.
    Q_PROPERTY(QString qualityTag READ qualityTag NOTIFY changed)
    Q_PROPERTY(QString qualityDescription READ qualityDescription NOTIFY changed)
    Q_PROPERTY(QString translationModelTag READ translationModelTag NOTIFY changed)
    Q_PROPERTY(QString prepareModelsTitle READ prepareModelsTitle NOTIFY changed)
    Q_PROPERTY(bool showsModelsReady READ showsModelsReady NOTIFY changed)
    Q_PROPERTY(QString modelsError READ modelsError NOTIFY changed)
    // Display.
    Q_PROPERTY(bool showQuickStartOnLaunch READ showQuickStartOnLaunch NOTIFY changed)
    Q_PROPERTY(QString captionAppearanceTag READ captionAppearanceTag NOTIFY changed)
    Q_PROPERTY(bool autoGenerateMeetingNotes READ autoGenerateMeetingNotes NOTIFY changed)
    Q_PROPERTY(QString transcriptsPath READ transcriptsPath NOTIFY changed)

public:
    explicit SettingsController(QObject* parent = nullptr);

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);

    // "1s" for a whole number of seconds, "%.2fs" otherwise.
    static QString chunkSecondsLabel(double seconds);
    // Rounded to whole seconds: "15s".
    static QString secondsLabel(double seconds);
    static QString descriptionOfMethod(TranslationMethod method);
    static QString descriptionOfEngine(TranscriptionEngine engine);

    bool isSettingsLocked() const;
    QString sourceLanguage() const { return m_sourceLanguage; }
    TranslationMethod translationMethod() const { return m_translationMethod; }
    QString targetLanguage() const { return m_targetLanguage; }
    static QVariantList realtimeSourceLanguageOptions();
    static QVariantList realtimeTargetLanguageOptions();
    int realtimeSourceIndex() const;
    int realtimeTargetIndex() const;
    bool showOverlay() const { return m_showOverlay; }
    double overlayOpacity() const { return m_overlayOpacity; }
    double overlayFontSize() const { return m_overlayFontSize; }
    TranscriptionMode transcriptionMode() const { return m_transcriptionMode; }
    TranscriptionEngine transcriptionEngine() const { return m_transcriptionEngine; }
    bool speakerDiarizationEnabled() const { return m_speakerDiarizationEnabled; }
    bool autoSaveTranscripts() const { return m_autoSaveTranscripts; }
    double correctionWindowSeconds() const { return m_correctionWindowSeconds; }
    QString openAIAPIKey() const { return m_openAIAPIKey; }
    // The newest key write's failure, else why the keychain's item could not be read.
    QString apiKeyError() const { return m_apiKeyError.isEmpty() ? m_keyReadError : m_apiKeyError; }
    // The key field shows what the keychain holds (its read answered) or what was typed since. Until
    // then the field is not editable: an empty field over a key that is there would delete it.
    bool apiKeyKnown() const { return m_apiKeyKnown; }
    QString openAIRealtimeModel() const { return m_openAIRealtimeModel; }
    double openAIRealtimeChunkSeconds() const { return m_openAIRealtimeChunkSeconds; }
    OpenAITranscriptionDelay openAITranscriptionDelay() const { return m_openAITranscriptionDelay; }
    double openAITranscriptionChunkSeconds() const { return m_openAITranscriptionChunkSeconds; }

    bool isOpenAIRealtimeTranslateOn() const;
    QString transcriptionModeDescription() const;
    QString methodDescription() const { return descriptionOfMethod(m_translationMethod); }
    QString realtimeTranslationSummary() const;
    QString liveEngineDescription() const;
    QString liveTranscriptionNote() const;
    QString refinementNote() const;
    QString correctionWindowLabel() const { return secondsLabel(m_correctionWindowSeconds); }
    QString realtimeChunkLabel() const { return chunkSecondsLabel(m_openAIRealtimeChunkSeconds); }
    QString transcriptionChunkLabel() const { return chunkSecondsLabel(m_openAITranscriptionChunkSeconds); }
    QString overlayOpacityLabel() const;
    QString overlayFontSizeLabel() const;
    bool showsLocalModelsSection() const;

    QString modeTag() const;
    QString engineTag() const;
    QString methodTag() const;
    QString delayTag() const;
    // The choices by stored text; a text that names no case does nothing.
    Q_INVOKABLE void chooseModeTag(const QString& tag);
    Q_INVOKABLE void chooseEngineTag(const QString& tag);
    Q_INVOKABLE void chooseMethodTag(const QString& tag);
    Q_INVOKABLE void writeDelayTag(const QString& tag);

    // ---- Audio capture access
    QString accessState() const;
    QString accessTitle() const;
    QString accessMessage() const;
    bool showsRequestAccess() const;
    QString requestAccessLabel() const;
    bool isRequestAccessLocked() const;
    bool showsOpenSystemSettings() const;
    bool showsQuitToApplyAccess() const;
    QString activeEngineDescription() const;
    Q_INVOKABLE void requestAccess();
    Q_INVOKABLE void openSystemSettings();
    // Before the quit that applies newly granted access: the guide resumes at the next start.
    Q_INVOKABLE void prepareQuitToApplyAccess();

    // ---- Local models
    QString qualityTag() const;
    QString qualityDescription() const;
    QString translationModelTag() const;
    QString prepareModelsTitle() const;
    bool showsModelsReady() const;
    QString modelsError() const;
    // Through the view model, which ignores them while busy; the pickers show the stored value.
    Q_INVOKABLE void chooseQualityTag(const QString& tag);
    Q_INVOKABLE void chooseTranslationModelTag(const QString& tag);
    // Downloads what is missing and loads the selected models; ignored while the settings are locked.
    Q_INVOKABLE void prepareLocalModels();

    // ---- Display
    bool showQuickStartOnLaunch() const;
    QString captionAppearanceTag() const;
    bool autoGenerateMeetingNotes() const;
    // The folder transcripts are saved to, made when missing; shown even when it cannot be made.
    QString transcriptsPath() const;
    Q_INVOKABLE void writeShowQuickStartOnLaunch(bool shown);
    Q_INVOKABLE void chooseCaptionAppearanceTag(const QString& tag);
    Q_INVOKABLE void writeAutoGenerateMeetingNotes(bool enabled);
    Q_INVOKABLE void openTranscriptsFolder();
    // How a folder is shown to the user; the desktop's file manager by default.
    void setFolderOpener(std::function<void(const std::filesystem::path&)> opener) { m_openFolder = std::move(opener); }

    // Each time the window appears: the access state read again, every field reloaded, the window
    // brought forward.
    Q_INVOKABLE void windowAppeared();

    // Every field anew from the stored settings; the key from the keychain alone, when it answers.
    Q_INVOKABLE void reloadFromSettings();

    // Guarded changes: through the view model's idle-only setters, then read back.
    Q_INVOKABLE void chooseTranscriptionMode(parlune::TranscriptionMode mode);
    Q_INVOKABLE void chooseTranscriptionEngine(parlune::TranscriptionEngine engine);
    Q_INVOKABLE void chooseTranslationMethod(parlune::TranslationMethod method);
    Q_INVOKABLE void chooseSourceLanguage(const QString& code);
    Q_INVOKABLE void chooseTargetLanguage(const QString& code);
    Q_INVOKABLE void setOpenAIRealtimeTranslate(bool on);

    // Direct writes.
    Q_INVOKABLE void writeCorrectionWindowSeconds(double seconds);
    Q_INVOKABLE void writeOpenAIRealtimeChunkSeconds(double seconds);
    Q_INVOKABLE void writeOpenAITranscriptionChunkSeconds(double seconds);
    Q_INVOKABLE void writeOpenAITranscriptionDelay(parlune::OpenAITranscriptionDelay delay);
    Q_INVOKABLE void writeOpenAIRealtimeModel(const QString& model);
    Q_INVOKABLE void writeShowOverlay(bool shown);
    Q_INVOKABLE void writeOverlayOpacity(double opacity);
    Q_INVOKABLE void writeOverlayFontSize(double size);
    Q_INVOKABLE void writeAutoSaveTranscripts(bool enabled);
    Q_INVOKABLE void writeSpeakerDiarizationEnabled(bool enabled);
    // Every change of the key field: the field keeps the text, the keychain gets it trimmed (blank
    // deletes the item). Writes are queued in the order typed, so the last text is what stays stored,
    // also when the window closes before they finish.
    Q_INVOKABLE void writeOpenAIAPIKey(const QString& text);

signals:
    void appViewModelChanged();
    void lockChanged();
    void changed();
    void accessChanged();
    // A key write finished, successfully or not (apiKeyError tells, for the newest write).
    void apiKeyCommitted();

private:
    AppSettings* store() const;
    QCoro::Task<> loadStoredKey(int generation);
    QCoro::Task<> storeKey(QString key);

    QPointer<session::AppViewModel> m_model;
    std::filesystem::path transcriptsFolder() const;

    QList<QMetaObject::Connection> m_connections;
    std::function<void(const std::filesystem::path&)> m_openFolder;
    int m_keyGeneration = 0;
    int m_keyWrites = 0;
    QString m_sourceLanguage = QStringLiteral("auto");
    TranslationMethod m_translationMethod = TranslationMethod::off;
    QString m_targetLanguage = QStringLiteral("en");
    bool m_showOverlay = true;
    double m_overlayOpacity = 0.85;
    double m_overlayFontSize = 18;
    TranscriptionMode m_transcriptionMode = TranscriptionMode::live;
    TranscriptionEngine m_transcriptionEngine = TranscriptionEngine::localModel;
    bool m_speakerDiarizationEnabled = false;
    bool m_autoSaveTranscripts = true;
    double m_correctionWindowSeconds = 15;
    QString m_openAIAPIKey;
    QString m_apiKeyError;
    QString m_keyReadError;
    bool m_apiKeyKnown = false;
    QString m_openAIRealtimeModel;
    double m_openAIRealtimeChunkSeconds = 1;
    OpenAITranscriptionDelay m_openAITranscriptionDelay = OpenAITranscriptionDelay::low;
    double m_openAITranscriptionChunkSeconds = 1;
};

} // namespace parlune::windows::settings
