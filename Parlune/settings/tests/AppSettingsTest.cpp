/*
 * Checks the settings object against in-memory preferences and a fake keychain, so no real user
 * data is touched. Store builds the settings straight from a given domain, while Launch goes
 * through AppSettings::create and so includes the migration from the earlier domain. Both keep
 * hold of the raw preferences, which lets a test compare what a getter returns with what is really
 * stored, or change a value behind the object's back. Each slot builds its own fixture, so the
 * slots do not depend on one another. Table-driven slots take their rows from the function of the
 * same name ending in _data.
 */
#include <QSignalSpy>
#include <QCoroTask>
#include <QTest>
#include <QUuid>

#include <sys/stat.h>

#include <fstream>

#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/TaskWaiting.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/AtomicFile.h"
#include "platform/keychain/FakeKeychain.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/PreferenceMigration.h"
#include "Parlune/settings/PreferenceDomain.h"

using namespace parlune;
using nlohmann::json;

namespace {

// Settings built directly by the constructor, with the raw preferences and the keychain within
// reach of the test.
struct Store {
    // Shared with the settings object, so a write here is a change to the live domain and a read
    // shows what a setter stored.
    std::shared_ptr<InMemoryPreferences> defaults;
    std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
    std::unique_ptr<AppSettings> settings;

    // With `existing` left empty, the constructor decides from the domain's contents whether the
    // user is new; a given value overrides that.
    explicit Store(const json& initial = json::object(), bool onDeviceSpeech = false,
                   std::optional<bool> existing = std::nullopt)
        : defaults(std::make_shared<InMemoryPreferences>(initial))
    {
        // Built in the body because credential() needs the keychain member, which is ready by
        // then. The constructor already settles the engine, so the domain can differ from
        // `initial` as soon as this returns.
        settings = std::make_unique<AppSettings>(defaults, onDeviceSpeech, existing, credential());
    }
    // Each call makes a new credential over the same fake keychain, so a second settings object
    // can share the stored key.
    std::shared_ptr<KeychainCredential> credential() const
    {
        // The lookup of environment variables finds nothing, so an OPENAI_API_KEY on the machine
        // running the tests cannot change a result.
        return std::make_shared<KeychainCredential>(keychain, [](const char*) { return std::nullopt; });
    }
};

// The shared-store creation over in-memory domains.
struct Launch {
    std::shared_ptr<InMemoryPreferences> current;
    std::shared_ptr<InMemoryPreferences> legacy;
    std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
    // The domain names asked for, in order; empty when no migration was attempted.
    std::vector<std::string> openedDomains;
    std::unique_ptr<AppSettings> settings;

    // The settings are created within the constructor, so a test sees the state after migration.
    // `bundle` defaults to the application's own identifier, the one under which migration takes
    // place.
    Launch(const json& currentDomain, const json& legacyDomain, bool onDeviceSpeech,
           std::optional<std::string> bundle = std::string(applicationIdentifier))
        : current(std::make_shared<InMemoryPreferences>(currentDomain)),
          legacy(std::make_shared<InMemoryPreferences>(legacyDomain))
    {
        AppSettings::Environment environment;
        environment.preferences = current;
        // The callback holds `this`, so a Launch has to stay where it was built for as long as the
        // callback may run.
        environment.openDomain = [this](const std::string& domain) -> std::shared_ptr<PreferenceDomain> {
            openedDomains.push_back(domain);
            // The same domain is returned whatever the name, so only `openedDomains` can show that
            // the right one was requested.
            return legacy;
        };
        environment.bundleIdentifier = bundle;
        environment.processName = "Parlune";
        environment.onDeviceSpeechAvailable = onDeviceSpeech;
        environment.credential =
            std::make_shared<KeychainCredential>(keychain, [](const char*) { return std::nullopt; });
        settings = AppSettings::create(std::move(environment));
    }
};

// Compares one enumeration with its expected stored texts, in both directions and in order. A
// failed comparison returns from this helper only: the calling slot is marked as failed but goes
// on to the next enumeration.
template <typename E>
void checkEnumTable(std::initializer_list<const char*> names)
{
    const auto cases = allCases<E>();
    // Has to come first, since the loop indexes `cases` by the position in `names`.
    QCOMPARE(cases.size(), names.size());
    std::size_t i = 0;
    for (const char* name : names) {
        QCOMPARE(rawValue(cases[i]), std::string_view(name));
        QCOMPARE(enumFromRawValue<E>(name), std::optional<E>(cases[i]));
        ++i;
    }
    // Neither an empty nor an unknown text may fall back to a case here; choosing a default is
    // left to the settings getters.
    QCOMPARE(enumFromRawValue<E>(""), std::nullopt);
    QCOMPARE(enumFromRawValue<E>("unknown"), std::nullopt);
    // Spelling is exact: a capitalised name is no case.
    std::string capitalised = *names.begin();
    // toupper is undefined for negative values, hence the cast to unsigned char. For the modes
    // this turns "live" into "Live". The check needs the first name of each list to start with a
    // lower-case letter, or nothing would change.
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    QCOMPARE(enumFromRawValue<E>(capitalised), std::nullopt);
}

} // namespace

class AppSettingsTest : public QObject {
    Q_OBJECT

private slots:
    // The texts are written out by hand rather than taken from the table, because they are what
    // saved preferences contain. Changing one in the table would make existing values unreadable,
    // and this slot fails when that happens.
    void enumerationsRoundTripTheirStoredNames()
    {
        checkEnumTable<TranscriptionEngine>({"localMLX", "appleSpeech", "openAILive", "openAIHybrid"});
        checkEnumTable<TranscriptionMode>({"live", "accurate", "realtimeTranslation"});
        checkEnumTable<TranslationMethod>({"off", "appleTranslation", "localModel", "openAIRealtime"});
        checkEnumTable<OpenAITranscriptionDelay>({"minimal", "low", "medium", "high", "xhigh"});
        checkEnumTable<NemotronTranscriptionQuality>({"fast", "moreAccurate"});
        checkEnumTable<LocalTranslationModel>({"compact4B", "quality12B"});
        checkEnumTable<CaptionAppearance>({"system", "light", "dark"});
        checkEnumTable<MeetingIntelligenceProvider>({"appleIntelligence", "localModel"});
        QVERIFY(!usesOpenAI(TranscriptionEngine::localModel));
        QVERIFY(!usesOpenAI(TranscriptionEngine::onDevice));
        QVERIFY(usesOpenAI(TranscriptionEngine::cloudLive));
        QVERIFY(usesOpenAI(TranscriptionEngine::cloudHybrid));
    }

    // The rows separate new users from existing ones. A new user gets the on-device engine if
    // there is one, and an existing user without a stored engine gets the local model.
    void creationSettlesTheEngine_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<bool>("onDeviceSpeech");
        QTest::addColumn<QString>("engineAfter"); // stored text, "" for none
        QTest::addColumn<QString>("methodAfter");

        // An empty domain means a new user, so the engine follows availability: "appleSpeech" with
        // on-device speech, "localMLX" without it in the next row.
        QTest::newRow("new user, on-device engine available") << "{}" << true << "appleSpeech"
                                                              << "";
        QTest::newRow("new user, no on-device engine") << "{}" << false << "localMLX"
                                                       << "";
        // One known key is enough to count as an existing user, so the local model is chosen
        // although on-device speech is available.
        QTest::newRow("known key, no engine") << R"({"overlayOpacity":0.4})" << true << "localMLX"
                                              << "";
        QTest::newRow("marker only counts as existing here")
            << R"({"parlunePreferencesMigrationV1Completed":true})" << true << "localMLX"
            << "";
        // A value that cannot be read is left in the domain instead of being overwritten with a
        // default.
        QTest::newRow("unknown engine is kept") << R"({"transcriptionEngine":"cloud"})" << true << "cloud"
                                                << "";
        // The number stays stored, but stringValue() gives nothing for it, so the expected text is
        // empty.
        QTest::newRow("engine of another type is kept") << R"({"transcriptionEngine":3})" << true << ""
                                                        << "";
        QTest::newRow("legacy engine rewritten") << R"({"transcriptionEngine":"localWhisper"})" << true << "localMLX"
                                                 << "";
        // Two effects at once: the old method name is replaced, and since no engine is stored,
        // "localMLX" is written as well.
        QTest::newRow("legacy method rewritten") << R"({"translationMethod":"whisperEnglish"})" << false << "localMLX"
                                                 << "appleTranslation";
    }
    void creationSettlesTheEngine()
    {
        QFETCH(QString, domain);
        QFETCH(bool, onDeviceSpeech);
        QFETCH(QString, engineAfter);
        QFETCH(QString, methodAfter);
        Store store(json::parse(domain.toStdString()), onDeviceSpeech);
        QCOMPARE(QString::fromStdString(store.defaults->stringValue("transcriptionEngine").value_or("")), engineAfter);
        QCOMPARE(QString::fromStdString(store.defaults->stringValue("translationMethod").value_or("")), methodAfter);
        // In these rows the stored engine is no valid case, so the getter must fall back to the
        // local model while the domain keeps its value.
        if (engineAfter == "cloud" || engineAfter.isEmpty())
            QCOMPARE(store.settings->transcriptionEngine(), TranscriptionEngine::localModel);
    }

    // Both stores give a flag that contradicts the domain. The empty one would count as new but is
    // declared existing, and the one holding an opacity would count as existing but is declared
    // new. The engine follows the flag each time.
    void givenExistingPreferencesFlagWins()
    {
        Store existing(json::object(), true, true);
        QCOMPARE(existing.settings->transcriptionEngine(), TranscriptionEngine::localModel);
        Store fresh(R"({"overlayOpacity":0.4})"_json, true, false);
        QCOMPARE(fresh.settings->transcriptionEngine(), TranscriptionEngine::onDevice);
    }

    // On-device speech is available in all rows, so "appleSpeech" means the user was taken as new
    // and "localMLX" that existing preferences were found.
    void launchMigratesAndDecidesNewOrExisting_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<bool>("marked");

        QTest::newRow("fresh everywhere") << "{}"
                                          << "{}"
                                          << "appleSpeech" << true;
        // The setting exists only in the earlier domain, so the choice between new and existing
        // has to take that domain into account.
        QTest::newRow("earlier product had a setting") << "{}"
                                                       << R"({"selectedModel":"large"})"
                                                       << "localMLX" << true;
        // The order matters: the old engine name is first copied over and only then rewritten to
        // "localMLX".
        QTest::newRow("earlier engine migrated then rewritten") << "{}"
                                                                << R"({"transcriptionEngine":"localWhisper"})"
                                                                << "localMLX" << true;
        // The value is false, yet the user counts as existing: the presence of the key decides,
        // not its value.
        QTest::newRow("consent only counts as existing") << R"({"setupMetricsConsentV1":false})"
                                                         << "{}"
                                                         << "localMLX" << true;
        // If the earlier engine were copied again, the result would be "openAILive". The marker
        // prevents that, and being a known key it also makes the user an existing one.
        QTest::newRow("marker already set, nothing copied") << R"({"parlunePreferencesMigrationV1Completed":true})"
                                                            << R"({"transcriptionEngine":"openAILive"})"
                                                            << "localMLX" << true;
    }
    void launchMigratesAndDecidesNewOrExisting()
    {
        QFETCH(QString, current);
        QFETCH(QString, legacy);
        QFETCH(QString, engine);
        QFETCH(bool, marked);
        Launch launch(json::parse(current.toStdString()), json::parse(legacy.toStdString()), true);
        QCOMPARE(QString::fromStdString(launch.current->stringValue("transcriptionEngine").value_or("")), engine);
        // boolValue() returns an optional, so comparing with true makes a missing marker count as
        // unmarked.
        QCOMPARE(launch.current->boolValue(migrationMarkerKey) == true, marked);
        // The earlier domain is opened exactly once in every row, even in the one whose marker is
        // already set.
        QCOMPARE(launch.openedDomains, std::vector<std::string>{"com.quorvane.app"});
    }

    // Under another identifier the earlier domain is neither opened nor copied, and no marker is
    // written. The opacity waiting there goes unseen, so the user counts as new and gets the
    // on-device engine.
    void launchUnderAnotherIdentifierDoesNotMigrate()
    {
        Launch launch(json::object(), R"({"overlayOpacity":0.7})"_json, true, std::string("com.example.fork"));
        QVERIFY(launch.openedDomains.empty());
        QVERIFY(!launch.current->contains(migrationMarkerKey));
        QVERIFY(!launch.current->contains("overlayOpacity"));
        QCOMPARE(launch.settings->transcriptionEngine(), TranscriptionEngine::onDevice);
    }

    void launchMovesThePlainAPIKeyIntoTheKeychain()
    {
        Launch launch(json::object(), R"({"openAIAPIKey":"sk-legacy-123","overlayOpacity":0.7})"_json, false);
        // The key is awaited before the keychain and the two domains are inspected.
        QCOMPARE(QCoro::waitFor(launch.settings->openAIAPIKey()), QStringLiteral("sk-legacy-123"));
        QCOMPARE(launch.keychain->rawValue("openAIAPIKey"), std::optional<std::string>("sk-legacy-123"));
        // The plain key must be gone from the earlier domain and must not have been carried into
        // the current one, while the opacity beside it is copied as usual.
        QVERIFY(!launch.legacy->contains("openAIAPIKey"));
        QVERIFY(!launch.current->contains("openAIAPIKey"));
        QCOMPARE(launch.current->numberValue("overlayOpacity"), std::optional<double>(0.7));

        // A later launch with the marker set still clears a plain key left in the current domain.
        launch.current->set("openAIAPIKey", "sk-again");
        // This launch starts from a copy of the current domain, marker included, and has a new,
        // empty keychain. A key found there afterwards can only have come from the plain entry.
        Launch again(launch.current->dictionaryRepresentation(), json::object(), false);
        QCoro::waitFor(again.settings->openAIAPIKey());
        QVERIFY(!again.current->contains("openAIAPIKey"));
        QCOMPARE(again.keychain->rawValue("openAIAPIKey"), std::optional<std::string>("sk-again"));
    }

    // Fixes the value each getter returns when its key is missing. A changed default would alter
    // the behaviour for users who never touched that setting.
    void defaultsOfAnEmptyDomain()
    {
        Store store;
        AppSettings& s = *store.settings;
        QCOMPARE(s.transcriptionMode(), TranscriptionMode::live);
        QCOMPARE(s.translationMethod(), TranslationMethod::onDevice);
        QCOMPARE(s.captionCorrectionWindowSeconds(), 15.0);
        QCOMPARE(s.speakerDiarizationEnabled(), false);
        QCOMPARE(s.nemotronQuality(), NemotronTranscriptionQuality::fast);
        QCOMPARE(s.localTranslationModel(), LocalTranslationModel::compact4B);
        QCOMPARE(s.captionAppearance(), CaptionAppearance::system);
        QCOMPARE(s.autoGenerateMeetingNotes(), true);
        QCOMPARE(s.showQuickStartOnLaunch(), true);
        QCOMPARE(s.resumeQuickStartAfterPermission(), false);
        QCOMPARE(s.hasSeenFirstCaption(), false);
        QCOMPARE(s.showOverlay(), true);
        QCOMPARE(s.overlayOpacity(), 0.85);
        QCOMPARE(s.overlayFontSize(), 18.0);
        QCOMPARE(s.autoSaveTranscripts(), true);
        QCOMPARE(s.openAIRealtimeModel(), QStringLiteral("gpt-realtime-translate"));
        QCOMPARE(s.openAIRealtimeChunkSeconds(), 1.0);
        QCOMPARE(s.openAITranscriptionChunkSeconds(), 0.75);
        QCOMPARE(s.openAITranscriptionDelay(), OpenAITranscriptionDelay::low);
        // Loading writes nothing but the engine.
        QCOMPARE(QString::fromStdString(store.defaults->dictionaryRepresentation().dump()),
                 QStringLiteral(R"({"transcriptionEngine":"localMLX"})"));
    }

    // One domain holds values out of range, of the wrong type, misspelled or from earlier names.
    // Range errors are clamped for the time settings, while values of the wrong type or with an
    // unknown name read as the default.
    void readRulesClampsAndLegacyValues()
    {
        Store store(json{
            {"captionCorrectionWindowSeconds", 5},
            {"openAIRealtimeChunkSeconds", 3.5},
            {"openAITranscriptionChunkSeconds", 0.1},
            {"overlayOpacity", 1.7},
            {"overlayFontSize", "big"},
            {"showOverlay", 0},
            {"autoSaveTranscripts", false},
            {"openAIRealtimeModel", ""},
            {"openAITranscriptionDelay", "extreme"},
            {"transcriptionMode", "frenchEnglishRealtime"},
            {"translationMethod", "deepL"},
            {"mlxTranslationModel", "Quality12B"},
            {"nemotronQuality", "moreAccurate"},
            {"captionAppearance", "Dark"},
            {"speakerDiarizationEnabled", "yes"},
            {"autoGenerateMeetingNotes", false},
        });
        AppSettings& s = *store.settings;
        // The stored 5 is below the lower limit and reads as 8. In the same way the chunk lengths
        // 3.5 and 0.1 read as 2.0 and 0.5.
        QCOMPARE(s.captionCorrectionWindowSeconds(), 8.0);
        QCOMPARE(s.openAIRealtimeChunkSeconds(), 2.0);
        QCOMPARE(s.openAITranscriptionChunkSeconds(), 0.5);
        // The opacity is not clamped: 1.7 comes back as stored.
        QCOMPARE(s.overlayOpacity(), 1.7);
        QCOMPARE(s.overlayFontSize(), 18.0);
        // The stored 0 is a number and not a boolean, so it does not mean false; the default true
        // applies.
        QCOMPARE(s.showOverlay(), true);
        QCOMPARE(s.autoSaveTranscripts(), false);
        // An empty model name is a valid text and is returned as it is; the default stands in only
        // for a missing value.
        QCOMPARE(s.openAIRealtimeModel(), QString());
        QCOMPARE(s.openAITranscriptionDelay(), OpenAITranscriptionDelay::low);
        // The earlier mode name reads as realtime translation, but unlike the earlier engine name
        // it is not rewritten in the domain, as the next check shows.
        QCOMPARE(s.transcriptionMode(), TranscriptionMode::realtimeTranslation);
        QCOMPARE(store.defaults->stringValue("transcriptionMode"), std::optional<std::string>("frenchEnglishRealtime"));
        QCOMPARE(s.translationMethod(), TranslationMethod::onDevice);
        // Names match by exact spelling, so "Quality12B" is unknown and the default is returned.
        // "Dark" fares the same below.
        QCOMPARE(s.localTranslationModel(), LocalTranslationModel::compact4B);
        QCOMPARE(s.nemotronQuality(), NemotronTranscriptionQuality::moreAccurate);
        QCOMPARE(s.captionAppearance(), CaptionAppearance::system);
        QCOMPARE(s.speakerDiarizationEnabled(), false);
        QCOMPARE(s.autoGenerateMeetingNotes(), false);

        // Written behind the settings object, which must see each change. 30 is cut to the upper
        // limit of 25, while the text "20" has the wrong type and gives the default 15 instead of
        // being converted.
        store.defaults->set("captionCorrectionWindowSeconds", 30.0);
        QCOMPARE(s.captionCorrectionWindowSeconds(), 25.0);
        store.defaults->set("captionCorrectionWindowSeconds", "20");
        QCOMPARE(s.captionCorrectionWindowSeconds(), 15.0);
        store.defaults->set("captionCorrectionWindowSeconds", 12.5);
        QCOMPARE(s.captionCorrectionWindowSeconds(), 12.5); // computed preferences are read afresh
    }

    // Setters store the case's raw text or the clamped number, so the domain never holds an
    // out-of-range time from here: 40 becomes 25 and 0.2 becomes 0.5, while 1.25 lies within its
    // limits and is stored unchanged.
    void settersStoreRawValuesAndClamp()
    {
        Store store;
        AppSettings& s = *store.settings;
        s.setTranscriptionEngine(TranscriptionEngine::cloudHybrid);
        s.setTranscriptionMode(TranscriptionMode::accurate);
        s.setTranslationMethod(TranslationMethod::localModel);
        s.setOpenAITranscriptionDelay(OpenAITranscriptionDelay::xhigh);
        s.setCaptionCorrectionWindowSeconds(40);
        s.setOpenAIRealtimeChunkSeconds(0.2);
        s.setOpenAITranscriptionChunkSeconds(1.25);
        s.setOverlayOpacity(0.3);
        s.setOverlayFontSize(26);
        s.setShowOverlay(false);
        s.setAutoSaveTranscripts(false);
        s.setOpenAIRealtimeModel(QStringLiteral("gpt-custom"));
        // The whole domain is compared, so a setter that wrote under a wrong or an additional key
        // would be noticed too.
        const json expected = {
            {"transcriptionEngine", "openAIHybrid"},
            {"transcriptionMode", "accurate"},
            {"translationMethod", "localModel"},
            {"openAITranscriptionDelay", "xhigh"},
            {"captionCorrectionWindowSeconds", 25.0},
            {"openAIRealtimeChunkSeconds", 0.5},
            {"openAITranscriptionChunkSeconds", 1.25},
            {"overlayOpacity", 0.3},
            {"overlayFontSize", 26.0},
            {"showOverlay", false},
            {"autoSaveTranscripts", false},
            {"openAIRealtimeModel", "gpt-custom"},
        };
        // The json type keeps object keys sorted, so the order of the setter calls does not affect
        // the text. The text also tells 26.0 from 26, so the font size has to be stored as a
        // floating-point number.
        QCOMPARE(QString::fromStdString(store.defaults->dictionaryRepresentation().dump()),
                 QString::fromStdString(expected.dump()));
        QCOMPARE(s.transcriptionEngine(), TranscriptionEngine::cloudHybrid);
        QCOMPARE(s.openAITranscriptionDelay(), OpenAITranscriptionDelay::xhigh);
    }

    // Observed fields keep their value in the object. A setter writes to the domain each time, but
    // signals only if the value differs from the one held.
    void observedFieldsNotifyOnlyOnChange()
    {
        Store store;
        AppSettings& s = *store.settings;
        // The spies count only signals sent after they are attached, so they come before the first
        // setter.
        QSignalSpy appearance(&s, &AppSettings::captionAppearanceChanged);
        QSignalSpy caption(&s, &AppSettings::hasSeenFirstCaptionChanged);
        QSignalSpy model(&s, &AppSettings::localTranslationModelChanged);

        s.setCaptionAppearance(CaptionAppearance::dark);
        QCOMPARE(appearance.count(), 1);
        QCOMPARE(store.defaults->stringValue("captionAppearance"), std::optional<std::string>("dark"));

        // Removed behind the object's back, so that the second, equal set has to write the key
        // again to be noticed.
        store.defaults->remove("captionAppearance");
        s.setCaptionAppearance(CaptionAppearance::dark);
        QCOMPARE(appearance.count(), 1); // an equal value does not notify
        QCOMPARE(store.defaults->stringValue("captionAppearance"),
                 std::optional<std::string>("dark")); // but it is written again

        // The field already holds false by default, so no signal is sent, yet the value is now
        // stored explicitly.
        s.setHasSeenFirstCaption(false);
        QCOMPARE(caption.count(), 0);
        QCOMPARE(store.defaults->boolValue("hasSeenFirstCaption"), std::optional<bool>(false));
        s.setHasSeenFirstCaption(true);
        s.setHasSeenFirstCaption(true);
        QCOMPARE(caption.count(), 1);

        s.setLocalModelTranslationModel(LocalTranslationModel::quality12B);
        QCOMPARE(model.count(), 1);
        // The stored key is "mlxTranslationModel", which matches neither the getter's nor the
        // setter's name; saved choices depend on it.
        QCOMPARE(store.defaults->stringValue("mlxTranslationModel"), std::optional<std::string>("quality12B"));

        // The same notifications reach QML through the properties.
        QCOMPARE(s.property("localTranslationModel").value<LocalTranslationModel>(), LocalTranslationModel::quality12B);
        // setProperty() returns true only for a declared property that accepts the value; an
        // unknown name would create a dynamic property and return false.
        QVERIFY(s.setProperty("showQuickStartOnLaunch", false));
        QCOMPARE(store.defaults->boolValue("showQuickStartOnLaunch"), std::optional<bool>(false));
    }

    // Observed fields are read when the object is built and not again, unlike the computed
    // preferences, which follow each change of the domain. Only a new object sees what was written
    // directly in the meantime.
    void observedFieldsAreLoadedOnce()
    {
        Store store(R"({"speakerDiarizationEnabled":true,"nemotronQuality":"moreAccurate"})"_json);
        store.defaults->set("speakerDiarizationEnabled", false);
        store.defaults->set("nemotronQuality", "fast");
        QCOMPARE(store.settings->speakerDiarizationEnabled(), true);
        QCOMPARE(store.settings->nemotronQuality(), NemotronTranscriptionQuality::moreAccurate);
        // Shares the domain of the first store, so it stands for the next launch.
        AppSettings next(store.defaults, false, std::nullopt, store.credential());
        QCOMPARE(next.speakerDiarizationEnabled(), false);
        QCOMPARE(next.nemotronQuality(), NemotronTranscriptionQuality::fast);
    }

    // Each row pairs a mode with stored languages and a method, and gives the method and source
    // expected afterwards. Realtime mode first replaces an automatic source if the method needs a
    // fixed one, then compares the two languages.
    void reconcileRules_data()
    {
        QTest::addColumn<QString>("mode");   // argument of reconcileAfterModeChange, also stored
        QTest::addColumn<QString>("domain"); // stored languages and method
        QTest::addColumn<QString>("method"); // stored method afterwards
        QTest::addColumn<QString>("source"); // stored source afterwards ("" for missing)

        // The realtime method works only in realtime mode, so live mode puts the default method in
        // its place. Other methods, including off, are left alone by the next row.
        QTest::newRow("live drops realtime translation") << "live"
                                                         << R"({"translationMethod":"openAIRealtime"})"
                                                         << "appleTranslation"
                                                         << "";
        QTest::newRow("live keeps other methods") << "live"
                                                  << R"({"translationMethod":"off"})"
                                                  << "off"
                                                  << "";
        // The realtime method needs a definite source, so "auto" is replaced by "fr" in the
        // domain. A missing source is treated the same way in the next row.
        QTest::newRow("realtime, auto source gets French")
            << "realtimeTranslation"
            << R"({"translationMethod":"openAIRealtime","sourceLanguage":"auto"})"
            << "openAIRealtime"
            << "fr";
        QTest::newRow("realtime, missing source gets French") << "realtimeTranslation"
                                                              << R"({"translationMethod":"openAIRealtime"})"
                                                              << "openAIRealtime"
                                                              << "fr";
        // Two rules in sequence: "auto" first becomes "fr", which then equals the target, so
        // translation is turned off. Comparing before replacing the source would leave it on.
        QTest::newRow("realtime, French into French turns off")
            << "realtimeTranslation"
            << R"({"translationMethod":"openAIRealtime","sourceLanguage":"auto","targetLanguage":"fr"})"
            << "off"
            << "fr";
        // Only the realtime method forces a definite source, so here "auto" stays and the method
        // is kept.
        QTest::newRow("realtime, auto source without realtime method stays")
            << "realtimeTranslation"
            << R"({"translationMethod":"localModel","sourceLanguage":"auto"})"
            << "localModel"
            << "auto";
        // The region does not make a different language: "de" and "de-AT" count as the same, so
        // there is nothing to translate.
        QTest::newRow("same language by region turns off")
            << "realtimeTranslation"
            << R"({"translationMethod":"appleTranslation","sourceLanguage":"de","targetLanguage":"de-AT"})"
            << "off"
            << "de";
        // In realtime mode off is not kept when the languages differ; the default method is
        // switched on.
        QTest::newRow("off comes back on for different languages")
            << "realtimeTranslation"
            << R"({"translationMethod":"off","sourceLanguage":"de","targetLanguage":"en"})"
            << "appleTranslation"
            << "de";
        // The region TW implies the traditional script and Hans is the simplified one. Both tags
        // begin with "zh", but they count as different languages, so translation comes back on.
        QTest::newRow("Chinese scripts differ")
            << "realtimeTranslation"
            << R"({"translationMethod":"off","sourceLanguage":"zh-TW","targetLanguage":"zh-Hans"})"
            << "appleTranslation"
            << "zh-TW";
    }
    void reconcileRules()
    {
        QFETCH(QString, mode);
        QFETCH(QString, domain);
        QFETCH(QString, method);
        QFETCH(QString, source);
        json initial = json::parse(domain.toStdString());
        initial["transcriptionMode"] = mode.toStdString();
        Store store(initial);
        const auto parsedMode = enumFromRawValue<TranscriptionMode>(mode.toStdString());
        // Stops a row with a mistyped mode before the empty optional is dereferenced.
        QVERIFY(parsedMode);
        store.settings->reconcileAfterModeChange(*parsedMode);
        QCOMPARE(QString::fromStdString(store.defaults->stringValue("translationMethod").value_or("")), method);
        QCOMPARE(QString::fromStdString(store.defaults->stringValue("sourceLanguage").value_or("")), source);
    }

    // No mode is stored at first, so it reads as live and the method stays off although German and
    // English differ. Once the mode reads as realtime translation, the same call switches the
    // method on.
    void reconcileTranslationMethodOnlyInRealtimeMode()
    {
        Store store(R"({"translationMethod":"off","sourceLanguage":"de","targetLanguage":"en"})"_json);
        store.settings->reconcileTranslationMethod();
        QCOMPARE(store.defaults->stringValue("translationMethod"), std::optional<std::string>("off"));
        store.defaults->set("transcriptionMode", "frenchEnglishRealtime"); // reads as realtime translation
        store.settings->reconcileTranslationMethod();
        QCOMPARE(store.defaults->stringValue("translationMethod"), std::optional<std::string>("appleTranslation"));
    }

    // An empty stored text counts as having no identifier, so the first call makes one and stores
    // it. The second call must return that same text, and an identifier that is already present is
    // never replaced.
    void safetyIdentifierIsMadeOnceAndKept()
    {
        Store store(R"({"openAIRealtimeSafetyIdentifier":""})"_json);
        const QString first = store.settings->openAIRealtimeSafetyIdentifier();
        QVERIFY2(first.startsWith("quorvane-"), qPrintable(first));
        // The prefix with its hyphen is nine characters long, so the rest should be the bare UUID.
        const QString uuid = first.mid(9);
        // 32 hexadecimal digits and four hyphens make 36 characters; with Qt's usual braces it
        // would be 38.
        QCOMPARE(uuid.size(), 36);
        QCOMPARE(uuid, uuid.toLower());
        QVERIFY(QUuid::fromString(uuid).version() == QUuid::Random);
        QCOMPARE(store.settings->openAIRealtimeSafetyIdentifier(), first);
        QCOMPARE(store.defaults->stringValue("openAIRealtimeSafetyIdentifier"), std::optional(first.toStdString()));

        Store kept(R"({"openAIRealtimeSafetyIdentifier":"given-id"})"_json);
        QCOMPARE(kept.settings->openAIRealtimeSafetyIdentifier(), QStringLiteral("given-id"));
    }

    void foldersFollowTheUsersPlaces()
    {
        parlune::testing::TemporaryFolder home;
        // Set before the store is built, so the models folder is worked out from the temporary
        // place and not from the user's own.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home.path() / "data").string()));
        Store store;
        const auto models = store.settings->modelsDirectory();
        QCOMPARE(models, home.path() / "data" / "Quorvane" / "models");
        // Asking for the path must not create the folder.
        QVERIFY(!std::filesystem::exists(models));
        qunsetenv("XDG_DATA_HOME");
    }

    // The key accessors return tasks that must take effect in the order of the calls, and a
    // failure must reach the caller and leave the stored key as it was.
    void apiKeyAccessorsRunInOrderAndReportFailures()
    {
        Store store;
        AppSettings& s = *store.settings;
        QCOMPARE(QCoro::waitFor(s.openAIAPIKey()), QString());

        // Queued calls keep their order: the read sees the save made just before it.
        auto saved = s.setOpenAIAPIKey(QStringLiteral("sk-live-key\n"));
        auto read = s.openAIAPIKey();
        auto stored = s.storedOpenAIAPIKey();
        // The read is awaited while the save has not been awaited yet, so the right answer has to
        // come from the queue and not from the order of waiting.
        QCOMPARE(QCoro::waitFor(std::move(read)), QStringLiteral("sk-live-key"));
        QCOMPARE(QCoro::waitFor(std::move(stored)), std::optional<QString>(QStringLiteral("sk-live-key\n")));
        // The task is moved into the wait because it cannot be copied.
        QCoro::waitFor(std::move(saved));

        // Makes the next save fail as a locked keychain would.
        store.keychain->failNextSave(keychain::status::interactionNotAllowed);
        const auto failed =
            parlune::testing::errorOf<keychain::KeychainError>(s.setOpenAIAPIKey(QStringLiteral("sk-lost-key")));
        QVERIFY2(failed, "the failed save was not reported");
        QCOMPARE(failed->status(), keychain::status::interactionNotAllowed);
        // The failed save must not have replaced the key saved before it.
        QCOMPARE(QCoro::waitFor(s.openAIAPIKey()), QStringLiteral("sk-live-key"));

        // A blank text deletes the item, so the stored key is then missing and not merely empty.
        QCoro::waitFor(s.setOpenAIAPIKey(QStringLiteral("  ")));
        QCOMPARE(store.keychain->rawValue("openAIAPIKey"), std::nullopt);
        QCOMPARE(QCoro::waitFor(s.storedOpenAIAPIKey()), std::nullopt);
        QVERIFY(!store.defaults->contains("openAIAPIKey")); // the key never goes into the preferences
    }
};

// The settings object needs an event loop for its tasks but no display, so a core application is
// enough.
QTEST_GUILESS_MAIN(AppSettingsTest)
#include "AppSettingsTest.moc"
