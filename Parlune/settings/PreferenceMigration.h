#pragma once

// One-time copy of the earlier product's preferences into the application's own domain, and the
// check that decides whether a user already has preferences (which picks a new user's engine).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlune {

class PreferenceDomain;
namespace keychain {
class Keychain;
}

inline constexpr std::string_view applicationIdentifier = "com.parlune.app";
inline constexpr std::string_view applicationProcessName = "Parlune";
inline constexpr std::string_view migrationMarkerKey = "parlunePreferencesMigrationV1Completed";
// The earlier product kept the cloud API key in its preferences, in the clear.
inline constexpr std::string_view legacyAPIKeyPreference = "openAIAPIKey";

// The keys copied from the earlier domain, each only when the current domain lacks it.
inline constexpr std::array<std::string_view, 24> migratedPreferenceKeys = {"selectedAudioDeviceUID",
                                                                            "selectedModel",
                                                                            "correctionModel",
                                                                            "transcriptionEngine",
                                                                            "speakerDiarizationEnabled",
                                                                            "captionCorrectionWindowSeconds",
                                                                            "mlxTranslationModel",
                                                                            "nemotronQuality",
                                                                            "meetingContextVocabulary",
                                                                            "meetingContextVocabularyEnabled",
                                                                            "sourceLanguage",
                                                                            "translationMethod",
                                                                            "targetLanguage",
                                                                            "openAIRealtimeModel",
                                                                            "openAIRealtimeChunkSeconds",
                                                                            "openAITranscriptionDelay",
                                                                            "openAITranscriptionChunkSeconds",
                                                                            "openAIRealtimeSafetyIdentifier",
                                                                            "showOverlay",
                                                                            "overlayOpacity",
                                                                            "overlayFontSize",
                                                                            "autoSaveTranscripts",
                                                                            "transcriptionMode",
                                                                            "chunkDurationSeconds"};

// Keys whose presence makes a user an existing user: the migrated keys, the earlier API-key
// preference and the keys only this application writes.
inline constexpr std::array<std::string_view, 7> currentOnlyKnownKeys = {
    legacyAPIKeyPreference, "autoGenerateMeetingNotes", "showQuickStartOnLaunch", "resumeQuickStartAfterPermission",
    "hasSeenFirstCaption",  "captionAppearance",        "setupMetricsConsentV1"};

// The earlier product's domain for this application: "com.quorvane.app" for the bundle identifier
// "com.parlune.app", "Quorvane" for an unbundled process named "Parlune", else nothing.
std::optional<std::string> legacyPreferencesDomain(std::optional<std::string_view> bundleIdentifier,
                                                   std::string_view processName);

// Copies the migrated keys the current domain lacks from `legacy` (a JSON object), then writes the
// marker. Does nothing once the marker is true.
void migrateLegacyPreferences(const nlohmann::json& legacy, PreferenceDomain& defaults);

// True when the domain holds any known key (or, when `countingMarker`, the marker). Presence counts,
// not the value.
bool hasKnownPreferences(const PreferenceDomain& defaults, bool countingMarker);

// Moves a key kept in the clear under "openAIAPIKey" (in the current domain, or else the earlier one)
// into the keychain, unless the keychain already holds a key, and then erases the preference from
// both domains. When the keychain cannot take the key, the preference stays so that it is not lost,
// and the move is tried again at the next launch. Blocks on the keychain. Returns true when no key
// is left in the preferences.
bool moveLegacyAPIKeyToKeychain(PreferenceDomain& current, PreferenceDomain* legacy, keychain::Keychain& keychain);

} // namespace parlune
