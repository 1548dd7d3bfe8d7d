// The translation controls' method rows, source and target options, lock, prepare action and
// tasks, over the session's view model on fakes and a translation manager on a scripted engine.

#include <QSignalSpy>
#include <QTest>

#include <unicode/locid.h>

#include "Parlune/windows/common/TranslationSettingsControls.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "ParluneQmlPlugins.h"
#include "platform/on_device_translation/FakeTranslationEngine.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::on_device_speech::OnDeviceSpeechAssetStatus;
using parlune::on_device_translation::FakeTranslationEngine;
using parlune::session::AppViewModel;
using parlune::speech::OnDeviceSpeechSupport;
using parlune::windows::common::LanguageOption;
using parlune::windows::common::TranslationSettingsSelection;
using Task = TranslationSettingsSelection::Task;

namespace {

// The starting state a test asks for. Each default stands for "any ordinary value", so a test
// names just the fields it is about, as in {.mode = mode, .source = source}. Designated
// initializers have to follow the declaration order, so moving a field breaks the tests that name
// several.
struct Setup {
    TranscriptionEngine engine = TranscriptionEngine::cloudLive;
    TranscriptionMode mode = TranscriptionMode::live;
    TranslationMethod method = TranslationMethod::onDevice;
    QString source = QStringLiteral("en");
    QString target = QStringLiteral("es");
};

// A real view model on in-memory preferences, a virtual clock and scripted speech and translation
// services. The view model is declared last and so destroyed first, while the settings it holds by
// plain pointer still exist. The service lambdas capture this, so a harness has to stay where it
// was built.
struct Harness {
    TemporaryFolder folder{"translation-controls"};
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::unique_ptr<AppSettings> settings = std::make_unique<AppSettings>(defaults, false);
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeTranslationEngine> engine = std::make_shared<FakeTranslationEngine>();
    std::shared_ptr<speech::OnDeviceTranslationManager> manager;
    std::optional<OnDeviceSpeechSupport> report; // what the recognizer says for every locale
    // Counts the calls of the status function below. Tests compare differences between two
    // readings, because the view model may ask on its own account too.
    int statusRequests = 0;
    // How long a speech preparation sleeps on the virtual clock. Above zero, it stays in progress
    // until the test advances the clock, which is how the lock is observed.
    double prepareDelay = 0;
    std::unique_ptr<AppViewModel> vm;

    explicit Harness(const Setup& setup = {})
    {
        // The languages go straight into the store, while engine, mode and method go through the
        // settings' setters. All of it happens before the view model is built at the end, so the
        // view model starts from these values instead of seeing them as changes.
        defaults->set(keys::sourceLanguage, setup.source.toStdString());
        defaults->set(keys::targetLanguage, setup.target.toStdString());
        settings->setTranscriptionEngine(setup.engine);
        settings->setTranscriptionMode(setup.mode);
        settings->setTranslationMethod(setup.method);
        manager =
            std::make_shared<speech::OnDeviceTranslationManager>(speech::OnDeviceTranslationServices::live(engine));
        AppViewModel::Dependencies d;
        d.settings = settings.get();
        d.preparation = readyModelPreparation(folder.path());
        d.clock = clock;
        d.translationManager = manager;
        d.permission = fakeCaptureAccess();
        d.onDeviceSpeech = speech::OnDeviceSpeechServices::unavailable();
        // Answers with the test's report if one is set. Otherwise it lists en-US alone as
        // installed, and names en-US as the chosen locale for whatever was asked except "auto",
        // which gets none: "fr-FR" is answered with "en-US" too.
        d.onDeviceSpeech->status = [this](std::string locale) -> QCoro::Task<OnDeviceSpeechSupport> {
            ++statusRequests;
            co_return report.value_or(
                OnDeviceSpeechSupport{true,
                                      {{"en-US", "English"}},
                                      locale == "auto" ? std::nullopt : std::optional<std::string>("en-US"),
                                      OnDeviceSpeechAssetStatus::installed,
                                      {}});
        };
        // Finishes when the virtual clock has passed prepareDelay. With a delay of 1, advancing by
        // 0.1 leaves it suspended, and a further advance lets it return.
        d.onDeviceSpeech->prepare = [this](std::string, speech::ProgressCallback) -> QCoro::Task<> {
            auto waiting = clock->sleep(prepareDelay);
            co_await waiting;
        };
        vm = std::make_unique<AppViewModel>(d);
    }

    // Hands a report to the view model directly, bypassing the status function, and labels it as
    // the answer for the current source language.
    void applyReport(const OnDeviceSpeechSupport& support)
    {
        vm->applyOnDeviceSpeechSupport(support, vm->sourceLanguage());
    }
};

// Picks one key out of each row, in row order. A row without that key gives an empty string, so a
// missing field shows up as a failed comparison and not as a shorter list.
QStringList column(const QVariantList& rows, const char* key)
{
    QStringList values;
    for (const auto& row : rows)
        values << row.toMap().value(QLatin1String(key)).toString();
    return values;
}

// The controls' names are English here, whatever the machine's locale.
struct EnglishNames {
    // Read by the member initializer, which runs before the constructor's body, so it still sees
    // the locale that the body then replaces.
    icu::Locale previous = icu::Locale::getDefault();
    EnglishNames()
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale::getUS(), status);
    }
    // ICU's default locale belongs to the whole process. Without putting it back, the tests that
    // run later would see English names as well.
    ~EnglishNames()
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previous, status);
    }
};

} // namespace

// Each slot ending in _data builds the table for the slot it is named after. QFETCH and QTEST look
// columns up by their string, so a column's name and type must agree between the two.
class TranslationSettingsControlsTest : public QObject {
    Q_OBJECT

private slots:
    void methodRows_data()
    {
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("index");
        using M = TranscriptionMode;
        using T = TranslationMethod;
        // The two full row lists, which the expected indexes count into. Off is offered while
        // captioning but not while translating, so the same method can sit at different rows:
        // localModel is row 2 of the first list and row 1 of the second.
        const QStringList captioning{"Off", "On-device (Apertium)", "Local Translation"};
        const QStringList translating{"On-device (Apertium)", "Local Translation", "OpenAI Realtime"};
        QTest::newRow("live") << M::live << T::localModel << "en"
                              << "es" << captioning << 2;
        QTest::newRow("accurate, same languages still offer every row") << M::accurate << T::off << "fr"
                                                                        << "fr" << captioning << 0;
        // When speech is translated directly, a pair in one language leaves nothing to translate,
        // so Off is the single row and its index is 0.
        QTest::newRow("translate, same language") << M::realtimeTranslation << T::off << "fr"
                                                  << "fr" << QStringList{"Off"} << 0;
        // The comparison is by language, not by the whole code: "en-US" and "en" count as the
        // same.
        QTest::newRow("translate, regional variants of one language") << M::realtimeTranslation << T::off << "en-US"
                                                                      << "en" << QStringList{"Off"} << 0;
        // "auto" cannot match a target language, so the full list stays, with openAIRealtime as
        // its third row.
        QTest::newRow("translate, automatic source has no code")
            << M::realtimeTranslation << T::openAIRealtime << "auto"
            << "fr" << translating << 2;
    }
    void methodRows()
    {
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranslationMethod, method);
        QFETCH(QString, source);
        QFETCH(QString, target);
        // The engine is left at its default, cloudLive, so the rows vary with mode, method and
        // language pair alone.
        Harness h({.mode = mode, .method = method, .source = source, .target = target});
        TranslationSettingsSelection selection;
        selection.setAppViewModel(h.vm.get());
        QTEST(column(selection.methodRows(), "label"), "labels");
        QTEST(selection.methodIndex(), "index");
    }

    void choosingAMethodGoesThroughTheViewModel()
    {
        Harness h;
        TranslationSettingsSelection selection;
        selection.setAppViewModel(h.vm.get());
        // The spy is attached after the view model, so signals from attaching do not count as a
        // reaction to the choice.
        QSignalSpy changed(&selection, &TranslationSettingsSelection::changed);
        // The harness starts with onDevice, so this is a real change. It must reach both the view
        // model and the stored settings, and the index then points at the third captioning row.
        selection.chooseMethod(QStringLiteral("localModel"));
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::localModel);
        QCOMPARE(h.settings->translationMethod(), TranslationMethod::localModel);
        QCOMPARE(selection.methodIndex(), 2);
        QVERIFY(!changed.isEmpty());
        // An identifier that matches no method is ignored and leaves the earlier choice in place.
        selection.chooseMethod(QStringLiteral("nonsense"));
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::localModel);
    }

    // Rows by engine and method: codes at both ends, how many, the value and its row.
    void sourceRows_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("index");
        using E = TranscriptionEngine;
        using M = TranscriptionMode;
        using T = TranslationMethod;
        // The 32 rows are Auto-detect and 31 languages. Auto-detect is row 0, which puts German at
        // row 3.
        QTest::newRow("cloud engine: the whole table")
            << E::cloudLive << M::live << T::onDevice << "de" << 32 << "Auto-detect"
            << "Thai"
            << "de" << 3;
        // Here the count is 32 for another reason: 31 languages without Auto-detect, plus one row
        // appended for the stored "auto". The appended row comes last, at index 31, so the picker
        // can still show what is stored.
        QTest::newRow("cloud realtime translation: no auto, and a stored auto is its own row")
            << E::cloudLive << M::realtimeTranslation << T::openAIRealtime << "auto" << 32 << "English"
            << "auto — unsupported by this engine"
            << "auto" << 31;
        // Without a report no locales are known, so a single prompt row stands in for "auto" and
        // is the selected one.
        QTest::newRow("on-device speech before any report")
            << E::onDevice << M::live << T::onDevice << "auto" << 1 << "Choose spoken language"
            << "Choose spoken language"
            << "auto" << 0;
        // By name, Croatian follows Auto-detect, Arabic, Bulgarian and Chinese, which makes "hr"
        // row 4.
        QTest::newRow("local model: auto first, then by name")
            << E::localModel << M::live << T::off << "hr" << 29 << "Auto-detect"
            << "Vietnamese"
            << "hr" << 4;
        // The 29 rows of the case above plus one for the unknown "th", appended at index 29 rather
        // than sorted in among the names.
        QTest::newRow("local model: a language it does not know")
            << E::localModel << M::live << T::off << "th" << 30 << "Auto-detect"
            << "th — unsupported by this engine"
            << "th" << 29;
    }
    void sourceRows()
    {
        // Must exist before the rows are built, since some names come from ICU's default locale.
        EnglishNames english;
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranslationMethod, method);
        QFETCH(QString, source);
        Harness h({.engine = engine, .mode = mode, .method = method, .source = source, .target = "fr"});
        // Makes sure the stored source reached the view model unchanged, even one the engine does
        // not support. Otherwise the row checks below would be testing a different language.
        QCOMPARE(h.vm->sourceLanguage(), source);
        TranslationSettingsSelection selection;
        selection.setAppViewModel(h.vm.get());
        const QStringList names = column(selection.sourceRows(), "name");
        // QTEST compares against a column of type int, so the list's own size type has to be
        // converted first.
        QTEST(int(names.size()), "count");
        QTEST(names.front(), "first");
        QTEST(names.back(), "last");
        QTEST(selection.sourceSelectionValue(), "value");
        QTEST(selection.sourceIndex(), "index");
    }

    void localModelLanguagesAreSortedByLocalizedName()
    {
        EnglishNames english;
        Harness h({.engine = TranscriptionEngine::localModel, .method = TranslationMethod::off, .source = "auto"});
        TranslationSettingsSelection selection;
        selection.setAppViewModel(h.vm.get());
        // bg, et, hr, nb and sk are not in the source table: their names are the locale's.
        QCOMPARE(column(selection.sourceRows(), "name"),
                 (QStringList{"Auto-detect",      "Arabic",  "Bulgarian",  "Chinese",   "Croatian",  "Czech",
                              "Danish",           "Dutch",   "English",    "Estonian",  "Finnish",   "French",
                              "German",           "Hindi",   "Hungarian",  "Italian",   "Japanese",  "Korean",
                              "Norwegian Bokmål", "Polish",  "Portuguese", "Romanian",  "Russian",   "Slovak",
                              "Spanish",          "Swedish", "Turkish",    "Ukrainian", "Vietnamese"}));
        // The order follows the shown names and not the codes, and "auto" stays in front of both.
        QCOMPARE(column(selection.sourceRows(), "code").mid(0, 3), (QStringList{"auto", "ar", "bg"}));
    }

    void languageOptionOrder()
    {
        EnglishNames english;
        std::vector<LanguageOption> options{
            {"x10", "item 10"}, {"auto", "Zulu first anyway"}, {"x9", "Item 9"}, {"b", "beta"}, {"a", "Alpha"}};
        windows::common::sortLanguageOptions(options);
        QStringList codes;
        for (const auto& option : options)
            codes << option.code;
        QCOMPARE(codes, (QStringList{"auto", "a", "b", "x9", "x10"}));
        QCOMPARE(windows::common::localizedLanguageName("nb"), QStringLiteral("Norwegian Bokmål"));
        QCOMPARE(windows::common::localizedLanguageName("qzz"), QStringLiteral("QZZ")); // no name in any locale
    }

    // The on-device recognizer's rows: a stored language shows as the locale it chose for it.
    void onDeviceSpeechSelection_data()
    {
        // The columns are the stored source, the locale the report names as chosen, the value the
        // picker must then show, and the name of its last row.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("last");
        QTest::newRow("listed locale") << "fr-FR"
                                       << "fr-FR"
                                       << "fr-FR"
                                       << "French (France)";
        // The stored "en" has no row of its own. The report's chosen locale "en-US" is the same
        // language, so the picker shows that one and adds no row.
        QTest::newRow("a language shows as its chosen locale") << "en"
                                                               << "en-US"
                                                               << "en-US"
                                                               << "French (France)";
        // The chosen locale "en-US" is of another language than the stored "de", so it must not be
        // shown in its place. "de" stays the value and gets an unsupported row after the listed
        // ones.
        QTest::newRow("another language is its own row") << "de"
                                                         << "en-US"
                                                         << "de"
                                                         << "de — unsupported by this engine";
    }
    void onDeviceSpeechSelection()
    {
        QFETCH(QString, source);
        QFETCH(QString, selected);
        Harness h({.engine = TranscriptionEngine::onDevice, .source = source});
        TranslationSettingsSelection selection;
        selection.setAppViewModel(h.vm.get());
        QSignalSpy changed(&selection, &TranslationSettingsSelection::changed);
        // The report arrives after the selection was attached, so the rows are right only if the
        // selection reacts to the view model's change.
        h.applyReport(OnDeviceSpeechSupport{true,
                                            {{"en-US", "English (United States)"}, {"fr-FR", "French (France)"}},
                                            selected.toStdString(),
                                            OnDeviceSpeechAssetStatus::installed,
                                            {}});
        QVERIFY(!changed.isEmpty());
        // Looks at the first three rows only, because the "de" case has a fourth, appended one.
        QCOMPARE(column(selection.sourceRows(), "code").mid(0, 3), (QStringList{"auto", "en-US", "fr-FR"}));
        QTEST(selection.sourceSelectionValue(), "value");
        QTEST(column(selection.sourceRows(), "name").back(), "last");
        // Value and index are worked out separately but must name the same row, the appended one
        // included. An index out of range gives an empty string here and fails the comparison.
        QCOMPARE(column(selection.sourceRows(), "code").value(selection.sourceIndex()),
                 selection.sourceSelectionValue());
    }

    void targetRows()
    {
        Harness h({.target = "pt-BR"});
        TranslationSettingsSelection selection;
        selection.setAppViewModel(h.vm.get());
        const QVariantList rows = selection.targetRows();
        // The number of target languages. There is no automatic row among them: the first code is
        // "en".
        QCOMPARE(rows.size(), 20);
        QCOMPARE(column(rows, "code").mid(0, 4), (QStringList{"en", "zh-Hans", "zh-Hant", "fr"}));
        QCOMPARE(column(rows, "name").mid(1, 2), (QStringList{"Chinese (Simplified)", "Chinese (Traditional)"}));
        QCOMPARE(column(rows, "code").back(), QStringLiteral("vi"));
        // "pt-BR" is the tenth row. After the choice below, "ja" must be found at index 7, which
        // shows that the index follows the view model.
        QCOMPARE(selection.targetIndex(), 9);
        selection.chooseTargetLanguage(QStringLiteral("ja"));
        QCOMPARE(h.vm->targetLanguage(), QStringLiteral("ja"));
        QCOMPARE(selection.targetIndex(), 7);
    }

    void prepareHandsThePairToTheManager_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QVariant>("handed"); // null: no source language
        // The source is passed on as it is stored, here "de".
        QTest::newRow("a fixed source") << TranscriptionEngine::cloudLive << "de" << QVariant("de");
        QTest::newRow("automatic source") << TranscriptionEngine::localModel << "auto" << QVariant();
        // The recognizer works with locales and the translation manager with languages, so the
        // region is dropped: "en-US" is handed over as "en".
        QTest::newRow("on-device speech hands the language of its locale")
            << TranscriptionEngine::onDevice << "en-US" << QVariant("en");
        QTest::newRow("on-device speech with no language") << TranscriptionEngine::onDevice << "auto" << QVariant();
    }
    void prepareHandsThePairToTheManager()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(QString, source);
        QFETCH(QVariant, handed);
        Harness h({.engine = engine, .source = source, .target = "es"});
        TranslationSettingsSelection selection;
        selection.setAppViewModel(h.vm.get());
        selection.prepareTranslationLanguages();
        // Kept from the first request, so that its version is at hand when the second request is
        // compared with it.
        const auto configuration = h.manager->translationConfiguration();
        QVERIFY(configuration);
        // Checked apart from the value below: a null QVariant turns into an empty string, so the
        // value alone could not tell a missing source from an empty one.
        QCOMPARE(configuration->source.has_value(), !handed.isNull());
        QCOMPARE(configuration->source.value_or(QString()), handed.toString());
        QCOMPARE(configuration->target, QStringLiteral("es"));
        // Asking again for the same pair still makes the translation task deliver a fresh session.
        selection.prepareTranslationLanguages();
        // The pair is unchanged, so the version is the one thing that marks the second request as
        // new.
        QCOMPARE(h.manager->translationConfiguration()->version, configuration->version + 1);
    }

    void lockedWhileAPreparationRuns()
    {
        Harness h({.engine = TranscriptionEngine::onDevice, .source = "en-US", .target = "es"});
        // Both this and the report are set before the preparation starts, because the service
        // functions read them when called. The report replaces the default one, which would say
        // the speech assets are installed already.
        h.prepareDelay = 1;
        h.report = OnDeviceSpeechSupport{true, {}, "en-US", OnDeviceSpeechAssetStatus::notInstalled, {}};
        TranslationSettingsSelection selection;
        selection.setAppViewModel(h.vm.get());
        QVERIFY(!selection.locked());
        auto preparing = h.vm->prepareOnDeviceSpeech();
        // Moves a tenth into a preparation that lasts 1, so it has begun and cannot have ended.
        h.clock->advance(0.1);
        QVERIFY(selection.locked());
        selection.prepareTranslationLanguages();
        // No configuration at all means that the locked request never reached the manager.
        QVERIFY(!h.manager->translationConfiguration());
        selection.chooseSourceLanguage(QStringLiteral("fr-FR"));
        selection.chooseTargetLanguage(QStringLiteral("de"));
        selection.chooseMethod(QStringLiteral("off"));
        // The three refused choices all differ from the values the harness started with, so any
        // that slipped through the lock would show here.
        QCOMPARE(h.vm->sourceLanguage(), QStringLiteral("en-US"));
        QCOMPARE(h.vm->targetLanguage(), QStringLiteral("es"));
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::onDevice);
        // The lock has to end with the preparation and without any call on the selection.
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isOnDeviceSpeechPreparing(); }, 30));
        QVERIFY(!selection.locked());
    }

    // The source picker refreshes the recognizer's report when shown and when its key changes, only
    // while the recognizer is in use; a hidden picker or a target picker asks nothing of its own.
    void spokenLanguageTask()
    {
        Harness h({.engine = TranscriptionEngine::onDevice, .source = "auto"});
        TranslationSettingsSelection target;
        // This picker is given no task. It is attached first, so a request made on its behalf
        // would already show in the counts below.
        target.setAppViewModel(h.vm.get());
        TranslationSettingsSelection source;
        // The task is set before the model here and after it in availabilityTask, so both orders
        // are exercised.
        source.setTask(Task::SpokenLanguageStatus);
        source.setAppViewModel(h.vm.get());
        QCOMPARE(h.statusRequests, 0); // it starts once the change is complete
        QTRY_COMPARE(h.statusRequests, 1);
        // The key joins whether the recognizer is in use with the source language. A change in
        // either part is what makes the picker ask again.
        QCOMPARE(source.spokenLanguageTaskKey(), QStringLiteral("true:auto"));
        QCOMPARE(column(source.sourceRows(), "code"), (QStringList{"auto", "en-US"}));

        // What the view model asks by itself after a change, with the picker hidden.
        source.setActive(false);
        // Measures how many requests one source change causes without the picker. Later checks add
        // this number instead of assuming it.
        int before = h.statusRequests;
        h.vm->setSourceLanguage(QStringLiteral("fr-FR"));
        // That nothing more arrives cannot be polled for, so a short fixed wait gives stray
        // requests time to show up.
        QTest::qWait(20);
        const int byItself = h.statusRequests - before;

        before = h.statusRequests;
        source.setActive(true);
        // Showing the picker changes nothing in the view model, so its own requests are not added:
        // exactly one more is expected.
        QTRY_COMPARE(h.statusRequests, before + 1);
        before = h.statusRequests;
        source.chooseSourceLanguage(QStringLiteral("en-US"));
        // The view model's own requests plus one from the picker, as the key went from
        // "true:fr-FR" to "true:en-US". If the view model asks once, that makes two.
        QTRY_COMPARE(h.statusRequests, before + byItself + 1);
        // Lets the refresh settle before the next count is taken, so a late request is not charged
        // to the target change.
        QTRY_VERIFY(h.vm->isOnDeviceSpeechReady());
        before = h.statusRequests;
        h.vm->setTargetLanguage(QStringLiteral("de")); // not part of the key
        QTest::qWait(20);
        QCOMPARE(h.statusRequests, before + byItself);

        before = h.statusRequests;
        h.vm->setTranscriptionEngine(TranscriptionEngine::cloudLive); // a new key, but nothing to refresh
        // The source part of the key stays "en-US"; only the engine part turns false. The count
        // must then stand still, with no request from the view model either.
        QCOMPARE(source.spokenLanguageTaskKey(), QStringLiteral("false:en-US"));
        QTest::qWait(20);
        QCOMPARE(h.statusRequests, before);
    }

    // The setup controls check the pair when shown and when either language changes; an automatic
    // source is never checked, and the status line follows the manager's.
    void availabilityTask()
    {
        Harness h({.source = "auto", .target = "es"});
        // Supported but not installed, which the manager reports as packNotInstalled. Pairs that
        // are not entered here come back as unsupported.
        h.engine->availabilities[{"en", "es"}] = on_device_translation::Availability::supported;
        TranslationSettingsSelection controls;
        controls.setAppViewModel(h.vm.get());
        controls.setTask(Task::TranslationAvailability);
        // The source is automatic, so no status may appear. The wait gives a mistaken check time
        // to report.
        QTest::qWait(50);
        QCOMPARE(controls.languageStatus(), QString());

        QSignalSpy changed(&controls, &TranslationSettingsSelection::changed);
        h.vm->setSourceLanguage(QStringLiteral("en"));
        QTRY_COMPARE(controls.languageStatus(), QString::fromUtf8(speech::TranslationStatus::packNotInstalled));
        QVERIFY(!changed.isEmpty());

        h.vm->setTargetLanguage(QStringLiteral("fr")); // the fake knows no en-fr pair
        QTRY_COMPARE(controls.languageStatus(), QString::fromUtf8(speech::TranslationStatus::pairUnsupported));

        // Hidden: the change clears the line and nothing checks the new pair until it is shown again.
        controls.setActive(false);
        // This pair was reported before. The empty line proves that the old answer is not shown
        // again for a hidden control.
        h.vm->setTargetLanguage(QStringLiteral("es"));
        QTest::qWait(50);
        QCOMPARE(controls.languageStatus(), QString());
        controls.setActive(true);
        QTRY_COMPARE(controls.languageStatus(), QString::fromUtf8(speech::TranslationStatus::packNotInstalled));

        h.manager->resetLanguageState();
        // Compared at once and not retried, so the selection has to pass the manager's state on
        // without a turn of the event loop.
        QCOMPARE(controls.languageStatus(), QString());
    }

    // The three controls as the windows load them: their menus, values, status line and lock.
    void viewsBindToTheSelection()
    {
        Harness h({.engine = TranscriptionEngine::onDevice, .source = "en-US", .target = "pt-BR"});
        h.prepareDelay = 1;
        // The speech assets are reported as not installed and the delay is 1, so the preparation
        // near the end lasts long enough to see the controls disabled.
        h.report =
            OnDeviceSpeechSupport{true, {{"en-US", "English"}}, "en-US", OnDeviceSpeechAssetStatus::notInstalled, {}};
        QmlHarness qml;
        const QVariantMap model{{QStringLiteral("appViewModel"), QVariant::fromValue(h.vm.get())}};
        // Loads one control by its file name and gives it the view model along with any properties
        // of its own. The properties are taken by value, so the merge does not touch the caller's
        // map.
        auto load = [&](const char* file, QVariantMap properties = {}) {
            properties.insert(model);
            return qml.create(QUrl(QStringLiteral("qrc:/Parlune/windows/common/%1.qml").arg(QLatin1String(file))),
                              properties);
        };
        auto method = load("TranslationMethodPicker");
        auto source = load("TranslationLanguagePicker", {{QStringLiteral("title"), QStringLiteral("Spoken language")}});
        // Direction 1 makes the same picker offer target languages; the one above leaves it unset
        // and offers source languages.
        auto target = load("TranslationLanguagePicker", {{QStringLiteral("direction"), 1}});
        auto setup = load("OnDeviceTranslationSetupControls");
        // A control that failed to load is null, and the collected QML warnings say why.
        QVERIFY2(method && source && target && setup, qPrintable(qml.warnings().join(QLatin1Char('\n'))));
        QObject* methodMenu = method->findChild<QObject*>(QStringLiteral("translation.method"));
        QObject* sourceMenu = source->findChild<QObject*>(QStringLiteral("translation.source"));
        QObject* targetMenu = target->findChild<QObject*>(QStringLiteral("translation.target"));
        QObject* status = setup->findChild<QObject*>(QStringLiteral("translation.status"));
        QObject* prepare = setup->findChild<QObject*>(QStringLiteral("translation.prepare"));
        QVERIFY(methodMenu && sourceMenu && targetMenu && status && prepare);
        // The picker holds just the menu for its own direction, so a lookup by name cannot find
        // the wrong one.
        QVERIFY(!source->findChild<QObject*>(QStringLiteral("translation.target")));

        QCOMPARE(methodMenu->property("count").toInt(), 3);
        QCOMPARE(methodMenu->property("currentText").toString(), QStringLiteral("On-device (Apertium)"));
        QCOMPARE(targetMenu->property("count").toInt(), 20);
        QCOMPARE(targetMenu->property("currentText").toString(), QStringLiteral("Portuguese (Brazil)"));
        // The source rows follow the recognizer's report: the stored locale is its own row.
        QTRY_COMPARE(sourceMenu->property("currentText").toString(), QStringLiteral("English"));
        // Auto-detect and the one locale in the report. The stored "en-US" is that locale, so no
        // unsupported row is added.
        QCOMPARE(sourceMenu->property("count").toInt(), 2);

        // Shown, the setup controls check the pair (the fake knows no English to Portuguese).
        QTRY_COMPARE(status->property("text").toString(),
                     QString::fromUtf8(speech::TranslationStatus::pairUnsupported));
        QVERIFY(status->property("visible").toBool());
        // An empty status must hide the line, not leave an empty label in the layout.
        h.manager->setLanguageStatus({});
        QVERIFY(!status->property("visible").toBool());

        QVERIFY(prepare->property("enabled").toBool());
        auto preparing = h.vm->prepareOnDeviceSpeech();
        // As in lockedWhileAPreparationRuns, a tenth of the delay keeps the preparation going
        // while the controls are looked at. The loop puts the control's name in its message, as
        // the line number would be the same for all four.
        h.clock->advance(0.1);
        for (QObject* control : {methodMenu, sourceMenu, targetMenu, prepare})
            QVERIFY2(!control->property("enabled").toBool(), qPrintable(control->objectName()));
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isOnDeviceSpeechPreparing(); }, 30));
        QVERIFY(prepare->property("enabled").toBool());
        // A failing QML binding only writes a warning and leaves the control loaded, so the
        // warnings are checked once more after the controls have been used.
        QVERIFY2(qml.warnings().isEmpty(), qPrintable(qml.warnings().join(QLatin1Char('\n'))));
    }
};

// Supplies main and the application object. The class is declared in a .cpp file, so its moc
// output has to be included after it for the slots to be found.
QTEST_MAIN(TranslationSettingsControlsTest)
#include "TranslationSettingsControlsTest.moc"
