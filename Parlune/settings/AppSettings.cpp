/*
 * Keeps typed preferences on top of a string-keyed PreferenceDomain and routes the API key through
 * a keychain credential. create() migrates an earlier domain first, then constructs the store,
 * then queues the move of any API key found in the preferences; the constructor settles the
 * transcription engine, rewrites two old values and fills the cached fields. After that, observed
 * preferences are read from their fields and written through to the domain, while the others go to
 * the domain on each access. Keychain work is posted to m_keychainQueue, so the order of posting
 * decides what a later key read sees. The two reconcile methods re-establish which translation
 * method fits the stored mode and languages.
 */
#include "Parlune/settings/AppSettings.h"

#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "Parlune/async/Await.h"
#include "core/Paths.h"
#include "core/SerialExecutor.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/on_device_speech/PocketsphinxEngine.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/Languages.h"
#include "Parlune/settings/PreferenceMigration.h"
#include "Parlune/settings/PreferenceDomain.h"

namespace parlune {
namespace {

// The correction window limits are applied on reading as well as on writing, so an out-of-range
// number put in the domain by other code is still brought into range: a stored 40 reads as 25, a
// stored 3 reads as 8, and the stored number itself stays as it was.
constexpr double defaultCorrectionWindowSeconds = 15;
constexpr double minCorrectionWindowSeconds = 8;
constexpr double maxCorrectionWindowSeconds = 25;
// One range serves both chunk settings; only their defaults differ, and both defaults lie inside
// it.
constexpr double minCloudChunkSeconds = 0.5;
constexpr double maxCloudChunkSeconds = 2.0;
constexpr double defaultRealtimeChunkSeconds = 1.0;
constexpr double defaultTranscriptionChunkSeconds = 0.75;
// Opacity and font size have a default but no range: their accessors neither clamp on read nor on
// write.
constexpr double defaultOverlayOpacity = 0.85;
constexpr double defaultOverlayFontSize = 18;
constexpr std::string_view defaultRealtimeModel = "gpt-realtime-translate";
constexpr std::string_view legacyLocalEngine = "localWhisper";
constexpr std::string_view legacyTranslationMethod = "whisperEnglish";
constexpr std::string_view legacyRealtimeMode = "frenchEnglishRealtime";

// Gives nullopt both when the key has no text and when the text matches no enumerator, so callers
// handle the two cases with one value_or fallback. The unrecognised text stays in the domain until
// a setter replaces it.
template <typename E>
std::optional<E> storedEnum(const PreferenceDomain& defaults, std::string_view key)
{
    if (auto text = defaults.stringValue(key))
        return enumFromRawValue<E>(*text);
    return std::nullopt;
}

// Only the one non-default text is compared. A missing value or an unknown text therefore reads as
// compact4B, and nothing is written back.
LocalTranslationModel readTranslationModel(const PreferenceDomain& defaults)
{
    return defaults.stringValue(keys::localTranslationModel) == "quality12B" ? LocalTranslationModel::quality12B
                                                                             : LocalTranslationModel::compact4B;
}

// Works like readTranslationModel: a missing or unknown text falls to fast.
NemotronTranscriptionQuality readQuality(const PreferenceDomain& defaults)
{
    return defaults.stringValue(keys::nemotronQuality) == "moreAccurate" ? NemotronTranscriptionQuality::moreAccurate
                                                                         : NemotronTranscriptionQuality::fast;
}

CaptionAppearance readAppearance(const PreferenceDomain& defaults)
{
    // The optional is compared directly with the text; an empty optional equals neither "light"
    // nor "dark", so a missing value ends at system, as an unknown one does.
    const auto text = defaults.stringValue(keys::captionAppearance);
    if (text == "light")
        return CaptionAppearance::light;
    if (text == "dark")
        return CaptionAppearance::dark;
    return CaptionAppearance::system;
}

std::string currentProcessName()
{
    // This is the glibc global holding the program name without its directory. The null check
    // matters because building a std::string from a null pointer is undefined.
    return program_invocation_short_name ? program_invocation_short_name : "";
}

} // namespace

// `preferences` must not be null, since it is dereferenced at once. The engine choice comes before
// anything else is written to the domain, so the known-keys check sees it as it was handed in.
AppSettings::AppSettings(std::shared_ptr<PreferenceDomain> preferences, bool onDeviceSpeechAvailable,
                         std::optional<bool> hasExistingPreferences, std::shared_ptr<KeychainCredential> credential,
                         QObject* parent)
    : QObject(parent), m_preferences(std::move(preferences)), m_credential(std::move(credential)),
      m_keychainQueue(std::make_unique<SerialExecutor>())
{
    if (!m_credential)
        m_credential = std::make_shared<KeychainCredential>(std::make_shared<keychain::SecretServiceKeychain>());
    PreferenceDomain& defaults = *m_preferences;

    // Runs only while no engine is stored, and stores its choice, so the decision is made once; a
    // model installed later does not change it. With the recognizer available and no earlier
    // preferences the result is onDevice; with the recognizer available but earlier preferences
    // present it is localModel, as it is whenever the recognizer is missing.
    if (!defaults.contains(keys::transcriptionEngine)) {
        // value_or evaluates its argument even when the caller gave an answer, so the known-keys
        // check runs either way and its result is then dropped.
        const bool existing = hasExistingPreferences.value_or(hasKnownPreferences(defaults, true));
        const auto engine =
            onDeviceSpeechAvailable && !existing ? TranscriptionEngine::onDevice : TranscriptionEngine::localModel;
        defaults.set(keys::transcriptionEngine, std::string(rawValue(engine)));
    }
    // This old engine text and the old translation method below are replaced in the domain itself,
    // unlike the old mode text, which transcriptionMode() translates on each read.
    if (defaults.stringValue(keys::transcriptionEngine) == legacyLocalEngine)
        defaults.set(keys::transcriptionEngine, std::string(rawValue(TranscriptionEngine::localModel)));
    if (defaults.stringValue(keys::translationMethod) == legacyTranslationMethod)
        defaults.set(keys::translationMethod, std::string(rawValue(TranslationMethod::onDevice)));

    // The fields are assigned directly rather than through their setters, so loading neither
    // writes defaults into the domain nor emits signals. A write made straight to the domain under
    // one of these keys after this point does not reach the field.
    m_speakerDiarizationEnabled = boolOr(keys::speakerDiarizationEnabled, false);
    m_autoGenerateMeetingNotes = boolOr(keys::autoGenerateMeetingNotes, true);
    m_showQuickStartOnLaunch = boolOr(keys::showQuickStartOnLaunch, true);
    m_resumeQuickStartAfterPermission = boolOr(keys::resumeQuickStartAfterPermission, false);
    m_hasSeenFirstCaption = boolOr(keys::hasSeenFirstCaption, false);
    m_captionAppearance = readAppearance(defaults);
    m_localTranslationModel = readTranslationModel(defaults);
    m_nemotronQuality = readQuality(defaults);
}

// Defined here because the header only forward-declares SerialExecutor, and destroying the
// unique_ptr to it needs the complete type.
AppSettings::~AppSettings() = default;

AppSettings::Environment AppSettings::productionEnvironment()
{
    Environment environment;
    environment.preferences = PreferenceFile::forDomain(applicationIdentifier);
    environment.openDomain = [](const std::string& domain) -> std::shared_ptr<PreferenceDomain> {
        return PreferenceFile::forDomain(domain);
    };
    environment.bundleIdentifier = std::string(applicationIdentifier);
    environment.processName = currentProcessName();
    // A new user starts on the on-device recognizer when its model package is installed.
    environment.onDeviceSpeechAvailable = on_device_speech::PocketsphinxEngine::hasInstalledModel();
    environment.credential = std::make_shared<KeychainCredential>(std::make_shared<keychain::SecretServiceKeychain>());
    return environment;
}

// `environment.preferences` must be set; openDomain may be empty, in which case the earlier domain
// counts as absent.
std::unique_ptr<AppSettings> AppSettings::create(Environment environment)
{
    PreferenceDomain& defaults = *environment.preferences;
    // Taken before the migration writes anything, and with the marker counted, so a domain holding
    // nothing but the marker from a previous run is still treated as existing. On a first run with
    // nothing to migrate this is false, and the second check ignores the fresh marker, so the
    // constructor may still choose onDevice.
    const bool existingBeforeMigration = hasKnownPreferences(defaults, true);

    std::shared_ptr<PreferenceDomain> legacy;
    if (auto domain = legacyPreferencesDomain(environment.bundleIdentifier, environment.processName)) {
        // Opened even when the migration has already run, because moveLegacyAPIKey() looks in this
        // domain on every start.
        if (environment.openDomain)
            legacy = environment.openDomain(*domain);
        // A missing marker compares unequal to true, just as a stored false does, so both lead to
        // the migration.
        if (defaults.boolValue(migrationMarkerKey) != true) {
            // Without an earlier domain the migration still runs, over an empty object.
            const nlohmann::json earlier = legacy ? legacy->dictionaryRepresentation() : nlohmann::json::object();
            migrateLegacyPreferences(earlier, defaults);
        }
    }
    // Keys just migrated count; the marker just written does not.
    const bool existing = existingBeforeMigration || hasKnownPreferences(defaults, false);

    auto store = std::make_unique<AppSettings>(environment.preferences, environment.onDeviceSpeechAvailable, existing,
                                               environment.credential);
    // Has to follow construction, as it posts to the store's own queue, and comes before the store
    // is returned, so no caller can queue a key read ahead of it.
    store->moveLegacyAPIKey(std::move(legacy));
    return store;
}

AppSettings& AppSettings::shared()
{
    // A function-local static is initialised once even if several threads arrive together; the
    // others wait until create() has finished.
    static const std::unique_ptr<AppSettings> instance = create(productionEnvironment());
    return *instance;
}

void AppSettings::moveLegacyAPIKey(std::shared_ptr<PreferenceDomain> legacy)
{
    // Checked here, before `legacy` is moved into the job. When neither domain holds the old key
    // nothing is posted, so a normal start causes no keychain access from here.
    const bool present =
        m_preferences->contains(legacyAPIKeyPreference) || (legacy && legacy->contains(legacyAPIKeyPreference));
    if (!present)
        return;
    // Queued before any key access, so every later read already sees the moved key.
    m_keychainQueue->post([current = m_preferences, legacy = std::move(legacy), credential = m_credential] {
        // The job holds shared pointers to both domains and the credential and does not touch
        // `this`. `legacy` may be null here, when only the current domain holds the key.
        moveLegacyAPIKeyToKeychain(*current, legacy.get(), credential->keychain());
    });
}

// ---- helpers

bool AppSettings::boolOr(std::string_view key, bool fallback) const
{
    return m_preferences->boolValue(key).value_or(fallback);
}

double AppSettings::numberOr(std::string_view key, double fallback) const
{
    return m_preferences->numberValue(key).value_or(fallback);
}

double AppSettings::clampedNumber(std::string_view key, double fallback, double low, double high) const
{
    return std::clamp(numberOr(key, fallback), low, high);
}

void AppSettings::setBool(std::string_view key, bool value)
{
    m_preferences->set(key, value);
}

void AppSettings::setNumber(std::string_view key, double value)
{
    // Infinity and NaN are not stored. This matters for opacity and font size, which arrive
    // unclamped; the clamped setters turn an infinite value into a limit first, so an infinite
    // correction window is stored as 25.
    if (!std::isfinite(value)) {
        m_preferences->remove(key); // reads as the default again
        return;
    }
    m_preferences->set(key, value);
}

void AppSettings::setText(std::string_view key, std::string_view value)
{
    m_preferences->set(key, std::string(value));
}

// ---- observed preferences

#define PARLUNE_OBSERVED_BOOL(Name, Setter, Key)                                                                       \
    void AppSettings::Setter(bool value)                                                                               \
    {                                                                                                                  \
        const bool changed = m_##Name != value;                                                                        \
        m_##Name = value;                                                                                              \
        setBool(Key, value);                                                                                           \
        if (changed)                                                                                                   \
            emit Name##Changed();                                                                                      \
    }

// Each generated setter updates the field and the domain before it emits, so a slot that reads
// either one sees the new value. The domain is written even when the value is unchanged, which
// stores a default explicitly or overwrites a differing value put there by other code; only the
// signal depends on a change.
PARLUNE_OBSERVED_BOOL(showQuickStartOnLaunch, setShowQuickStartOnLaunch, keys::showQuickStartOnLaunch)
PARLUNE_OBSERVED_BOOL(resumeQuickStartAfterPermission, setResumeQuickStartAfterPermission,
                      keys::resumeQuickStartAfterPermission)
PARLUNE_OBSERVED_BOOL(hasSeenFirstCaption, setHasSeenFirstCaption, keys::hasSeenFirstCaption)
PARLUNE_OBSERVED_BOOL(speakerDiarizationEnabled, setSpeakerDiarizationEnabled, keys::speakerDiarizationEnabled)
PARLUNE_OBSERVED_BOOL(autoGenerateMeetingNotes, setAutoGenerateMeetingNotes, keys::autoGenerateMeetingNotes)
#undef PARLUNE_OBSERVED_BOOL

#define PARLUNE_OBSERVED_ENUM(Type, Name, Setter, Key)                                                                 \
    void AppSettings::Setter(Type value)                                                                               \
    {                                                                                                                  \
        const bool changed = m_##Name != value;                                                                        \
        m_##Name = value;                                                                                              \
        setText(Key, rawValue(value));                                                                                 \
        if (changed)                                                                                                   \
            emit Name##Changed();                                                                                      \
    }

PARLUNE_OBSERVED_ENUM(LocalTranslationModel, localTranslationModel, setLocalModelTranslationModel,
                      keys::localTranslationModel)
PARLUNE_OBSERVED_ENUM(NemotronTranscriptionQuality, nemotronQuality, setNemotronQuality, keys::nemotronQuality)
PARLUNE_OBSERVED_ENUM(CaptionAppearance, captionAppearance, setCaptionAppearance, keys::captionAppearance)
#undef PARLUNE_OBSERVED_ENUM

// ---- computed preferences

TranscriptionEngine AppSettings::transcriptionEngine() const
{
    // The constructor makes sure the key exists, so this fallback covers a text that names no
    // engine or a key removed later.
    return storedEnum<TranscriptionEngine>(*m_preferences, keys::transcriptionEngine)
        .value_or(TranscriptionEngine::localModel);
}

void AppSettings::setTranscriptionEngine(TranscriptionEngine value)
{
    setText(keys::transcriptionEngine, rawValue(value));
}

TranscriptionMode AppSettings::transcriptionMode() const
{
    // Three outcomes: the old realtime text maps to realtimeTranslation, a known text to its own
    // mode, and a missing or unknown text to live.
    const auto text = m_preferences->stringValue(keys::transcriptionMode);
    if (text == legacyRealtimeMode)
        return TranscriptionMode::realtimeTranslation; // mapped on read only; the stored text stays
    return text ? enumFromRawValue<TranscriptionMode>(*text).value_or(TranscriptionMode::live)
                : TranscriptionMode::live;
}

void AppSettings::setTranscriptionMode(TranscriptionMode value)
{
    setText(keys::transcriptionMode, rawValue(value));
}

TranslationMethod AppSettings::translationMethod() const
{
    return storedEnum<TranslationMethod>(*m_preferences, keys::translationMethod).value_or(TranslationMethod::onDevice);
}

void AppSettings::setTranslationMethod(TranslationMethod value)
{
    setText(keys::translationMethod, rawValue(value));
}

double AppSettings::captionCorrectionWindowSeconds() const
{
    return clampedNumber(keys::captionCorrectionWindowSeconds, defaultCorrectionWindowSeconds,
                         minCorrectionWindowSeconds, maxCorrectionWindowSeconds);
}

void AppSettings::setCaptionCorrectionWindowSeconds(double value)
{
    setNumber(keys::captionCorrectionWindowSeconds,
              std::clamp(value, minCorrectionWindowSeconds, maxCorrectionWindowSeconds));
}

bool AppSettings::showOverlay() const
{
    return boolOr(keys::showOverlay, true);
}

void AppSettings::setShowOverlay(bool value)
{
    setBool(keys::showOverlay, value);
}

double AppSettings::overlayOpacity() const
{
    // Returned exactly as stored, so a caller that needs a bounded opacity has to limit it itself.
    return numberOr(keys::overlayOpacity, defaultOverlayOpacity);
}

void AppSettings::setOverlayOpacity(double value)
{
    setNumber(keys::overlayOpacity, value);
}

double AppSettings::overlayFontSize() const
{
    return numberOr(keys::overlayFontSize, defaultOverlayFontSize);
}

void AppSettings::setOverlayFontSize(double value)
{
    setNumber(keys::overlayFontSize, value);
}

bool AppSettings::autoSaveTranscripts() const
{
    return boolOr(keys::autoSaveTranscripts, true);
}

void AppSettings::setAutoSaveTranscripts(bool value)
{
    setBool(keys::autoSaveTranscripts, value);
}

QString AppSettings::openAIRealtimeModel() const
{
    // The default replaces only a missing value; a stored empty text is returned as empty.
    return QString::fromStdString(
        m_preferences->stringValue(keys::openAIRealtimeModel).value_or(std::string(defaultRealtimeModel)));
}

void AppSettings::setOpenAIRealtimeModel(const QString& value)
{
    setText(keys::openAIRealtimeModel, value.toStdString());
}

double AppSettings::openAIRealtimeChunkSeconds() const
{
    // A missing value gives 1.0, a stored 3 gives 2.0 and a stored 0.1 gives 0.5.
    return clampedNumber(keys::openAIRealtimeChunkSeconds, defaultRealtimeChunkSeconds, minCloudChunkSeconds,
                         maxCloudChunkSeconds);
}

void AppSettings::setOpenAIRealtimeChunkSeconds(double value)
{
    setNumber(keys::openAIRealtimeChunkSeconds, std::clamp(value, minCloudChunkSeconds, maxCloudChunkSeconds));
}

double AppSettings::openAITranscriptionChunkSeconds() const
{
    return clampedNumber(keys::openAITranscriptionChunkSeconds, defaultTranscriptionChunkSeconds, minCloudChunkSeconds,
                         maxCloudChunkSeconds);
}

void AppSettings::setOpenAITranscriptionChunkSeconds(double value)
{
    setNumber(keys::openAITranscriptionChunkSeconds, std::clamp(value, minCloudChunkSeconds, maxCloudChunkSeconds));
}

OpenAITranscriptionDelay AppSettings::openAITranscriptionDelay() const
{
    return storedEnum<OpenAITranscriptionDelay>(*m_preferences, keys::openAITranscriptionDelay)
        .value_or(OpenAITranscriptionDelay::low);
}

void AppSettings::setOpenAITranscriptionDelay(OpenAITranscriptionDelay value)
{
    setText(keys::openAITranscriptionDelay, rawValue(value));
}

QString AppSettings::openAIRealtimeSafetyIdentifier()
{
    // An empty stored text counts as missing, so a new identifier is made rather than an empty one
    // returned.
    if (auto stored = m_preferences->stringValue(keys::openAIRealtimeSafetyIdentifier); stored && !stored->empty())
        return QString::fromStdString(*stored);
    const QString identifier =
        QStringLiteral("quorvane-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    // Stored before it is returned, so later calls give the same identifier. It is the
    // nine-character prefix followed by a 36-character lowercase UUID, and removing the key causes
    // a new one to be made.
    setText(keys::openAIRealtimeSafetyIdentifier, identifier.toStdString());
    return identifier;
}

// ---- reconcile rules

void AppSettings::reconcileAfterModeChange(TranscriptionMode mode)
{
    // openAIRealtime is kept only in the realtime-translation mode; in other modes it falls back
    // to onDevice, while the remaining methods, off included, are left alone.
    if (mode != TranscriptionMode::realtimeTranslation) {
        if (translationMethod() == TranslationMethod::openAIRealtime)
            setTranslationMethod(TranslationMethod::onDevice);
        return;
    }
    // Read as a raw value so that a missing key and the text "auto" both count as automatic, while
    // a value of another type does not.
    const auto source = m_preferences->object(keys::sourceLanguage);
    const bool sourceIsAuto = !source || (source->is_string() && source->get<std::string>() == "auto");
    // The openAIRealtime method is not left with an automatic source, so a concrete language is
    // stored. This must precede the reconcile call, which compares the stored languages: with
    // source "auto" and target "fr" the source becomes "fr", the two match, and translation is
    // turned off.
    if (sourceIsAuto && translationMethod() == TranslationMethod::openAIRealtime)
        setText(keys::sourceLanguage, "fr");
    // The call below reads the mode from the domain, not from the `mode` argument, so the new mode
    // must be stored beforehand or it returns without doing anything.
    reconcileTranslationMethod();
}

void AppSettings::reconcileTranslationMethod()
{
    if (transcriptionMode() != TranscriptionMode::realtimeTranslation)
        return;
    // The fallbacks stand in for missing keys in the comparison only and are not written.
    const std::string source = m_preferences->stringValue(keys::sourceLanguage).value_or("auto");
    const std::string target = m_preferences->stringValue(keys::targetLanguage).value_or("en");
    const auto sourceCode = normalizedLanguageCode(source);
    const auto targetCode = normalizedLanguageCode(target);
    // Both codes must exist to count as equal, so a language that has no normalized code is
    // treated as different. In that case, as with two different languages, a method of off is
    // switched to onDevice and other methods stay, which means off does not survive this call
    // unless the languages match.
    if (sourceCode && targetCode && *sourceCode == *targetCode)
        setTranslationMethod(TranslationMethod::off);
    else if (translationMethod() == TranslationMethod::off)
        setTranslationMethod(TranslationMethod::onDevice);
}

// ---- folders

std::filesystem::path AppSettings::modelsDirectory() const
{
    return paths::appDataFolder() / "models";
}

// ---- API key

QCoro::Task<QString> AppSettings::openAIAPIKey() const
{
    // The job captures the credential's shared pointer instead of `this`, and is a local of the
    // coroutine, so it stays alive until the awaited call has finished.
    auto job = [credential = m_credential] { return QString::fromStdString(credential->apiKey()); };
    co_return co_await async::onExecutor(*m_keychainQueue, job);
}

QCoro::Task<> AppSettings::setOpenAIAPIKey(const QString& value)
{
    // The text is copied into the job before the first suspension, because `value` is a reference
    // and the caller's string may be gone by the time the keychain thread runs.
    auto job = [credential = m_credential, key = value.toStdString()] { credential->setAPIKey(key); };
    co_await async::onExecutor(*m_keychainQueue, job);
}

QCoro::Task<std::optional<QString>> AppSettings::storedOpenAIAPIKey() const
{
    // Keeps "no item" apart from an item with empty text: the first gives nullopt, the second an
    // empty QString.
    auto job = [credential = m_credential] {
        auto stored = credential->storedAPIKey();
        return stored ? std::optional<QString>(QString::fromStdString(*stored)) : std::nullopt;
    };
    co_return co_await async::onExecutor(*m_keychainQueue, job);
}

} // namespace parlune
