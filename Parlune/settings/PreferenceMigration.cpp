/*
 * Carries settings from an earlier preference domain into the current one and tells whether a
 * domain holds any known setting. The general copy is guarded by a marker. The API key is not
 * among the copied keys: it goes to the keychain by a separate step, which has no marker and has
 * work to do for as long as either domain still holds the preference.
 */
#include "Parlune/settings/PreferenceMigration.h"

#include <string>

#include "core/Console.h"
#include "core/Text.h"
#include "platform/keychain/Keychain.h"
#include "Parlune/settings/PreferenceDomain.h"

namespace parlune {

std::optional<std::string> legacyPreferencesDomain(std::optional<std::string_view> bundleIdentifier,
                                                   std::string_view processName)
{
    // A bundle identifier decides alone: when it is a different one, the process name is not
    // consulted.
    if (bundleIdentifier) {
        if (*bundleIdentifier == applicationIdentifier)
            return "com.quorvane.app";
        return std::nullopt;
    }
    if (processName == applicationProcessName)
        return "Quorvane";
    return std::nullopt;
}

void migrateLegacyPreferences(const nlohmann::json& legacy, PreferenceDomain& defaults)
{
    // A marker that is absent or not a Boolean reads as nothing, which differs from true, so the
    // copy runs.
    if (defaults.boolValue(migrationMarkerKey) == true)
        return;
    if (legacy.is_object()) {
        for (std::string_view key : migratedPreferenceKeys) {
            if (defaults.contains(key))
                continue;
            auto it = legacy.find(key);
            if (it != legacy.end() && !it->is_null())
                defaults.set(key, *it);
        }
    }
    // Written last, even when there was nothing to copy. A run that stops earlier leaves no
    // marker, and its repeat fills in only the keys still missing.
    defaults.set(migrationMarkerKey, true);
}

bool hasKnownPreferences(const PreferenceDomain& defaults, bool countingMarker)
{
    // The migration sets the marker for new users too, so counting it after that step makes
    // everyone look like an existing user.
    if (countingMarker && defaults.contains(migrationMarkerKey))
        return true;
    for (std::string_view key : migratedPreferenceKeys)
        if (defaults.contains(key))
            return true;
    for (std::string_view key : currentOnlyKnownKeys)
        if (defaults.contains(key))
            return true;
    return false;
}

bool moveLegacyAPIKeyToKeychain(PreferenceDomain& current, PreferenceDomain* legacy, keychain::Keychain& keychain)
{
    const bool inCurrent = current.contains(legacyAPIKeyPreference);
    const bool inLegacy = legacy && legacy->contains(legacyAPIKeyPreference);
    if (!inCurrent && !inLegacy)
        return true;

    std::optional<std::string> plain = current.stringValue(legacyAPIKeyPreference);
    // A blank or non-text value in the current domain does not hide a usable key in the earlier
    // one.
    if (!plain || text::isBlank(*plain))
        if (legacy)
            plain = legacy->stringValue(legacyAPIKeyPreference);

    std::optional<std::string> stored;
    try {
        stored = keychain.readString(legacyAPIKeyPreference);
    } catch (const std::exception& error) {
        // Whether the keyring holds a newer key is not known: the plain one stays until it can be told.
        console::write(std::string(console::kPreferences) +
                       "Could not move the stored API key into the keyring: " + error.what());
        return false;
    }
    // A key already in the keychain wins and the plain one is dropped; a blank item is
    // overwritten.
    const bool keychainHasKey = stored && !text::isBlank(*stored);
    if (!keychainHasKey && plain && !text::isBlank(*plain)) {
        try {
            // The preference name doubles as the account name, the same one KeychainCredential
            // reads.
            keychain.saveString(*plain, legacyAPIKeyPreference);
        } catch (const std::exception& error) {
            console::write(std::string(console::kPreferences) +
                           "Could not move the stored API key into the keyring: " + error.what());
            return false;
        }
    }

    // Reached only once the keychain steps have succeeded, since failures return above. A value
    // that is blank or not text is erased as well, with nothing saved.
    current.remove(legacyAPIKeyPreference);
    current.flush();
    if (legacy) {
        legacy->remove(legacyAPIKeyPreference);
        legacy->flush();
    }
    return true;
}

} // namespace parlune
