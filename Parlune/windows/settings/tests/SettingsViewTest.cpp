// The settings window as the application opens it, over the session's view model on fakes: a
// mode the busy view model refuses springs back on the control at once, the cloud translation's
// language pickers and rows, the key stored as it is typed, and the Local Models section shows what
// preparing costs and how it goes.

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Parlune/windows/common/testing/RecordingNavigator.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "ParluneQmlPlugins.h"
#include "platform/keychain/FakeKeychain.h"

using namespace parlune;
using parlune::on_device_speech::OnDeviceSpeechAssetStatus;
using parlune::session::AppViewModel;
using parlune::speech::OnDeviceSpeechSupport;
using parlune::windows::common::RecordingNavigator;

namespace {

// Delegates of a Repeater are items of the scene but not QObject children of the window.
QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    // Depth-first search: the root is tested before its children and the first match wins, so a
    // name used twice gives the one met earlier. Returns null when nothing matches, and finds
    // hidden items as well as visible ones.
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// The text must match in full. An item without a text property reads as an empty string, so
// searching for an empty text would stop at the first such item. Hidden items match too, which is
// why callers ask isVisible() separately.
QQuickItem* findText(QQuickItem* root, const QString& text)
{
    if (root->property("text").toString() == text)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findText(child, text))
            return found;
    return nullptr;
}

// The settings window over an idle view model, with the key in a fake keychain.
struct SettingsWindow {
    // Member order matters. Members are destroyed from the bottom up, so the QML engine goes
    // before the view model, and the view model before the clock, the settings it points to and
    // this folder.
    testing::TemporaryFolder folder{"settings-view"};
    // Kept as a separate handle so that tests can read the raw values beneath AppSettings, under
    // their stored keys and in their stored spelling.
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
    // Built from defaults and keychain, so both must stay declared above it. The lambda answers
    // nullopt to whatever it is asked, leaving the fake keychain as the source of the key.
    AppSettings settings{defaults, true, true,
                         std::make_shared<KeychainCredential>(keychain, [](const char*) { return std::nullopt; })};
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    std::unique_ptr<AppViewModel> model;
    testing::QmlHarness harness;
    std::unique_ptr<RecordingNavigator> application;
    // Null until open() has run, and borrowed from the navigator: nothing here deletes it.
    QQuickWindow* window = nullptr;
    std::shared_ptr<capture::CaptureAccess> permission; // null: Linux's

    // Builds the view model and shows the window on the given tab. Preferences, keychain contents
    // and permission that the window should start from have to be set before this call; permission
    // in particular is copied into the dependencies here and a later change to it is not seen.
    void open(const QString& tab)
    {
        AppViewModel::Dependencies d;
        d.settings = &settings;
        d.clock = clock;
        d.preparation = testing::readyModelPreparation(folder.path());
        d.transcriptsDirectoryOverride = folder.path() / "Transcripts";
        d.permission = permission;
        // Preparing the on-device speech assets keeps the view model busy until the clock moves on.
        d.onDeviceSpeech = speech::OnDeviceSpeechServices::unavailable();
        // Keeps no state: it echoes the requested locale and reports the assets as notInstalled
        // every time, even after a preparation has finished.
        d.onDeviceSpeech->status = [](std::string locale) -> QCoro::Task<OnDeviceSpeechSupport> {
            co_return OnDeviceSpeechSupport{
                true, {{"en-US", "English"}}, locale, OnDeviceSpeechAssetStatus::notInstalled, {}};
        };
        // Shares the view model's virtual clock and completes only when that clock has moved on by
        // 1. A test can therefore stop inside the preparation by advancing 0.1 and leave it with
        // advanceUntil, without any real waiting.
        d.onDeviceSpeech->prepare = [waits = clock](std::string, speech::ProgressCallback) -> QCoro::Task<> {
            auto waiting = waits->sleep(1);
            co_await waiting;
        };
        model = std::make_unique<AppViewModel>(std::move(d));
        application = std::make_unique<RecordingNavigator>();
        // The window is hosted under its name first, then opened on the tab, and only then looked
        // up by the same name. The lookup may come back null, so each test verifies window before
        // using it.
        application->hostWindow(harness.engine(), model.get(), QStringLiteral("settings"),
                                QUrl(QStringLiteral("qrc:/Parlune/windows/settings/SettingsWindow.qml")));
        application->openSettings(tab);
        window = application->window(QStringLiteral("settings"));
    }
    // Dereferences window, so it is valid only after open() and a check that window is not null.
    QQuickItem* item(const QString& name) const { return findItem(window->contentItem(), name); }
    QStringList warnings() const
    {
        // Drops every copy of the one message expected from the test platform. The comparison is
        // on the whole string, so a warning that merely contains this text is still reported.
        QStringList all = harness.warnings();
        all.removeAll(QStringLiteral("This plugin does not support raise()"));
        return all;
    }
    // Releases the navigator before any member is destroyed, while the engine and the view model
    // it was given in open() still exist.
    ~SettingsWindow() { application.reset(); }
};

// What a pick from the menu does: the row becomes current, then the menu reports it.
void pick(QQuickItem* comboBox, int row)
{
    // The index has to change before the signal. A handler that refuses the pick puts the old
    // index back, and setting the row afterwards would overwrite that and hide the refusal.
    comboBox->setProperty("currentIndex", row);
    QMetaObject::invokeMethod(comboBox, "activated", Q_ARG(int, row));
}

} // namespace

// Each test builds its own window, view model and stores as locals, so tests and data rows share
// nothing and can run alone or in any order.
class SettingsViewTest : public QObject {
    Q_OBJECT

private slots:
    // The section's status view: the download size before preparing, each model's progress while
    // preparing, and a size computed afresh each time the section shows again.
    void localModelsShowThePreparationStatus()
    {
        testing::SessionHarness h("settings-view-models");
        auto download = std::make_shared<testing::FakeModelDownload>();
        download->missing = {models::ModelCache::Model::speech()};
        // The fake download is put into the harness's dependencies before build(), since the view
        // model is made from them there. This is why the test uses SessionHarness directly and not
        // SettingsWindow.
        testing::FakeModelDownload::install(download, h.dependencies.preparation, h.clock, h.folder.path());
        h.build();
        // Declared after h and before application: on leaving the test the navigator goes first,
        // then the engine, then the view model that both were using.
        testing::QmlHarness harness;
        RecordingNavigator application;
        application.hostWindow(harness.engine(), h.vm.get(), QStringLiteral("settings"),
                               QUrl(QStringLiteral("qrc:/Parlune/windows/settings/SettingsWindow.qml")));
        application.openSettings(QStringLiteral("model"));
        QQuickWindow* window = application.window(QStringLiteral("settings"));
        QVERIFY(window);
        auto* loader = findItem(window->contentItem(), QStringLiteral("localModels.preparationStatus"));
        QVERIFY(loader);
        // Fetches the loaded view again at each call, as the loader may have no item yet or a new
        // one. A label that is missing or hidden reads as an empty string, so comparing with
        // QString() below means "not shown".
        const auto line = [&](const char* name) {
            auto* view = loader->property("item").value<QQuickItem*>();
            auto* label = view ? findItem(view, QLatin1String(name)) : nullptr;
            return label && label->isVisible() ? label->property("text").toString() : QString();
        };
        const QString toDownload = QStringLiteral("Download: about 760 MB for missing models");
        // Only the end of the line is compared, and with retries, because the size arrives after
        // the window has opened.
        QTRY_VERIFY2(line("preparationPlan").endsWith(toDownload), qPrintable(line("preparationPlan")));

        QMetaObject::invokeMethod(findItem(window->contentItem(), QStringLiteral("prepareModels")), "clicked");
        // The callback exists only once the preparation has asked for the download. Waiting for it
        // here keeps the next statement from calling an empty function.
        QTRY_VERIFY(download->progress);
        // Half of the bytes: 380000000 of 760000000 is the fraction 0.5, which the labels must
        // show as "380 MB of 760 MB" and "50%", counting a megabyte as 1000000 bytes.
        download->progress({models::ModelCache::Model::speech(),
                            models::ModelDownload::ProgressUpdate::Phase::downloading, 0.5, 380000000, 760000000});
        QTRY_COMPARE(line("preparationProgress"), QStringLiteral("Downloading Nemotron speech\u2026"));
        QCOMPARE(line("preparationBytes"), QStringLiteral("380 MB of 760 MB"));
        QCOMPARE(line("preparationPercent"), QStringLiteral("50%"));
        QCOMPARE(line("preparationPlan"), QString());
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isLocalModelLoading(); }, 30));
        QTRY_VERIFY2(line("preparationPlan").endsWith(QStringLiteral("Already downloaded \u2014 no download needed")),
                     qPrintable(line("preparationPlan")));

        // Files that go or come while another page or no window shows (the selections stay) are
        // counted again when the section shows.
        application.setSettingsTab(QStringLiteral("audio"));
        // A plain assignment that notifies nobody. The old text can change only because the
        // section counts again when the tab returns to it.
        download->missing = {models::ModelCache::Model::speech()};
        application.setSettingsTab(QStringLiteral("model"));
        QTRY_VERIFY2(line("preparationPlan").endsWith(toDownload), qPrintable(line("preparationPlan")));
        window->hide();
        download->missing.clear();
        // Names the tab that is already selected, so no tab change can cause the new count;
        // showing the window again has to do it.
        application.openSettings(QStringLiteral("model"));
        QTRY_VERIFY2(line("preparationPlan").endsWith(QStringLiteral("Already downloaded \u2014 no download needed")),
                     qPrintable(line("preparationPlan")));
        QStringList warnings = harness.warnings();
        warnings.removeAll(QStringLiteral("This plugin does not support raise()"));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void refusedModeSpringsBackOnTheControl()
    {
        SettingsWindow s;
        s.settings.setTranscriptionEngine(TranscriptionEngine::onDevice);
        s.open(QStringLiteral("audio"));
        QVERIFY(s.window);
        auto* translate = s.item(QStringLiteral("mode-realtimeTranslation"));
        auto* live = s.item(QStringLiteral("mode-live"));
        QVERIFY(translate && live);
        // With no mode stored, live is the starting choice. This fixes the state that the refused
        // press must return to.
        QVERIFY(live->property("checked").toBool());

        auto preparing = s.model->prepareOnDeviceSpeech();
        // 0.1 is less than the 1 that the fake preparation waits for, so the view model is still
        // busy when the button is pressed.
        s.clock->advance(0.1);
        QVERIFY(s.model->isOnDeviceSpeechPreparing());
        // The user's press: the button checks itself, then reports the click.
        QMetaObject::invokeMethod(translate, "toggle");
        QMetaObject::invokeMethod(translate, "clicked");
        // Checked without retries or a turn of the event loop: the button must be put back before
        // the click signal returns, and the stored mode must not have changed.
        QVERIFY(!translate->property("checked").toBool());
        QVERIFY(live->property("checked").toBool());
        QCOMPARE(s.settings.transcriptionMode(), TranscriptionMode::live);

        // Once the preparation ends, the same press is repeated and must succeed. That shows the
        // first refusal came from the busy state and not from the mode itself.
        s.clock->advanceUntil([&] { return !s.model->isOnDeviceSpeechPreparing(); }, 30);
        QMetaObject::invokeMethod(translate, "toggle");
        QMetaObject::invokeMethod(translate, "clicked");
        QVERIFY(translate->property("checked").toBool());
        QVERIFY(!live->property("checked").toBool());
        QCOMPARE(s.settings.transcriptionMode(), TranscriptionMode::realtimeTranslation);
        // The offscreen platform only notes that it cannot raise windows; anything else fails.
        QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
    }

    // Linux has no page where access is allowed: the Audio page offers none. Where the system has
    // one the button is there and opens it.
    void theAccessSettingsButtonOnlyWhereThereIsAPage()
    {
        {
            SettingsWindow s;
            s.open(QStringLiteral("audio"));
            QVERIFY(s.window);
            QQuickItem* button = s.item(QStringLiteral("openAccessSettings"));
            QVERIFY(button);
            // The button stays in the scene when there is no page to open, so its visibility is
            // tested and not its absence.
            QVERIFY(!button->isVisible());
            QCOMPARE(s.item(QStringLiteral("accessTitle"))->property("text").toString(),
                     QStringLiteral("System Audio Access Allowed"));
            QQuickItem* quit = findText(s.window->contentItem(), QStringLiteral("Quit Parlune"));
            QVERIFY(quit && !quit->isVisible());
            QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
        }
        // Declared before s because the fake access keeps a reference to it; s, and the access it
        // holds, must be destroyed first.
        int opened = 0;
        SettingsWindow s;
        // The first two callbacks answer false and the third counts the openings. Assigned before
        // open(), which hands the access to the view model.
        s.permission = testing::fakeCaptureAccess([] { return false; }, [] { return false; }, [&] { ++opened; });
        s.open(QStringLiteral("audio"));
        QVERIFY(s.window);
        QQuickItem* button = s.item(QStringLiteral("openAccessSettings"));
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->property("text").toString(), QStringLiteral("Open Access Settings"));
        QMetaObject::invokeMethod(button, "clicked");
        QCOMPARE(opened, 1);
        QVERIFY(s.settings.resumeQuickStartAfterPermission());
        QQuickItem* quit = findText(s.window->contentItem(), QStringLiteral("Quit Parlune"));
        QVERIFY(quit && quit->isVisible());
        QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
    }

    // Each picker appears twice with the same numbers, once accepted and once refused. The codes
    // differ from the stored languages, fr against auto and zh-Hant against en, so an accepted
    // pick is always a visible change.
    void realtimeLanguagePickersStoreThePick_data()
    {
        QTest::addColumn<QString>("picker");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("shownRow"); // -1: the stored language is not in the list
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("busy");
        QTest::newRow("From, stored auto") << "realtime.source" << 31 << -1 << "fr"
                                           << "sourceLanguage" << false;
        QTest::newRow("To, stored en") << "realtime.target" << 20 << 0 << "zh-Hant"
                                       << "targetLanguage" << false;
        // The view model refuses while it prepares: the menu shows the stored language again at once.
        QTest::newRow("From, refused") << "realtime.source" << 31 << -1 << "fr"
                                       << "sourceLanguage" << true;
        QTest::newRow("To, refused") << "realtime.target" << 20 << 0 << "zh-Hant"
                                     << "targetLanguage" << true;
    }
    void realtimeLanguagePickersStoreThePick()
    {
        QFETCH(QString, picker);
        QFETCH(int, rows);
        QFETCH(int, shownRow);
        QFETCH(QString, code);
        QFETCH(QString, key);
        QFETCH(bool, busy);
        SettingsWindow s;
        if (busy)
            s.settings.setTranscriptionEngine(TranscriptionEngine::onDevice);
        s.open(QStringLiteral("openAI"));
        QVERIFY(s.window);
        QQuickItem* menu = s.item(picker);
        QVERIFY(menu);
        QVERIFY(menu->isVisible() && menu->isEnabled());
        QCOMPARE(menu->property("count").toInt(), rows);
        QCOMPARE(menu->property("currentIndex").toInt(), shownRow);
        // Starts at -1, the value for "not found", so both a code missing from the list and a
        // failed call stop the test at the check below.
        int row = -1;
        QMetaObject::invokeMethod(menu, "indexOfValue", Q_RETURN_ARG(int, row), Q_ARG(QVariant, code));
        QVERIFY(row >= 0);
        // May be nullopt when nothing was written under the key. Comparing optionals makes a
        // refused pick fail if it writes anything at all, even an empty string.
        const auto before = s.defaults->stringValue(key.toStdString());
        // Declared outside the block so that the task is held until the preparation has been run
        // to its end after the checks.
        std::optional<QCoro::Task<>> preparing;
        if (busy) {
            preparing = s.model->prepareOnDeviceSpeech();
            s.clock->advance(0.1);
            QVERIFY(s.model->isOnDeviceSpeechPreparing());
        }

        pick(menu, row);
        const auto stored = s.defaults->stringValue(key.toStdString());
        QCOMPARE(stored, busy ? before : std::optional<std::string>(code.toStdString()));
        // For "From, refused" the menu must go back to -1 and the preference stay as it was; for
        // "From, stored auto" it keeps the row of fr and "fr" is stored. Nothing runs the event
        // loop in between, so a late correction fails.
        QCOMPARE(menu->property("currentIndex").toInt(), busy ? shownRow : row);
        if (busy)
            s.clock->advanceUntil([&] { return !s.model->isOnDeviceSpeechPreparing(); }, 30);
        QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
    }

    // The rows belong on the page only when the mode is realtimeTranslation and the method is
    // openAIRealtime. The second and third cases each break one of these conditions.
    void modelTabRealtimeRows_data()
    {
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<bool>("shown");
        QTest::newRow("Translate with OpenAI Realtime")
            << TranscriptionMode::realtimeTranslation << TranslationMethod::openAIRealtime << true;
        QTest::newRow("Translate on device")
            << TranscriptionMode::realtimeTranslation << TranslationMethod::onDevice << false;
        QTest::newRow("Live, OpenAI Realtime stored")
            << TranscriptionMode::live << TranslationMethod::openAIRealtime << false;
    }
    void modelTabRealtimeRows()
    {
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranslationMethod, method);
        QFETCH(bool, shown);
        SettingsWindow s;
        s.settings.setTranscriptionEngine(TranscriptionEngine::cloudLive);
        s.settings.setTranscriptionMode(mode);
        s.settings.setTranslationMethod(method);
        s.open(QStringLiteral("model"));
        QVERIFY(s.window);
        QQuickItem* rows = s.item(QStringLiteral("model.openAIRealtime"));
        QVERIFY(rows);
        QCOMPARE(rows->isVisible(), shown);
        // Searched from the section and not from the window, since other pages have fields of
        // their own. The contents exist even while the section is hidden, so these checks run for
        // all three cases.
        QQuickItem* key = findItem(rows, QStringLiteral("model.key"));
        QQuickItem* model = findItem(rows, QStringLiteral("realtime.model"));
        QQuickItem* note = findText(rows, QStringLiteral("Text captions only. Returned audio deltas are ignored."));
        QQuickItem* chunk = findText(rows, QStringLiteral("Audio chunk"));
        QVERIFY(key && model && note && chunk);
        QCOMPARE(key->property("placeholderText").toString(), QStringLiteral("OpenAI API key"));
        QCOMPARE(model->property("currentText").toString(), QStringLiteral("gpt-realtime-translate"));
        if (!shown)
            return;

        // The chunk slider writes the preference and shows the value read back.
        QQuickItem* slider = nullptr;
        // The slider has no name to search by, so it is found as a sibling of its label through
        // its C++ class name. If there were several, the last would be taken.
        for (QQuickItem* child : chunk->parentItem()->childItems())
            if (child->inherits("QQuickSlider"))
                slider = child;
        QVERIFY(slider);
        // Setting the value from code does not emit moved, which Qt Quick sends for user
        // interaction, so the signal is invoked by hand. The preference then holds 1.5 and the
        // label shows it with two decimals, "1.50s".
        slider->setProperty("value", 1.5);
        QMetaObject::invokeMethod(slider, "moved");
        QCOMPARE(s.defaults->numberValue(keys::openAIRealtimeChunkSeconds), std::optional<double>(1.5));
        QVERIFY(findText(chunk->parentItem(), QStringLiteral("1.50s")));
        QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
    }

    // The engines page's menu names every engine and writes the pick under its stored text; the
    // Audio page then explains the refining engine of the accurate mode.
    void engineMenuWritesThePick()
    {
        SettingsWindow s;
        s.settings.setTranscriptionMode(TranscriptionMode::accurate);
        s.settings.setTranscriptionEngine(TranscriptionEngine::cloudLive);
        s.open(QStringLiteral("openAI"));
        QVERIFY(s.window);
        QQuickItem* menu = s.item(QStringLiteral("engines.engine"));
        QVERIFY(menu && menu->isVisible() && menu->isEnabled());
        QStringList labels;
        for (int row = 0; row < menu->property("count").toInt(); ++row) {
            QString label;
            QMetaObject::invokeMethod(menu, "textAt", Q_RETURN_ARG(QString, label), Q_ARG(int, row));
            labels << label;
        }
        // Pins the order as well as the names: the rows used below depend on it, 2 for the
        // cloudLive engine set above and 3 for "OpenAI Live + Refine".
        QCOMPARE(labels, (QStringList{"Local Streaming", "On-device", "OpenAI Live", "OpenAI Live + Refine"}));
        QCOMPARE(menu->property("currentIndex").toInt(), 2);
        const QString note =
            QStringLiteral("Shows growing draft captions, then refines completed speech turns with OpenAI.");
        QVERIFY(!findText(s.window->contentItem(), note));

        pick(menu, 3);
        // This is the text kept in the preferences, not the label. Changing it would leave picks
        // that are already stored unrecognised.
        QCOMPARE(s.defaults->stringValue(keys::transcriptionEngine), std::optional<std::string>("openAIHybrid"));
        QCOMPARE(menu->property("currentIndex").toInt(), 3);
        s.application->setSettingsTab(QStringLiteral("audio"));
        QQuickItem* shown = findText(s.window->contentItem(), note);
        QVERIFY(shown && shown->isVisible());
        QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
    }

    // The guide's "Translation Settings": the Model page, scrolled so that its translation section
    // shows; the tab then reads as the Model page alone.
    void theTranslationSectionOpensScrolledIntoView()
    {
        SettingsWindow s;
        s.open(QStringLiteral("model/translation"));
        QVERIFY(s.window);
        QQuickItem* heading = s.item(QStringLiteral("model.translationHeading"));
        QVERIFY(heading);
        // The section suffix is dropped only after the request has been handled, hence the
        // retries. The scroll position is read after this point.
        QTRY_COMPARE(s.application->settingsTab(), QStringLiteral("model"));
        QVERIFY(heading->isVisible());
        // Climbs from the heading to the scrolling area around it, whose position and height the
        // next checks need.
        QQuickItem* flickable = heading->parentItem();
        while (flickable && !flickable->inherits("QQuickFlickable"))
            flickable = flickable->parentItem();
        QVERIFY(flickable);
        const double contentY = flickable->property("contentY").toDouble();
        QVERIFY2(contentY > 0, qPrintable(QString::number(contentY)));
        // Mapped into the flickable, so the scroll is already taken off: a heading 900 down the
        // content with contentY at 700 gives 200. It must lie from 0 up to, but not including, the
        // visible height.
        const double top = heading->mapToItem(flickable, QPointF(0, 0)).y();
        QVERIFY2(top >= 0 && top < flickable->height(), qPrintable(QString::number(top)));
        QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
    }

    void keyTypedIsStoredWithoutCommitting()
    {
        SettingsWindow s;
        s.open(QStringLiteral("openAI"));
        QVERIFY(s.window);
        QQuickItem* field = s.item(QStringLiteral("openAI.key"));
        QVERIFY(field);
        // Key events reach the field only through active focus, which needs an active window. The
        // window is therefore activated and waited for before the field takes focus.
        s.window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(s.window));
        field->forceActiveFocus();
        QVERIFY(field->hasActiveFocus());
        // Typed, neither Enter pressed nor focus moved, then the window closed at once.
        for (char c : std::string_view("sk-typed"))
            QTest::keyClick(s.window, c);
        s.window->close();
        // Each typed character is an edit of its own, and the read must return the last state,
        // "sk-typed", not a prefix such as "sk-type". waitFor runs the event loop until the read
        // completes.
        QCOMPARE(QCoro::waitFor(s.settings.storedOpenAIAPIKey()), std::optional<QString>("sk-typed"));
        // The Model tab's field shows the same key.
        QCOMPARE(s.item(QStringLiteral("model.key"))->property("text").toString(), QStringLiteral("sk-typed"));
        QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
    }

    // A keyring that did not answer: the field shows no key and takes no typing, and the page says why.
    void keyFieldOverAKeyringThatDidNotAnswer()
    {
        SettingsWindow s;
        // A key is really stored before the keychain goes silent, so the empty field checked below
        // stands for "could not be read" and not for "nothing there". Both calls precede open(),
        // where the window starts reading.
        s.keychain->putRaw(KeychainCredential::apiKeyAccount, "sk-stored");
        s.keychain->setSilent(true);
        s.open(QStringLiteral("openAI"));
        QVERIFY(s.window);
        QQuickItem* field = s.item(QStringLiteral("openAI.key"));
        QVERIFY(field);
        const QString reason = QStringLiteral("The keyring did not answer in time. The key cannot be shown or changed "
                                              "until the keyring answers: open Settings again to try once more.");
        // Searched afresh on each try, since the message appears only after the read has failed.
        // The first search guards the second against a null result.
        QTRY_VERIFY(findText(s.window->contentItem(), reason) &&
                    findText(s.window->contentItem(), reason)->isVisible());
        QVERIFY(!field->isEnabled());
        QCOMPARE(field->property("text").toString(), QString());
        QVERIFY2(s.warnings().isEmpty(), qPrintable(s.warnings().join('\n')));
    }
};

// The tests open Qt Quick windows, so they need the GUI application object that this macro
// creates. The include after it supplies the meta-object code for a Q_OBJECT class defined in a
// source file.
QTEST_MAIN(SettingsViewTest)
#include "SettingsViewTest.moc"
