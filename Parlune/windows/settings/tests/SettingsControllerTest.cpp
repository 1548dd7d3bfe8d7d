// The settings window's working copy over the session's view model on fakes: what it reads, the
// refused changes that spring back, the clamped writes read back, the labels, and the key field.

#include <QSignalSpy>
#include <QTest>

#include "Parlune/windows/settings/SettingsController.h"
#include "Parlune/windows/common/SettingsWindowRaising.h"
#include "Parlune/async/Await.h"
#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/Languages.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "platform/keychain/FakeKeychain.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::on_device_speech::OnDeviceSpeechAssetStatus;
using parlune::session::AppViewModel;
using parlune::speech::OnDeviceSpeechSupport;
using parlune::windows::settings::SettingsController;

namespace {

// Runs the settings controller against a real view model and settings object whose edges are
// replaced: preferences in memory, a fake keychain, a capture permission read from a shared flag,
// and a clock that moves when a test advances it. A callback prepares these before the view model
// exists, so the controller's first read already sees them. Tests then act on the controller, or
// on the model and settings behind it, and compare its getters with what was stored. Keychain work
// finishes through the event loop and is awaited with spies or retrying checks; on-device speech
// preparation ends once virtual time has passed.
struct Harness {
    TemporaryFolder folder{"settings"};
    // Shared with the settings object, so a test can plant raw values below the setters' clamping
    // and read back exactly what was stored.
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
    // The environment offers a key; the window must never show it.
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(
        keychain, [](const char*) { return std::optional<std::string>("sk-from-environment"); });
    std::unique_ptr<AppSettings> settings;
    // Time stands still between advances, so a test decides how long the view model stays busy.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::unique_ptr<AppViewModel> vm;
    // Declared after the view model and therefore destroyed before it when the harness goes.
    SettingsController controller;
    // The permission callback holds its own reference to this flag, so a change made after
    // construction is seen the next time access is read.
    std::shared_ptr<bool> accessGranted = std::make_shared<bool>(true);

    // The callback gets a half-built harness: preferences, keychain and settings exist, but the
    // view model is still null and the controller has no model.
    explicit Harness(const std::function<void(Harness&)>& configure = {})
    {
        settings = std::make_unique<AppSettings>(defaults, true, std::nullopt, credential);
        if (configure)
            configure(*this);
        AppViewModel::Dependencies d;
        d.settings = settings.get();
        d.preparation = readyModelPreparation(folder.path());
        d.clock = clock;
        d.transcriptsDirectoryOverride = folder.path() / "Transcripts";
        d.permission = fakeCaptureAccess([granted = accessGranted] { return *granted; });
        d.onDeviceSpeech = speech::OnDeviceSpeechServices::unavailable();
        // Reports on-device speech as supported but not installed, for whatever locale is asked,
        // so there is something left to prepare.
        d.onDeviceSpeech->status = [](std::string locale) -> QCoro::Task<OnDeviceSpeechSupport> {
            co_return OnDeviceSpeechSupport{
                true, {{"en-US", "English"}}, locale, OnDeviceSpeechAssetStatus::notInstalled, {}};
        };
        // Preparation lasts one virtual second. Advancing by 0.1 leaves the view model busy, and a
        // later advanceUntil carries it past the end.
        d.onDeviceSpeech->prepare = [this](std::string, speech::ProgressCallback) -> QCoro::Task<> {
            auto waiting = clock->sleep(1);
            co_await waiting;
        };
        vm = std::make_unique<AppViewModel>(d);
        // Attaching the model makes the controller read the stored values and start reading the
        // key, so everything the callback planted has to be in place by now.
        controller.setAppViewModel(vm.get());
        clock->advance(0.1);
    }
};

} // namespace

class SettingsControllerTest : public QObject {
    Q_OBJECT

private slots:
    // Chunk labels keep two decimals unless the value is whole, while phrase labels round to the
    // nearest second. 0.5 gives "0.50s" and "1s", so a half rounds up; 1.25 gives "1.25s" and
    // "1s".
    void labels_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<QString>("rounded");
        QTest::newRow("lower end") << 0.5 << "0.50s"
                                   << "1s";
        QTest::newRow("quarter") << 0.75 << "0.75s"
                                 << "1s";
        QTest::newRow("whole") << 1.0 << "1s"
                               << "1s";
        QTest::newRow("one and a quarter") << 1.25 << "1.25s"
                                           << "1s";
        QTest::newRow("upper end") << 2.0 << "2s"
                                   << "2s";
        QTest::newRow("phrase") << 15.4 << "15.40s"
                                << "15s";
    }
    void labels()
    {
        QFETCH(double, seconds);
        QFETCH(QString, chunk);
        QFETCH(QString, rounded);
        QCOMPARE(SettingsController::chunkSecondsLabel(seconds), chunk);
        QCOMPARE(SettingsController::secondsLabel(seconds), rounded);
    }

    void readsTheStoredSettings()
    {
        // Written straight to the preferences, because 12 lies below the smallest size the window
        // shows.
        Harness h([](Harness& s) {
            s.defaults->set(keys::overlayFontSize, 12.0);
            s.defaults->set(keys::overlayOpacity, 0.85);
        });
        auto& c = h.controller;
        QCOMPARE(c.overlayFontSize(), 14.0);                             // shown at least 14 ...
        QCOMPARE(*h.defaults->numberValue(keys::overlayFontSize), 12.0); // ... and left as stored
        QCOMPARE(c.overlayFontSizeLabel(), QStringLiteral("14pt"));
        QCOMPARE(c.overlayOpacityLabel(), QStringLiteral("85%"));
        QCOMPARE(c.sourceLanguage(), QStringLiteral("auto"));
        QCOMPARE(c.targetLanguage(), QStringLiteral("en"));
        // No keychain item: the environment's key stays out of the field.
        QVERIFY(c.openAIAPIKey().isEmpty());

        // A change made from another window shows without reopening.
        h.vm->setTranscriptionMode(TranscriptionMode::accurate);
        // No reload and no event loop turn come between the two lines: the controller follows the
        // view model's change as it happens.
        QCOMPARE(c.transcriptionMode(), TranscriptionMode::accurate);

        // Other changes made elsewhere show when the window appears again, with the access state
        // read anew.
        h.settings->setOverlayOpacity(0.5);
        *h.accessGranted = false;
        // A write made directly on the settings object does not reach the working copy, which
        // still shows the value read at construction.
        QCOMPARE(c.overlayOpacity(), 0.85);
        c.windowAppeared();
        QCOMPARE(c.overlayOpacity(), 0.5);
        QCOMPARE(c.accessState(), QStringLiteral("needed"));
    }

    // Compares the same kind of request in a busy and an idle view model, so the refusal can be
    // put down to the lock alone.
    void refusedChangesSpringBack()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::onDevice); });
        auto& c = h.controller;
        QVERIFY(!c.isSettingsLocked());
        auto preparing = h.vm->prepareOnDeviceSpeech();
        // A tenth of the preparation's second: it has begun and cannot have finished.
        h.clock->advance(0.1);
        QVERIFY(c.isSettingsLocked());
        // These calls report no failure. A refusal shows in the getters, which are read back from
        // the view model and so still give the old choices.
        c.chooseTranscriptionMode(TranscriptionMode::realtimeTranslation);
        c.chooseTranscriptionEngine(TranscriptionEngine::cloudLive);
        c.setOpenAIRealtimeTranslate(true);
        QCOMPARE(c.transcriptionMode(), TranscriptionMode::live);
        QCOMPARE(c.transcriptionEngine(), TranscriptionEngine::onDevice);
        QVERIFY(!c.isOpenAIRealtimeTranslateOn());
        // The stored preference is checked as well, since a working copy that sprang back could
        // hide a write that went through.
        QCOMPARE(h.settings->transcriptionMode(), TranscriptionMode::live);
        // Moves virtual time on until the lock opens; 30 bounds the wait, far above the one second
        // needed.
        h.clock->advanceUntil([&] { return !c.isSettingsLocked(); }, 30);
        QVERIFY(!c.isSettingsLocked());
        c.chooseTranscriptionMode(TranscriptionMode::accurate);
        QCOMPARE(h.settings->transcriptionMode(), TranscriptionMode::accurate);
    }

    // Switching on changes two choices together, the mode and the translation method. Switching
    // off changes the method alone, so the toggle can read as off while the realtime mode stays
    // selected.
    void realtimeTranslateToggle()
    {
        Harness h;
        auto& c = h.controller;
        c.setOpenAIRealtimeTranslate(true);
        QCOMPARE(c.transcriptionMode(), TranscriptionMode::realtimeTranslation);
        QCOMPARE(c.translationMethod(), TranslationMethod::openAIRealtime);
        QVERIFY(c.isOpenAIRealtimeTranslateOn());
        // Off keeps the mode and falls back to translation on this computer.
        c.setOpenAIRealtimeTranslate(false);
        QCOMPARE(c.transcriptionMode(), TranscriptionMode::realtimeTranslation);
        QCOMPARE(c.translationMethod(), TranslationMethod::onDevice);
        QVERIFY(!c.isOpenAIRealtimeTranslateOn());
        // Same language on both sides.
        c.chooseSourceLanguage("fr");
        c.chooseTargetLanguage("fr");
        QCOMPARE(c.realtimeTranslationSummary(), QStringLiteral("Same-language captions; translation is off."));
        c.chooseSourceLanguage("auto");
        // With "auto" the spoken language is not known beforehand, so it does not count as equal
        // to the French target.
        QVERIFY(c.realtimeTranslationSummary() != QStringLiteral("Same-language captions; translation is off."));
    }

    // Chunk lengths are kept between 0.5 and 2 seconds and the phrase length between 8 and 25. A
    // value outside moves to the nearer end, 0.2 to 0.5 and 40 to 25, while 1.25 passes unchanged.
    void clampedWritesReadBack_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<double>("given");
        QTest::addColumn<double>("kept");
        QTest::newRow("chunk below") << "realtime" << 0.2 << 0.5;
        QTest::newRow("chunk above") << "realtime" << 3.0 << 2.0;
        QTest::newRow("chunk inside") << "transcription" << 1.25 << 1.25;
        QTest::newRow("transcription chunk above") << "transcription" << 9.0 << 2.0;
        QTest::newRow("phrase below") << "phrase" << 3.0 << 8.0;
        QTest::newRow("phrase above") << "phrase" << 40.0 << 25.0;
    }
    void clampedWritesReadBack()
    {
        QFETCH(QString, row);
        QFETCH(double, given);
        QFETCH(double, kept);
        Harness h;
        auto& c = h.controller;
        std::string_view key;
        double shown = 0;
        if (row == "realtime") {
            c.writeOpenAIRealtimeChunkSeconds(given);
            key = keys::openAIRealtimeChunkSeconds;
            shown = c.openAIRealtimeChunkSeconds();
        } else if (row == "transcription") {
            c.writeOpenAITranscriptionChunkSeconds(given);
            key = keys::openAITranscriptionChunkSeconds;
            shown = c.openAITranscriptionChunkSeconds();
        } else {
            c.writeCorrectionWindowSeconds(given);
            key = keys::captionCorrectionWindowSeconds;
            shown = c.correctionWindowSeconds();
        }
        QCOMPARE(shown, kept);
        // Shown and stored value must agree: clamping for display alone would pass the check above
        // and fail here.
        QCOMPARE(*h.defaults->numberValue(key), kept);
    }

    // Linux grants access without asking; the rows still follow a permission that changes, here one
    // with a settings page, which is offered in every state.
    void accessRows()
    {
        struct Row {
            const char* name;
            // The state depends on this starting value as well as the current one: access that was
            // missing at the start and is granted later asks for a restart instead of counting as
            // granted.
            bool grantedAtStart;
            bool grantedLater;
            const char* state;
            const char* title;
            bool request, openSettings, quit;
        };
        const Row rows[] = {
            {"allowed", true, true, "granted", "System Audio Access Allowed", false, true, false},
            {"needed", false, false, "needed", "System Audio Access Needed", true, true, false},
            {"granted, restart pending", false, true, "restart", "Quit and Reopen Parlune", false, true, true},
        };
        // A new harness for each row, since access at the start is taken when the view model is
        // built and cannot be changed afterwards.
        for (const Row& row : rows) {
            Harness h([&](Harness& s) { *s.accessGranted = row.grantedAtStart; });
            auto& c = h.controller;
            *h.accessGranted = row.grantedLater;
            // Changing the flag notifies nobody; the new answer is taken up when access is read
            // again.
            h.vm->captureAccess().refresh();
            QCOMPARE(c.accessState(), QString::fromLatin1(row.state));
            QCOMPARE(c.accessTitle(), QString::fromLatin1(row.title));
            QVERIFY2(c.showsRequestAccess() == row.request, row.name);
            QVERIFY2(c.showsOpenSystemSettings() == row.openSettings, row.name);
            QVERIFY2(c.showsQuitToApplyAccess() == row.quit, row.name);
        }

        // Preparing on-device speech locks the settings but not the access request.
        Harness h([](Harness& s) {
            *s.accessGranted = false;
            s.settings->setTranscriptionEngine(TranscriptionEngine::onDevice);
        });
        QCOMPARE(h.controller.requestAccessLabel(), QStringLiteral("Request Access"));
        auto preparing = h.vm->prepareOnDeviceSpeech();
        h.clock->advance(0.1);
        QVERIFY(h.controller.isSettingsLocked());
        QVERIFY(!h.controller.isRequestAccessLocked());
        // Stores the mark that lets the quick start guide resume after the restart, and it does so
        // even while the settings are locked.
        h.controller.prepareQuitToApplyAccess();
        QVERIFY(h.settings->resumeQuickStartAfterPermission());
        // Lets the preparation finish before the harness, whose clock it is waiting on, is
        // destroyed.
        h.clock->advanceUntil([&] { return !h.controller.isSettingsLocked(); }, 30);
    }

    // The section appears when the engine or the translation method uses a local model; either one
    // is enough. Cloud engine with translation off is the case where neither does.
    void localModelsSectionShows_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<bool>("shown");
        QTest::newRow("local engine") << TranscriptionEngine::localModel << TranslationMethod::off << true;
        QTest::newRow("cloud engine") << TranscriptionEngine::cloudLive << TranslationMethod::off << false;
        QTest::newRow("cloud engine, local translation")
            << TranscriptionEngine::cloudLive << TranslationMethod::localModel << true;
        QTest::newRow("on-device engine, local translation")
            << TranscriptionEngine::onDevice << TranslationMethod::localModel << true;
    }
    void localModelsSectionShows()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranslationMethod, method);
        QFETCH(bool, shown);
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionEngine(engine);
            s.settings->setTranslationMethod(method);
        });
        QCOMPARE(h.controller.showsLocalModelsSection(), shown);
    }

    void localModelChoices()
    {
        Harness h([](Harness& s) { s.settings->setTranscriptionEngine(TranscriptionEngine::onDevice); });
        auto& c = h.controller;
        // No quality was stored, so this is the default.
        QCOMPARE(c.qualityTag(), QStringLiteral("fast"));
        QVERIFY(c.qualityDescription().startsWith("Uses 320 ms"));

        // While busy the choices are ignored and the pickers keep the stored values.
        auto preparing = h.vm->prepareOnDeviceSpeech();
        h.clock->advance(0.1);
        c.chooseQualityTag("moreAccurate");
        c.chooseTranslationModelTag("quality12B");
        QCOMPARE(c.qualityTag(), QStringLiteral("fast"));
        QCOMPARE(c.translationModelTag(), QStringLiteral("compact4B"));
        h.clock->advanceUntil([&] { return !c.isSettingsLocked(); }, 30);

        // The same two choices as before, now accepted because the preparation has ended.
        c.chooseQualityTag("moreAccurate");
        c.chooseTranslationModelTag("quality12B");
        QCOMPARE(c.qualityTag(), QStringLiteral("moreAccurate"));
        QVERIFY(c.qualityDescription().startsWith("Uses 1.12 s"));
        // The preference holds the choice as its text, the same one the picker passes in.
        QCOMPARE(h.defaults->stringValue(keys::localTranslationModel), std::optional<std::string>("quality12B"));
        // A text that names no quality leaves the current choice alone; it does not fall back to
        // the default "fast".
        c.chooseQualityTag("nonsense");
        QCOMPARE(c.qualityTag(), QStringLiteral("moreAccurate"));
    }

    void prepareButtonFollowsReadiness()
    {
        // The local translation model must be loaded before the models count as ready.
        Harness h([](Harness& s) {
            // With a cloud engine no local speech model is needed, so readiness here turns on the
            // translation model alone.
            s.settings->setTranscriptionEngine(TranscriptionEngine::cloudLive);
            s.settings->setTranslationMethod(TranslationMethod::localModel);
        });
        auto& c = h.controller;
        QCOMPARE(c.prepareModelsTitle(), QStringLiteral("Prepare Local Models"));
        QVERIFY(!c.showsModelsReady());
        c.prepareLocalModels();
        // Loading having stopped is not enough, as that would also hold after a failed
        // preparation, so readiness is awaited with it.
        QTRY_VERIFY_WITH_TIMEOUT(!h.vm->isLocalModelLoading() && h.vm->areLocalModelsReady(), 5000);
        QCOMPARE(c.prepareModelsTitle(), QStringLiteral("Prepare Local Models Again"));
        QVERIFY(c.showsModelsReady());
        QVERIFY(c.modelsError().isEmpty());
    }

    void displayWrites()
    {
        Harness h;
        auto& c = h.controller;
        // Preference first, then the live overlay, while the window stays open.
        c.writeOverlayFontSize(19);
        // This one call has to reach both the preference, for later starts, and the overlay's view
        // model, for captions already on screen.
        c.writeOverlayOpacity(0.5);
        QCOMPARE(*h.defaults->numberValue(keys::overlayFontSize), 19.0);
        QCOMPARE(h.vm->overlayViewModel().fontSize(), 19.0);
        QCOMPARE(h.vm->overlayViewModel().opacity(), 0.5);
        c.writeShowOverlay(false);
        // Comparing with an optional tells a stored false from a preference that was never
        // written.
        QCOMPARE(h.defaults->boolValue(keys::showOverlay), std::optional<bool>(false));
        QVERIFY(!h.vm->showOverlay());

        c.writeShowQuickStartOnLaunch(false);
        c.chooseCaptionAppearanceTag("dark");
        c.writeAutoSaveTranscripts(false);
        QVERIFY(!h.settings->showQuickStartOnLaunch());
        QCOMPARE(c.captionAppearanceTag(), QStringLiteral("dark"));
        // Auto-save off leaves automatic notes as they were.
        QVERIFY(c.autoGenerateMeetingNotes());
        c.writeAutoGenerateMeetingNotes(false);
        QVERIFY(!h.settings->autoGenerateMeetingNotes());

        // A deleted transcripts folder is made again, private, when shown, and the button opens it.
        const auto folder = h.folder.path() / "Transcripts";
        std::filesystem::remove_all(folder);
        // Asking for the path is what recreates the folder, so this line has to run before the
        // checks on the directory.
        QCOMPARE(c.transcriptsPath(), QString::fromStdString(folder.string()));
        QVERIFY(std::filesystem::is_directory(folder));
        // Read, write and search for the owner and nothing for group or others, because
        // transcripts are private.
        QCOMPARE(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
        std::optional<std::filesystem::path> opened;
        // Replaces the desktop's file manager, so the test opens no window and can record the
        // path; an empty optional would mean the opener was never called.
        c.setFolderOpener([&](const std::filesystem::path& path) { opened = path; });
        c.openTranscriptsFolder();
        QCOMPARE(opened, std::optional<std::filesystem::path>(folder));
    }

    // Titles match when they contain "settings" in any letter case. "Preferences" counts only when
    // no title does, so {"Preferences", "Parlune Settings"} gives index 1 alone. "Setting" lacks
    // the final letter and matches nothing.
    void settingsWindowsToRaise_data()
    {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QList<int>>("raised");
        QTest::newRow("the settings window") << QStringList{"Parlune", "Parlune Settings"} << QList<int>{1};
        QTest::newRow("any case") << QStringList{"SETTINGS", "x settings y"} << QList<int>{0, 1};
        QTest::newRow("preferences when no settings") << QStringList{"Preferences", "Notes"} << QList<int>{0};
        QTest::newRow("settings before preferences") << QStringList{"Preferences", "Parlune Settings"} << QList<int>{1};
        QTest::newRow("a near miss") << QStringList{"Setting", "Prefs"} << QList<int>{};
        QTest::newRow("no windows") << QStringList{} << QList<int>{};
    }
    void settingsWindowsToRaise()
    {
        QFETCH(QStringList, titles);
        QFETCH(QList<int>, raised);
        QCOMPARE(parlune::windows::common::settingsWindowIndexes(titles), raised);
    }

    void apiKeyStoredOnEachChange()
    {
        Harness h;
        auto& c = h.controller;
        // Set up before the first write, so that its completion cannot be missed.
        QSignalSpy written(&c, &SettingsController::apiKeyCommitted);
        c.writeOpenAIAPIKey("  sk-typed\n");
        QVERIFY(written.wait(2000));
        // Stored without the pasted line break; the field keeps what was typed.
        QCOMPARE(h.keychain->rawValue(KeychainCredential::apiKeyAccount), std::optional<std::string>("sk-typed"));
        QCOMPARE(c.openAIAPIKey(), QStringLiteral("  sk-typed\n"));
        QVERIFY(c.apiKeyError().isEmpty());

        // The next save is refused, which must leave the earlier item in place and produce an
        // error text that does not contain the typed key.
        h.keychain->failNextSave(-25308);
        c.writeOpenAIAPIKey("sk-other");
        QVERIFY(written.wait(2000));
        QVERIFY(!c.apiKeyError().isEmpty());
        QVERIFY(!c.apiKeyError().contains("sk-other"));
        QCOMPARE(h.keychain->rawValue(KeychainCredential::apiKeyAccount), std::optional<std::string>("sk-typed"));

        // Blank text trims to nothing, which deletes the item. This write succeeds, so it also
        // clears the error left by the refused one.
        c.writeOpenAIAPIKey("   ");
        QVERIFY(written.wait(2000));
        QVERIFY(!h.keychain->rawValue(KeychainCredential::apiKeyAccount));
        QVERIFY(c.apiKeyError().isEmpty());
        // Opened again, the field shows the keychain's item: none.
        c.reloadFromSettings();
        // The read answers later through the event loop; until then the field may still hold the
        // typed blanks.
        QTRY_VERIFY(c.openAIAPIKey().isEmpty());
    }

    // A read the keychain did not answer shows no key and says why; once the keychain answers again
    // the field shows its key. Nothing the window did in between touched the item.
    void anUnreadKeyIsNotAnEmptyKey()
    {
        // The keychain is locked before the controller exists, because its first read starts as
        // soon as the view model is attached.
        Harness h([](Harness& s) {
            s.keychain->putRaw(KeychainCredential::apiKeyAccount, "sk-stored");
            s.keychain->setLocked(true);
        });
        auto& c = h.controller;
        QTRY_VERIFY(!c.apiKeyError().isEmpty());
        QVERIFY(c.apiKeyError().startsWith(QStringLiteral("The keyring is locked. ")));
        // An empty field with this flag false means "not read", as opposed to "no key stored"; the
        // window relies on the difference to keep the field from being edited.
        QVERIFY(!c.apiKeyKnown());
        QVERIFY(c.openAIAPIKey().isEmpty());

        h.keychain->setLocked(false);
        c.reloadFromSettings();
        QTRY_COMPARE(c.openAIAPIKey(), QStringLiteral("sk-stored"));
        QVERIFY(c.apiKeyKnown());
        QVERIFY(c.apiKeyError().isEmpty());
        // Planting the item with putRaw is not counted, so zero means the controller neither saved
        // nor deleted anything.
        QCOMPARE(h.keychain->saveCount() + h.keychain->deleteCount(), 0);
    }

    // Writes overlap, yet the outcome must match the last text. With "sk-a" refused and "sk-ab"
    // stored, the older failure is not shown. With " " and "sk-b", the blank deletes the old item
    // without a save, so the refusal falls on "sk-b": nothing is stored and the error shows.
    void quickChangesLeaveTheLastStored_data()
    {
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<bool>("refuseFirstSave");
        QTest::addColumn<QString>("stored"); // empty: no item
        QTest::addColumn<bool>("errorShown");
        QTest::newRow("keystrokes") << QStringList{"s", "sk", "sk-", "sk-1"} << false << "sk-1" << false;
        QTest::newRow("an older write refused") << QStringList{"sk-a", "sk-ab"} << true << "sk-ab" << false;
        // The blank text deletes; the save after it is refused and its failure shows.
        QTest::newRow("the newest write refused") << QStringList{" ", "sk-b"} << true << "" << true;
        QTest::newRow("erased to nothing") << QStringList{"sk-a", "sk-a ", ""} << false << "" << false;
    }
    void quickChangesLeaveTheLastStored()
    {
        QFETCH(QStringList, typed);
        QFETCH(bool, refuseFirstSave);
        QFETCH(QString, stored);
        QFETCH(bool, errorShown);
        Harness h([](Harness& s) { s.keychain->putRaw(KeychainCredential::apiKeyAccount, "sk-old"); });
        auto& c = h.controller;
        // Waits for the first read to finish, so the reload below is the one read that competes
        // with the typing.
        QTRY_COMPARE(c.openAIAPIKey(), QStringLiteral("sk-old"));
        if (refuseFirstSave)
            h.keychain->failNextSave(-25308);
        QSignalSpy written(&c, &SettingsController::apiKeyCommitted);
        // A read of the keychain begun just before the typing must not bring the old key back.
        c.reloadFromSettings();
        for (const QString& text : typed)
            c.writeOpenAIAPIKey(text); // no event loop between them: the writes overlap
        // A refused write is announced too, so the signals add up to the number of texts typed,
        // whatever the outcomes.
        QTRY_COMPARE(written.size(), typed.size());
        const auto item = h.keychain->rawValue(KeychainCredential::apiKeyAccount);
        // A missing item is compared as an empty string, the way the rows write it.
        QCOMPARE(item.value_or(""), stored.toStdString());
        // Also proves that the late answer with "sk-old" did not overwrite what was typed.
        QCOMPARE(c.openAIAPIKey(), typed.last());
        QCOMPARE(!c.apiKeyError().isEmpty(), errorShown);
    }

    void keyTypedJustBeforeTheWindowGoesIsStored()
    {
        Harness h;
        // A second controller on the heap, so it can be destroyed while its writes are pending and
        // the view model and settings live on.
        auto window = std::make_unique<SettingsController>();
        window->setAppViewModel(h.vm.get());
        for (const char* text : {"sk-l", "sk-la", "sk-last"})
            window->writeOpenAIAPIKey(text);
        // No event loop turn has passed since the typing, so the writes have to complete without
        // the controller that started them.
        window.reset();
        // Queued behind the window's writes.
        QCOMPARE(QCoro::waitFor(h.settings->storedOpenAIAPIKey()), std::optional<QString>("sk-last"));
    }

    // A row of -1 means the stored code is not in the list. "zh" is found among the sources, but
    // the targets name a script, as in "Chinese (Simplified)", so it has no row there. "en-US" is
    // reduced to "en" and finds row 0.
    void realtimeLanguageRows_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("sourceRow");
        QTest::addColumn<int>("targetRow");
        // "auto" is no language the service takes: no row is chosen until the user picks one.
        QTest::newRow("defaults") << "auto"
                                  << "en" << -1 << 0;
        QTest::newRow("listed") << "fr"
                                << "pt-BR" << 6 << 9;
        QTest::newRow("a script the targets lack") << "zh"
                                                   << "zh" << 1 << -1;
        QTest::newRow("a spoken locale shows its language") << "en-US"
                                                            << "en" << 0 << 0;
    }
    void realtimeLanguageRows()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(int, sourceRow);
        QFETCH(int, targetRow);
        // Planted as raw preferences, so the codes reach the controller exactly as written in the
        // table.
        Harness h([&](Harness& s) {
            s.defaults->set(keys::sourceLanguage, source.toStdString());
            s.defaults->set(keys::targetLanguage, target.toStdString());
        });
        const QVariantList sources = SettingsController::realtimeSourceLanguageOptions();
        const QVariantList targets = SettingsController::realtimeTargetLanguageOptions();
        QCOMPARE(sources.size(), 31);
        QCOMPARE(targets.size(), 20);
        QCOMPARE(sources.first().toMap().value("code"), QVariant("en"));
        QCOMPARE(targets.at(1).toMap().value("name"), QVariant("Chinese (Simplified)"));
        QCOMPARE(h.controller.realtimeSourceIndex(), sourceRow);
        QCOMPARE(h.controller.realtimeTargetIndex(), targetRow);
        // The source row holds the normalized code, "en" for a stored "en-US", so the expected
        // value is normalized too. The targets used here are listed as written and are compared
        // directly.
        if (sourceRow >= 0)
            QCOMPARE(sources.at(sourceRow).toMap().value("code").toString(),
                     QString::fromStdString(normalizedLanguageCode(source.toStdString()).value_or("")));
        if (targetRow >= 0)
            QCOMPARE(targets.at(targetRow).toMap().value("code").toString(), target);
    }

    // The window closes while the keychain is still being read: the read ends without touching the
    // closed window, and its coroutine frames go (each holds the credential through its job).
    void closingMidReadEndsTheRead()
    {
        // The credential's reference count stands in for live coroutines: a read under way holds a
        // reference, so a count that stays high means a frame was never released.
        Harness h;
        QTRY_COMPARE(h.credential.use_count(), 2); // the harness and the settings: no read under way
        auto closing = std::make_unique<SettingsController>();
        closing->setAppViewModel(h.vm.get()); // reads the key
        // The new controller's read has started inside the call above and holds its own reference.
        QVERIFY(h.credential.use_count() > 2);
        closing.reset();
        // The retrying check runs the event loop, which lets the abandoned read finish and drop
        // its reference.
        QTRY_COMPARE(h.credential.use_count(), 2);

        // Quitting mid-read: the window, the view model and the settings (whose keychain queue ends
        // with them) go, and the event loop never runs again. The application's end still resumes
        // the read, which ends.
        closing = std::make_unique<SettingsController>();
        closing->setAppViewModel(h.vm.get());
        closing.reset();
        // The view model goes before the settings it points to. The harness's own controller still
        // exists, but its guarded pointer to the model turns null.
        h.vm.reset();
        h.settings.reset();
        // One reference is the harness's own; whatever exceeds it belongs to the read still
        // pending.
        QVERIFY(h.credential.use_count() > 1);
        // Runs the waiting resumptions by hand, in place of an event loop that will not turn
        // again.
        async::detail::runQueuedResumptions();
        QCOMPARE(h.credential.use_count(), 1);
    }
};

// A core application without a display is enough: the tests need its event loop for signals and
// keychain answers, not windows.
QTEST_GUILESS_MAIN(SettingsControllerTest)
#include "SettingsControllerTest.moc"
