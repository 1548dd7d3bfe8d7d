/*
 * Covers what happens to the preferences of an earlier application name on launch. One function
 * names the earlier domain, another copies its known keys once and sets a marker, a third tells
 * whether a domain holds any known key, and the last moves a plain-text API key into the keychain.
 * The copying step leaves the API key out, because that one must end up in the keychain. In-memory
 * domains and a fake keychain stand for the real stores, so failures can be set up row by row.
 */
#include <gtest/gtest.h>

#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "platform/keychain/FakeKeychain.h"
#include "Parlune/settings/PreferenceMigration.h"
#include "Parlune/settings/PreferenceDomain.h"

using namespace parlune;
using nlohmann::json;

TEST(LegacyPreferencesDomain, FollowsTheBundleIdentifierElseTheProcessName)
{
    struct Case {
        std::optional<std::string_view> bundle;
        std::string_view process;
        std::optional<std::string> domain;
    };
    // A bundle identifier, even an empty one, decides alone and has to match exactly. The process
    // name counts only when there is no identifier, and its case matters: "parlune" gives nothing.
    const Case cases[] = {
        {"com.parlune.app", "anything", "com.quorvane.app"},
        {"com.parlune.app.beta", "Parlune", std::nullopt},
        {"com.other.app", "Parlune", std::nullopt},
        {"", "Parlune", std::nullopt},
        {std::nullopt, "Parlune", "Quorvane"},
        {std::nullopt, "parlune", std::nullopt},
        {std::nullopt, "Parlune Helper", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(legacyPreferencesDomain(c.bundle, c.process), c.domain)
            << (c.bundle ? *c.bundle : "<none>") << " / " << c.process;
}

TEST(MigrateLegacyPreferences, CopiesMissingKeysOnceWithoutOverwriting)
{
    // Both keys are also in the earlier domain with other values, so an overwrite would show.
    InMemoryPreferences current(json{{"overlayOpacity", 0.5}, {"showOverlay", false}});
    const json legacy = {
        {"overlayOpacity", 0.7},
        {"showOverlay", true},
        {"transcriptionEngine", "localWhisper"},
        {"overlayFontSize", 22},
        {"meetingContextVocabulary", json::array({"Kubernetes", "gRPC"})},
        {"chunkDurationSeconds", 2.5},
        {"openAIAPIKey", "sk-not-copied"},
        {"captionAppearance", "dark"}, // only this application writes it: not a migrated key
        {"unrelatedKey", 1},
    };
    migrateLegacyPreferences(legacy, current);

    EXPECT_EQ(current.object("overlayOpacity"), json(0.5)) << "a value the user set is never replaced";
    EXPECT_EQ(current.object("showOverlay"), json(false)) << "a stored false is a value too";
    EXPECT_EQ(current.object("transcriptionEngine"), json("localWhisper"));
    EXPECT_TRUE(current.object("overlayFontSize")->is_number_integer()) << "copied with its type";
    EXPECT_EQ(current.object("meetingContextVocabulary"), legacy.at("meetingContextVocabulary"));
    EXPECT_EQ(current.object("chunkDurationSeconds"), json(2.5));
    EXPECT_FALSE(current.contains("openAIAPIKey"));
    EXPECT_FALSE(current.contains("captionAppearance"));
    EXPECT_FALSE(current.contains("unrelatedKey"));
    EXPECT_EQ(current.boolValue(migrationMarkerKey), true);

    // Once marked, a second run copies nothing even when keys went missing.
    current.remove("overlayFontSize");
    // The marker decides, not the missing key. Without it, a setting removed on purpose would
    // return at the next launch.
    migrateLegacyPreferences(legacy, current);
    EXPECT_FALSE(current.contains("overlayFontSize"));
}

TEST(MigrateLegacyPreferences, AnEmptyEarlierDomainStillWritesTheMarker)
{
    InMemoryPreferences current;
    migrateLegacyPreferences(json::object(), current);
    // Comparing the whole dictionary shows that the marker is the one thing written, so an empty
    // domain is not looked at again.
    EXPECT_EQ(current.dictionaryRepresentation(), json({{std::string(migrationMarkerKey), true}}));
}

TEST(HasKnownPreferences, PresenceOfAnyKnownKeyCounts)
{
    struct Case {
        json domain;
        bool countingMarker;
        bool expected;
    };
    const std::string marker(migrationMarkerKey);
    // Presence counts, not the value: false and "" are enough. The marker counts only when asked
    // for, and then even when false. Keys outside the known set, such as "somethingElse", do not
    // count.
    const Case cases[] = {
        {json::object(), true, false},
        {{{marker, false}}, true, true},
        {{{marker, true}}, false, false},
        {{{"selectedModel", "x"}}, false, true},
        {{{"showOverlay", false}}, false, true},
        {{{"sourceLanguage", ""}}, false, true},
        {{{"setupMetricsConsentV1", false}}, false, true},
        {{{"hasSeenFirstCaption", false}}, false, true},
        {{{"openAIAPIKey", ""}}, false, true},
        {{{"meetingIntelligenceProvider", "localModel"}}, false, false},
        {{{"setupMetricsV1.observed.guide_opened", true}}, false, false},
        {{{"somethingElse", 1}}, true, false},
    };
    for (const Case& c : cases) {
        InMemoryPreferences defaults(c.domain);
        EXPECT_EQ(hasKnownPreferences(defaults, c.countingMarker), c.expected)
            << c.domain.dump() << " counting marker " << c.countingMarker;
    }
}

TEST(MoveLegacyAPIKey, MovesAPlainKeyIntoTheKeychainAndErasesIt)
{
    // The erased field serves twice: as the expected return value, and as whether the plain copies
    // are gone from both domains.
    struct Case {
        const char* name;
        std::optional<std::string> inCurrent;
        std::optional<std::string> inLegacy;
        std::optional<std::string> inKeychain;
        bool saveFails;
        std::optional<std::string> keychainAfter;
        bool erased;
    };
    // The current domain is tried before the earlier one, and blank text counts as no key in both
    // domains and in the keychain. A key already in the keychain is kept while the plain copy is
    // still erased. A blank preference is erased without a save.
    const Case cases[] = {
        {"earlier domain only", std::nullopt, "sk-legacy", std::nullopt, false, "sk-legacy", true},
        {"current domain first", "sk-current", "sk-legacy", std::nullopt, false, "sk-current", true},
        {"blank current falls back", "  ", "sk-legacy", std::nullopt, false, "sk-legacy", true},
        {"keychain already has one", std::nullopt, "sk-legacy", "sk-keychain", false, "sk-keychain", true},
        {"blank keychain item is none", std::nullopt, "sk-legacy", " \n", false, "sk-legacy", true},
        {"blank preference", std::nullopt, "   ", std::nullopt, false, std::nullopt, true},
        {"keychain refuses", std::nullopt, "sk-legacy", std::nullopt, true, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryPreferences current;
        InMemoryPreferences legacy(json{{"overlayOpacity", 0.7}});
        keychain::FakeKeychain keychain;
        if (c.inCurrent)
            current.set("openAIAPIKey", *c.inCurrent);
        if (c.inLegacy)
            legacy.set("openAIAPIKey", *c.inLegacy);
        if (c.inKeychain)
            keychain.putRaw("openAIAPIKey", *c.inKeychain);
        // Arms a failure for the next save only, in the state the "keychain refuses" row
        // describes.
        if (c.saveFails)
            keychain.failNextSave(keychain::status::interactionNotAllowed);

        parlune::testing::ConsoleCapture consoleText;
        EXPECT_EQ(moveLegacyAPIKeyToKeychain(current, &legacy, keychain), c.erased);
        // No expected value means the keychain must be as it was before the call.
        if (c.keychainAfter)
            EXPECT_EQ(keychain.rawValue("openAIAPIKey"), c.keychainAfter);
        else
            EXPECT_EQ(keychain.rawValue("openAIAPIKey"), c.inKeychain);
        // After success both copies go, even the one not used: in "current domain first" the
        // earlier "sk-legacy" is erased too. After a refused save each copy stays where it was, or
        // the key would be lost.
        EXPECT_EQ(current.contains("openAIAPIKey"), !c.erased && c.inCurrent.has_value());
        EXPECT_EQ(legacy.contains("openAIAPIKey"), !c.erased && c.inLegacy.has_value());
        EXPECT_EQ(legacy.object("overlayOpacity"), json(0.7)) << "other preferences stay";
        if (c.saveFails) {
            EXPECT_NE(consoleText.text().find("Keyring error -25308"), std::string::npos) << consoleText.text();
            EXPECT_EQ(consoleText.text().find("sk-legacy"), std::string::npos) << "the key must never be logged";
        }
    }
}

TEST(MoveLegacyAPIKey, WithoutAPlainKeyTheKeychainIsNotTouched)
{
    InMemoryPreferences current(json{{"showOverlay", true}});
    keychain::FakeKeychain keychain;
    keychain.setLocked(true); // any keychain call would fail
    // A null earlier domain is allowed. True here means that no plain key is left, not that one
    // was moved.
    EXPECT_TRUE(moveLegacyAPIKeyToKeychain(current, nullptr, keychain));
    EXPECT_EQ(keychain.saveCount(), 0);
}

// A keyring that cannot say whether it holds a key already: the plain key stays for the next launch.
TEST(MoveLegacyAPIKey, AnUnreadableKeychainKeepsThePlainKey)
{
    InMemoryPreferences current(json{{"openAIAPIKey", "sk-legacy"}});
    keychain::FakeKeychain keychain;
    // Put in before the fake goes silent. The keychain holds a different key that the call cannot
    // see, so saving "sk-legacy" blindly would overwrite it.
    keychain.putRaw("openAIAPIKey", "sk-keychain");
    keychain.setSilent(true);
    parlune::testing::ConsoleCapture consoleText;
    EXPECT_FALSE(moveLegacyAPIKeyToKeychain(current, nullptr, keychain));
    EXPECT_EQ(current.stringValue("openAIAPIKey"), "sk-legacy");
    EXPECT_EQ(keychain.rawValue("openAIAPIKey"), "sk-keychain");
    // No save was even tried: the answer to "is there a key already" has to come first.
    EXPECT_EQ(keychain.saveCount(), 0);
    EXPECT_NE(consoleText.text().find("did not answer"), std::string::npos) << consoleText.text();
}
