// The menu-bar window's setup controls over the session on fakes: which cards show for each
// selection, the method list and language summary, the lock while the session is busy, the
// permission card and the local-model card's readiness and error.

#include <QTest>

#include "Parlune/windows/menubar/MenuBarSetupControls.h"
#include "Parlune/testing/SessionHarness.h"

using namespace parlune;
using parlune::testing::SessionHarness;
using parlune::windows::menubar::MenuBarSetupControls;

namespace {

// Use goes in three steps: construct, adjust the inherited dependencies, then build(). Until
// build() has run, the controls have no view model. As a member of the derived struct, controls is
// destroyed before the session in the base.
struct Harness : SessionHarness {
    MenuBarSetupControls controls;
    Harness() : SessionHarness("menubar-setup") {}
    // No local model is on disk, so nothing gets ready by itself.
    void withoutModelsOnDisk()
    {
        // Must be replaced before build(), like the other dependencies. The inner lambda is the
        // coroutine and captures nothing, so its task stays valid after the temporary lambda is
        // gone; it finishes with an empty optional, meaning no cached model was found.
        dependencies.preparation.cachedLocalModelDirectories = [](models::ModelRequirements) {
            return []() -> QCoro::Task<std::optional<models::CachedModelDirectories>> { co_return std::nullopt; }();
        };
    }
    // Hides the base's build() and calls it first, because vm is handed to the controls straight
    // afterwards.
    void build()
    {
        SessionHarness::build();
        controls.setAppViewModel(vm.get());
    }
    // The languages go in first and the method last, since the language pair decides which methods
    // are offered.
    void select(TranscriptionEngine engine, TranscriptionMode mode, TranslationMethod method, const QString& source,
                const QString& target)
    {
        vm->setSourceLanguage(source);
        vm->setTargetLanguage(target);
        vm->setTranscriptionEngine(engine);
        vm->setTranscriptionMode(mode);
        vm->setTranslationMethod(method);
    }
    QStringList methodLabels() const
    {
        QStringList labels;
        for (const QVariant& row : controls.methodRows())
            labels << row.toMap().value(QStringLiteral("label")).toString();
        return labels;
    }
};

} // namespace

class MenuBarSetupControlsTest : public QObject {
    Q_OBJECT

private slots:
    // The local-model card shows when the engine or the translation method needs a local model.
    // OpenAI Realtime in translate mode is the exception: it replaces the engine, so the card is
    // hidden even with the local engine selected.
    void sectionsFollowTheSelections_data()
    {
        using E = TranscriptionEngine;
        using M = TranscriptionMode;
        using T = TranslationMethod;
        QTest::addColumn<E>("engine");
        QTest::addColumn<M>("mode");
        QTest::addColumn<T>("method");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        // Expected: translation card, engine card, on-device setup, local-model card (models not yet
        // loaded), the cloud settings button, the method rows, the summary and the engine's text.
        QTest::addColumn<bool>("translationCard");
        QTest::addColumn<bool>("engineCard");
        QTest::addColumn<bool>("onDevice");
        QTest::addColumn<bool>("localCard");
        QTest::addColumn<bool>("cloudSettings");
        QTest::addColumn<QStringList>("methods");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("description");

        // The settings window's names of the methods.
        const QStringList all{"On-device (Apertium)", "Local Translation", "OpenAI Realtime"};
        const QString local = QStringLiteral("Live captions and optional speaker labels, entirely on this computer.");
        QTest::newRow("live, local model")
            << E::localModel << M::live << T::onDevice << "auto"
            << "en" << false << true << false << true << false << all << "Auto-detect -> English" << local;
        // English to English leaves "Off" as the only method row, although on-device translation
        // was asked for. The translation card itself still shows.
        QTest::newRow("translate, same language")
            << E::localModel << M::realtimeTranslation << T::onDevice << "en"
            << "en" << true << true << false << true << false << QStringList{"Off"} << "English -> English" << local;
        QTest::newRow("translate, local translation")
            << E::localModel << M::realtimeTranslation << T::localModel << "auto"
            << "de" << true << true << false << true << false << all << "Auto-detect -> German" << local;
        // The engine card, the local-model card and the cloud button all switch here. The
        // description still gives the local engine's text, because it is computed whether or not
        // its card shows.
        QTest::newRow("translate, cloud realtime")
            << E::localModel << M::realtimeTranslation << T::openAIRealtime << "fr"
            << "pt" << true << false << false << false << true << all << "French -> Portuguese" << local;
        // The on-device engine needs a definite language, so "auto" reads as a request to choose
        // one instead of "Auto-detect".
        QTest::newRow("on-device engine")
            << E::onDevice << M::live << T::onDevice << "auto"
            << "en" << false << true << true << false << false << all << "Choose spoken language -> English"
            << "On-device speech recognition on this computer. Requires a supported spoken language; its speech "
               "model comes with a system package.";
        // Live mode hides the translation card, yet the local-model card shows: the engine is in
        // the cloud, but the selected method is the local one.
        QTest::newRow("cloud engine, local translation")
            << E::cloudHybrid << M::live << T::localModel << "auto"
            << "en" << false << true << false << true << false << all << "Auto-detect -> English"
            << "Shows gpt-live-transcribe deltas, then refines completed turns with gpt-transcribe.";
        // With the cloud engine and on-device translation no local model is involved, so this row
        // has no local-model card, unlike the one before it.
        QTest::newRow("cloud engine") << E::cloudLive << M::accurate << T::onDevice << "auto"
                                      << "en" << false << true << false << false << false << all
                                      << "Auto-detect -> English"
                                      << "Streams low-latency transcript deltas from gpt-live-transcribe.";
    }

    void sectionsFollowTheSelections()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranslationMethod, method);
        QFETCH(QString, source);
        QFETCH(QString, target);
        Harness h;
        h.withoutModelsOnDisk();
        h.build();
        h.select(engine, mode, method, source, target);
        // The picker's row is the enum's numeric value, so reordering the modes would move the
        // rows too.
        QCOMPARE(h.controls.modeIndex(), static_cast<int>(mode));
        // QTEST takes the expected value from the column named in its second argument, so these
        // columns have no QFETCH above.
        QTEST(h.controls.showsTranslationCard(), "translationCard");
        QTEST(h.controls.showsEngineCard(), "engineCard");
        // Translate mode alone decides this, whatever engine is selected.
        QCOMPARE(h.controls.engineLocalOnly(), mode == TranscriptionMode::realtimeTranslation);
        QTEST(h.controls.showsOnDeviceSetup(), "onDevice");
        QTEST(h.controls.showsLocalModelCard(), "localCard");
        QTEST(h.controls.showsCloudSettings(), "cloudSettings");
        QTEST(h.methodLabels(), "methods");
        QTEST(h.controls.languageSummary(), "summary");
        QTEST(h.controls.engineDescription(), "description");
        QVERIFY(!h.controls.busy());
    }

    void thePickersChangeTheSessionByRow()
    {
        Harness h;
        h.build();
        // Rows count from zero: live is 0, accurate 1 and translate 2.
        h.controls.selectMode(2);
        QCOMPARE(h.vm->transcriptionMode(), TranscriptionMode::realtimeTranslation);
        // Source and target must differ for row 1 to exist. The rows are then on-device, local and
        // OpenAI Realtime, so row 1 is the local model.
        h.vm->setTargetLanguage(QStringLiteral("de"));
        h.controls.selectMethod(1);
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::localModel);
        QCOMPARE(h.controls.methodIndex(), 1);
        h.controls.selectMethod(7); // no such row
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::localModel);
    }

    // The rows fix the lookup order: "auto" by engine, then the recognizer's own list, then the
    // built-in table, and last the code itself in upper case.
    void languageNames_data()
    {
        QTest::addColumn<bool>("onDevice");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("auto, on-device") << true << "auto"
                                         << "Choose spoken language";
        QTest::newRow("auto, local model") << false << "auto"
                                           << "Auto-detect";
        // The list holds "en" twice and the first entry wins, so "later" must not appear. The
        // recognizer's names are used even though the local engine is selected.
        QTest::newRow("recognizer's name first") << false << "en"
                                                 << "English (recognizer)";
        QTest::newRow("recognizer's locale") << true << "en-US"
                                             << "English (United States)";
        // The recognizer's list has no "pt", so the name comes from the table.
        QTest::newRow("table") << false << "pt"
                               << "Portuguese";
        // A lookup that ignored case would answer "English (recognizer)". With no exact match the
        // code falls through to the upper-case form, which is "EN" again.
        QTest::newRow("exact codes only") << false << "EN"
                                          << "EN";
        QTest::newRow("unknown, upper case") << false << "xx-yy"
                                             << "XX-YY";
    }

    void languageNames()
    {
        QFETCH(bool, onDevice);
        QFETCH(QString, code);
        Harness h;
        h.build();
        h.vm->setTranscriptionEngine(onDevice ? TranscriptionEngine::onDevice : TranscriptionEngine::localModel);
        speech::OnDeviceSpeechSupport support;
        support.isAvailable = true;
        support.languages = {{"en-US", "English (United States)"}, {"en", "English (recognizer)"}, {"en", "later"}};
        h.vm->applyOnDeviceSpeechSupport(support, QStringLiteral("en-US"));
        QTEST(windows::menubar::languageDisplayName(*h.vm, code), "name");
    }

    void permissionCardRequestsThenSendsOnThroughTheGuide()
    {
        Harness h;
        // Set before build(), so the session begins without access and the card shows from the
        // start.
        h.granted = false;
        // The request stands for the user allowing it in the prompt.
        h.dependencies.permission =
            testing::fakeCaptureAccess([&h] { return h.granted; }, [&h] { return h.granted = true; });
        h.build();
        QVERIFY(h.controls.showsPermissionCard());
        QVERIFY(!h.controls.showsContinueGuidedSetup());
        QCOMPARE(h.controls.requestAccessTitle(), QStringLiteral("Request Access"));
        QVERIFY(h.controls.requestAccessEnabled());
        QVERIFY(!h.controls.permissionMessage().isEmpty());

        // Granted during this run: the card stays and sends the user on through the guide.
        h.controls.requestAccess();
        // Checked before the event loop runs, while the request is still pending; the button is
        // disabled for that time so that it cannot be pressed twice.
        QCOMPARE(h.controls.requestAccessTitle(), QStringLiteral("Requesting\u2026"));
        QVERIFY(!h.controls.requestAccessEnabled());
        // The grant arrives asynchronously, so this polls while the event loop runs.
        QTRY_VERIFY(h.vm->captureAccess().isGranted());
        QVERIFY(h.controls.showsPermissionCard());
        QVERIFY(h.controls.showsContinueGuidedSetup());
    }

    void busySessionLocksThePickers()
    {
        Harness h;
        h.build();
        QVERIFY(!h.controls.showsPermissionCard()); // access is granted
        // From here the session is recording, so every lock below comes from the busy state and
        // not from a missing choice.
        h.start();
        QVERIFY(h.vm->isRecording());
        QVERIFY(h.controls.busy());
        QVERIFY(!h.controls.requestAccessEnabled());
        // Row 1 would be accurate mode and, below, local translation. Both exist, so the unchanged
        // values show that the choices were refused.
        h.controls.selectMode(1);
        h.controls.selectMethod(1);
        QCOMPARE(h.vm->transcriptionMode(), TranscriptionMode::live);
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::onDevice);
        // The lock lifts only when the stop has finished, not when it is asked for.
        h.stop();
        QVERIFY(!h.controls.busy());
    }

    void localModelCardShowsUntilReadyAndWhileAnErrorStands()
    {
        Harness h;
        h.build();
        QVERIFY(h.controls.showsLocalModelCard());
        h.controls.prepareLocalModels();
        // Both conditions are awaited, so the card is not examined while loading is still winding
        // up.
        QTRY_VERIFY(h.vm->areLocalModelsReady() && !h.vm->isLocalModelLoading());
        QVERIFY(!h.controls.showsLocalModelCard());

        Harness failing;
        failing.dependencies.preparation.loadSpeech = [](bool, std::optional<models::CachedModelDirectories>,
                                                         CancellationToken) -> QCoro::Task<> {
            // The co_return is never reached, but it makes the lambda a coroutine. The exception
            // is therefore kept in the task and surfaces where the task is awaited, not where the
            // loader is called.
            throw std::runtime_error("speech model did not load");
            co_return;
        };
        failing.build();
        failing.controls.prepareLocalModels();
        // Not loading is equally true before any load has begun, so the wait also asks for the
        // error.
        QTRY_VERIFY(!failing.vm->isLocalModelLoading() && failing.vm->localModelError());
        // A failed load keeps the card up, since that is where the exception's text is shown and
        // where the user can try again.
        QVERIFY(failing.controls.showsLocalModelCard());
        QVERIFY(failing.controls.localModelError().contains(QStringLiteral("did not load")));
    }
};

QTEST_GUILESS_MAIN(MenuBarSetupControlsTest)
#include "MenuBarSetupControlsTest.moc"
