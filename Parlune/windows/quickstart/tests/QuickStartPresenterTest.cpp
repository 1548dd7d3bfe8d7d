// The quick-start guide over the real session view model on fakes: the engine options and the
// preparation button, the access buttons and the quit that brings the guide back, the recording
// buttons from the first start to the first caption, and the guide window itself (which cards show
// content, where it scrolls, the models card's preparation status, the consent card's answer).
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <memory>

#include "Parlune/windows/common/testing/RecordingNavigator.h"
#include "Parlune/windows/quickstart/QuickStartGuide.h"
#include "Parlune/windows/quickstart/QuickStartPresenter.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/windows/quickstart/SetupConsentCard.h"
#include "Parlune/setup/SetupMetrics.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TaskWaiting.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "ParluneQmlPlugins.h"
#include "core/Error.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::on_device_speech::OnDeviceSpeechAssetStatus;
using parlune::session::AppViewModel;
using parlune::speech::OnDeviceSpeechSupport;
using parlune::windows::common::RecordingNavigator;
using parlune::windows::quickstart::QuickStartPresenter;
using Step = AppViewModel::QuickStartStep;

namespace {

// Sends nothing; counts what the reporter hands it.
class CountingTransport final : public setup::SetupMetricsTransport {
public:
    QList<QByteArray> bodies;
    std::unique_ptr<Send> send(const QNetworkRequest&, const QByteArray& body, std::function<void(bool)>) override
    {
        bodies.append(body);
        struct Pending final : Send {
            void cancel() override {}
        };
        return std::make_unique<Pending>();
    }
};

struct Harness : SessionHarness {
    std::shared_ptr<FakeSetupMetrics> metrics = std::make_shared<FakeSetupMetrics>();
    // What the on-device recognizer reports for a locale; absent: installed.
    std::optional<OnDeviceSpeechSupport> report;
    bool failLocalLoad = false;
    QuickStartPresenter presenter;

    explicit Harness(const std::function<void(Harness&)>& configure = {}) : SessionHarness("guide")
    {
        dependencies.setupMetrics = metrics;
        dependencies.onDeviceSpeech = speech::OnDeviceSpeechServices::unavailable();
        dependencies.onDeviceSpeech->status = [this](std::string locale) -> QCoro::Task<OnDeviceSpeechSupport> {
            co_return report.value_or(
                OnDeviceSpeechSupport{true, {{"en-US", "English"}}, locale, OnDeviceSpeechAssetStatus::installed, {}});
        };
        auto load = dependencies.preparation.loadSpeech;
        dependencies.preparation.loadSpeech = [this, load](bool speakers,
                                                           std::optional<models::CachedModelDirectories> found,
                                                           CancellationToken cancellation) {
            if (failLocalLoad)
                throw Error("the speech model could not be read");
            return load(speakers, std::move(found), cancellation);
        };
        if (configure)
            configure(*this);
        build();
        presenter.setOnDeviceAvailable([] { return true; });
        presenter.setAppViewModel(vm.get());
    }
    ~Harness() { vm.reset(); }

    void prepare()
    {
        auto task = vm->prepareSelectedModels();
        QVERIFY(clock->advanceUntil([&] { return task.isReady(); }, 30));
    }

    QVariantMap option(int index) const { return presenter.engineOptions().value(index).toMap(); }
};

// Windows opened for real by a recording navigator over the harness's view model, as the
// application opens them.
struct HostedWindows {
    QmlHarness qml;
    RecordingNavigator application;
    session::AppViewModel* vm;

    explicit HostedWindows(Harness& h) : vm(h.vm.get()) { application.tray = false; }
    void host(const char* id, const char* url)
    {
        application.hostWindow(qml.engine(), vm, QString::fromLatin1(id), QUrl(QString::fromLatin1(url)));
    }
    // The guide, opened; null when it failed to load.
    QQuickWindow* openGuide()
    {
        const QString id = QString::fromLatin1(windows::common::WindowId::quickStart);
        host(windows::common::WindowId::quickStart, "qrc:/Parlune/windows/quickstart/QuickStartWindow.qml");
        application.openWindow(id);
        return application.window(id);
    }
};

} // namespace

class QuickStartPresenterTest : public QObject {
    Q_OBJECT

private slots:
    // Which engine option is selected and usable, what it says to accessibility, and the cloud route
    // notice, per selection.
    void engineOptions_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<bool>("onDeviceAvailable");
        QTest::addColumn<QStringList>("values"); // on-device, Nemotron
        QTest::addColumn<QList<bool>>("enabled");
        QTest::addColumn<QString>("route"); // empty: no cloud route in effect
        using E = TranscriptionEngine;
        using T = TranslationMethod;
        QTest::newRow("on-device chosen")
            << E::onDevice << T::onDevice << true << QStringList{"Selected", "Not selected"} << QList{true, true} << "";
        QTest::newRow("Nemotron chosen, no on-device model")
            << E::localModel << T::off << false << QStringList{"Unavailable", "Selected"} << QList{false, true} << "";
        QTest::newRow("on-device chosen, its model gone")
            << E::onDevice << T::off << false << QStringList{"Selected", "Not selected"} << QList{false, true} << "";
        QTest::newRow("cloud engine") << E::cloudHybrid << T::off << true << QStringList{"Not selected", "Not selected"}
                                      << QList{true, true} << "OpenAI Live + Refine";
        QTest::newRow("cloud realtime translation")
            << E::onDevice << T::openAIRealtime << true << QStringList{"Not selected", "Not selected"}
            << QList{true, true} << "OpenAI Realtime translation";
    }
    void engineOptions()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranslationMethod, method);
        QFETCH(bool, onDeviceAvailable);
        QFETCH(QStringList, values);
        QFETCH(QList<bool>, enabled);
        QFETCH(QString, route);
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionEngine(engine);
            if (method == TranslationMethod::openAIRealtime)
                s.settings->setTranscriptionMode(TranscriptionMode::realtimeTranslation);
            s.settings->setTranslationMethod(method);
        });
        h.presenter.setOnDeviceAvailable([onDeviceAvailable] { return onDeviceAvailable; });
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(h.option(i).value("accessibleValue").toString(), values[i]);
            QCOMPARE(h.option(i).value("selected").toBool(), values[i] == "Selected");
            QCOMPARE(h.option(i).value("enabled").toBool(), enabled[i]);
        }
        QCOMPARE(h.option(0).value("accessibleId").toString(), QStringLiteral("quick-start.engine.appleSpeech"));
        QCOMPARE(h.option(0).value("description").toString().endsWith("Choose Nemotron to continue."),
                 !onDeviceAvailable);
        QCOMPARE(h.presenter.usesOpenAIRoute(), !route.isEmpty());
        if (!route.isEmpty())
            QCOMPARE(h.presenter.selectedRouteName(), route);
    }

    // Choosing an engine on this computer leaves cloud realtime translation for the system one first.
    void choosingAnEngineLeavesTheCloudTranslation()
    {
        Harness h([](Harness& s) {
            s.settings->setTranscriptionMode(TranscriptionMode::realtimeTranslation);
            s.settings->setTranslationMethod(TranslationMethod::openAIRealtime);
        });
        h.presenter.selectEngine("localMLX");
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::onDevice);
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::localModel);
        QCOMPARE(h.option(1).value("accessibleValue").toString(), QStringLiteral("Selected"));
        QVERIFY(!h.presenter.usesOpenAIRoute());
    }

    // The first card's primary action per route: prepare (enabled until ready), or the cloud
    // settings for a route that needs nothing on this computer.
    void primaryAction_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("enabledBefore");
        QTest::addColumn<bool>("enabledAfter"); // after a preparation
        using E = TranscriptionEngine;
        QTest::newRow("Nemotron") << E::localModel << "auto" << true << true << false;
        QTest::newRow("on-device") << E::onDevice << "en-US" << true << true << false;
        // The on-device recognizer cannot auto-detect: nothing to prepare until a language is chosen.
        QTest::newRow("on-device without a language") << E::onDevice << "auto" << true << false << false;
        QTest::newRow("cloud only") << E::cloudLive << "auto" << false << false << false;
    }
    void primaryAction()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(QString, language);
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionEngine(engine);
            s.defaults->set(keys::sourceLanguage, language.toStdString());
            // The recognizer knows English; its model counts as installed once prepared.
            const std::optional<std::string> locale =
                language == "auto" ? std::nullopt : std::optional<std::string>(language.toStdString());
            s.report = OnDeviceSpeechSupport{true,
                                             {{"en-US", "English"}},
                                             locale,
                                             locale ? OnDeviceSpeechAssetStatus::notInstalled
                                                    : OnDeviceSpeechAssetStatus::unavailable,
                                             {}};
            s.dependencies.onDeviceSpeech->prepare = [&s](std::string, speech::ProgressCallback) -> QCoro::Task<> {
                s.report.reset();
                co_return;
            };
        });
        if (engine == TranscriptionEngine::onDevice) {
            auto status = h.vm->refreshOnDeviceSpeechStatus();
            QVERIFY(h.clock->advanceUntil([&] { return status.isReady(); }, 1));
        }
        QTEST(h.presenter.showsPrepareButton(), "shown");
        QCOMPARE(h.presenter.prepareTitle(), QStringLiteral("Prepare Selected Models"));
        QTEST(h.presenter.prepareEnabled(), "enabledBefore");
        if (h.presenter.prepareEnabled())
            h.prepare();
        QTEST(h.presenter.prepareEnabled(), "enabledAfter");
        QTEST(h.presenter.showsPrepareButton(), "shown"); // a ready route keeps its (disabled) button
    }

    void aFailedPreparationOffersARetry()
    {
        Harness h([](Harness& s) { s.failLocalLoad = true; });
        QCOMPARE(h.vm->quickStartStep(), Step::models);
        h.prepare();
        QVERIFY(!h.presenter.preparationError().isEmpty());
        QCOMPARE(h.presenter.prepareTitle(), QStringLiteral("Retry Model Preparation"));
        QVERIFY(h.presenter.prepareEnabled());
        h.failLocalLoad = false;
        h.prepare();
        QVERIFY(h.presenter.preparationError().isEmpty());
        QCOMPARE(h.vm->quickStartStep(), Step::caption);
    }

    // The access card's buttons as access changes: request while missing, quit once access waits for
    // a restart; the quit remembers to bring the guide back before it asks the application to quit.
    void accessButtonsAndTheQuitThatBringsTheGuideBack()
    {
        Harness h([](Harness& s) {
            s.granted = false;
            s.dependencies.permission = s.makePermission();
        });
        h.prepare();
        QCOMPARE(h.presenter.currentStep(), QStringLiteral("permission"));
        QVERIFY(h.presenter.showsRequestButton());
        QCOMPARE(h.presenter.requestTitle(), QStringLiteral("Request Audio Access"));
        QVERIFY(!h.presenter.showsQuitButton());
        QVERIFY(!h.presenter.recordEnabled());

        h.presenter.openAccessSettings();
        QVERIFY(h.settings->resumeQuickStartAfterPermission());
        QVERIFY(!h.presenter.showsRequestButton());
        QVERIFY(h.presenter.showsQuitButton());
        QVERIFY(h.presenter.quitEnabled());
        QVERIFY(!h.presenter.recordEnabled());

        h.settings->setResumeQuickStartAfterPermission(false);
        RecordingNavigator navigator;
        h.presenter.setNavigator(&navigator);
        std::optional<bool> flagAtQuit;
        navigator.onQuit = [&] { flagAtQuit = h.settings->resumeQuickStartAfterPermission(); };
        h.presenter.quitForPermission();
        QCOMPARE(flagAtQuit, std::optional<bool>(true));
    }

    // The settings buttons write the tab before opening the settings window and raise it again a
    // moment later; History opens the transcript history.
    void settingsAndHistoryButtonsOpenTheirWindows()
    {
        Harness h;
        HostedWindows hosted(h);
        RecordingNavigator& application = hosted.application;
        const QString settingsId = QString::fromLatin1(windows::common::WindowId::settings);
        const QString historyId = QString::fromLatin1(windows::common::WindowId::transcriptHistory);
        hosted.host(windows::common::WindowId::settings, "qrc:/Parlune/windows/settings/SettingsWindow.qml");
        hosted.host(windows::common::WindowId::transcriptHistory,
                    "qrc:/Parlune/windows/history/TranscriptHistoryWindow.qml");
        h.presenter.setNavigator(&application);
        for (const char* tab : {"display", "model"}) {
            h.presenter.openSettingsTab(QString::fromLatin1(tab));
            QCOMPARE(application.settingsTab(), QString::fromLatin1(tab));
            QQuickWindow* settings = application.window(settingsId);
            QVERIFY(settings && settings->isVisible());
            // Hidden again at once (as if the guide came back in front), it is shown again by the raise.
            settings->hide();
            QTRY_VERIFY(settings->isVisible());
        }
        h.presenter.openHistory();
        QQuickWindow* history = application.window(historyId);
        QVERIFY(history && history->isVisible());
    }

    // Access granted before this process started: no restart, the step is passed, no quit offered.
    void accessGrantedBeforeLaunchSkipsTheStep()
    {
        Harness h;
        h.prepare();
        QCOMPARE(h.presenter.currentStep(), QStringLiteral("caption"));
        QVERIFY(!h.presenter.showsQuitButton());
        QVERIFY(h.presenter.recordEnabled());
        h.presenter.appeared();
        QVERIFY(!h.settings->resumeQuickStartAfterPermission());
        QCOMPARE(std::count(h.metrics->events.begin(), h.metrics->events.end(), "permission_ready"), 1);
    }

    // From the first start to the first caption: the recording button's titles, the live caption box
    // and its placeholder, and the guide completing once a caption was seen.
    void recordingToTheFirstCaption()
    {
        Harness h([](Harness& s) { s.settings->setAutoSaveTranscripts(false); });
        // Models that are not prepared yet do not hold the start back: the start prepares them.
        QCOMPARE(h.presenter.currentStep(), QStringLiteral("models"));
        QVERIFY(h.presenter.recordEnabled());
        QVERIFY(!h.presenter.showsCaptionBox());

        h.presenter.toggleRecording();
        QCOMPARE(h.presenter.recordTitle(), QStringLiteral("Starting…"));
        QVERIFY(!h.presenter.recordEnabled());
        QVERIFY(h.presenter.isBusy());
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isStartingRecording(); }, 5));
        QVERIFY(h.vm->isRecording());
        QCOMPARE(h.presenter.recordTitle(), QStringLiteral("Stop Recording"));
        QVERIFY(h.presenter.recordEnabled());
        QCOMPARE(h.presenter.currentStep(), QStringLiteral("caption"));
        QVERIFY(h.presenter.showsCaptionBox());
        QCOMPARE(h.presenter.captionText(), QStringLiteral("Waiting for speech… Play audio from a video or meeting."));
        // Options and settings wait while the recording runs.
        QVERIFY(!h.option(0).value("enabled").toBool());
        QVERIFY(!h.option(1).value("enabled").toBool());

        h.play(1.0, 0.2);
        h.play(1.5, 0);
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->currentSubtitle().isEmpty(); }, 5));
        QCOMPARE(h.presenter.captionText(), h.vm->currentSubtitle());
        QCOMPARE(h.presenter.currentStep(), QStringLiteral("complete"));
        QVERIFY(h.presenter.isComplete());
        // Later captions change only the live texts: the cards and options are not rebuilt for each.
        QSignalSpy cards(&h.presenter, &QuickStartPresenter::changed);
        QSignalSpy live(&h.presenter, &QuickStartPresenter::liveChanged);
        const QString first = h.vm->currentSubtitle();
        h.play(1.0, 0.2);
        h.play(1.5, 0);
        QVERIFY(h.clock->advanceUntil([&] { return h.vm->currentSubtitle() != first; }, 5));
        QVERIFY(!live.isEmpty());
        QCOMPARE(cards.size(), 0);

        h.presenter.toggleRecording();
        QCOMPARE(h.presenter.recordTitle(), QStringLiteral("Finishing…"));
        QVERIFY(!h.presenter.recordEnabled());
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isStoppingRecording(); }, 120));
        QCOMPARE(h.presenter.recordTitle(), QStringLiteral("Start Recording"));
        // The last caption stays in view after the recording ends.
        QVERIFY(h.presenter.showsCaptionBox());
        QCOMPARE(h.presenter.currentStep(), QStringLiteral("complete"));
    }

    // The access card's settings button in the window: Linux's access needs no step and has no
    // settings page, so the card is done and offers no button; missing access shows the card with the
    // button only where the system has a page, and the button opens it.
    void theAccessCardOffersASettingsPageOnlyWhereThereIsOne_data()
    {
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("cardShown");
        QTest::addColumn<bool>("buttonShown");
        QTest::newRow("Linux") << "linux" << false << false;
        QTest::newRow("missing, no settings page") << "missing" << true << false;
        QTest::newRow("missing, a settings page") << "page" << true << true;
    }
    void theAccessCardOffersASettingsPageOnlyWhereThereIsOne()
    {
        QFETCH(QString, access);
        QFETCH(bool, cardShown);
        QFETCH(bool, buttonShown);
        int opened = 0;
        Harness h([&](Harness& s) {
            if (access == "linux")
                s.dependencies.permission = std::make_shared<capture::CaptureAccess>();
            else
                s.dependencies.permission = fakeCaptureAccess(
                    [] { return false; }, [] { return false; },
                    access == "page" ? std::function<void()>([&] { ++opened; }) : std::function<void()>());
        });
        h.prepare();
        QCOMPARE(h.presenter.currentStep(), cardShown ? QStringLiteral("permission") : QStringLiteral("caption"));
        QCOMPARE(h.presenter.showsSettingsButton(), buttonShown);
        HostedWindows hosted(h);
        QQuickWindow* window = hosted.openGuide();
        QVERIFY(window);
        auto item = [&](const char* name) { return window->findChild<QQuickItem*>(QString::fromLatin1(name)); };
        QCOMPARE(item("quick-start.card.permission")
                     ->findChild<QQuickItem*>(QStringLiteral("content"))
                     ->property("visible")
                     .toBool(),
                 cardShown);
        QQuickItem* button = item("quick-start.permission.settings");
        QVERIFY(button);
        QCOMPARE(button->isVisible(), buttonShown);
        if (buttonShown) {
            QMetaObject::invokeMethod(button, "clicked");
            QCOMPARE(opened, 1);
            QVERIFY(item("quick-start.permission.quit")->isVisible());
        }
        QVERIFY2(hosted.qml.warnings().isEmpty(), qPrintable(hosted.qml.warnings().join('\n')));
    }

    // The window: only the first card and the current one show content, the current card is
    // scrolled to the top, and the header and footer follow completion.
    // Every card's title shows whole at the guide's width, the access step's long one on Linux too.
    void cardTitlesShowWhole()
    {
        Harness h;
        HostedWindows hosted(h);
        QQuickWindow* window = hosted.openGuide();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        for (const auto& card : windows::quickstart::quickStartCards()) {
            QQuickItem* title = nullptr;
            for (QQuickItem* item : parlune::testing::allOf<QQuickItem>(window->contentItem()))
                if (item->inherits("QQuickText") && item->property("text").toString() == card.title)
                    title = item;
            QVERIFY2(title, qPrintable(card.title));
            QVERIFY2(title->isVisible() && title->width() > 0, qPrintable(card.title));
            QVERIFY2(!title->property("truncated").toBool(), qPrintable(card.title));
        }
        QVERIFY2(hosted.qml.warnings().isEmpty(), qPrintable(hosted.qml.warnings().join('\n')));
    }

    void theWindowFollowsTheStep()
    {
        Harness h;
        HostedWindows hosted(h);
        QQuickWindow* window = hosted.openGuide();
        QVERIFY(window);
        auto item = [&](const char* name) { return window->findChild<QQuickItem*>(QString::fromLatin1(name)); };
        auto contentShown = [&](const char* card) {
            return item(card)->findChild<QQuickItem*>(QStringLiteral("content"))->property("visible").toBool();
        };
        QQuickItem* scroller = item("quick-start.scroller");
        QVERIFY(scroller);
        const auto contentY = [&] { return scroller->property("contentY").toDouble(); };
        // Where the caption card is scrolled to: its top, or as far as the content goes.
        const auto captionCardScrolledTo = [&] {
            auto* content = scroller->property("contentItem").value<QQuickItem*>();
            const double top = item("quick-start.card.caption")->mapToItem(content, QPointF(0, 0)).y();
            const double end = scroller->property("contentHeight").toDouble() - scroller->height();
            return std::abs(contentY() - std::min(top, end)) < 1;
        };
        // The first step: nothing scrolls, only the first card shows its content.
        QCOMPARE(h.presenter.currentStep(), QStringLiteral("models"));
        QVERIFY(contentShown("quick-start.card.models"));
        QVERIFY(!contentShown("quick-start.card.caption"));
        QCOMPARE(contentY(), 0.0);

        // Models ready and access granted: the caption card opens and comes to the top once its
        // content is laid out.
        h.prepare();
        QVERIFY(contentShown("quick-start.card.models"));
        QVERIFY(!contentShown("quick-start.card.permission"));
        QVERIFY(contentShown("quick-start.card.caption"));
        QTRY_VERIFY(contentY() > 0 && captionCardScrolledTo());
        QCOMPARE(item("quick-start.headline")->property("text").toString(),
                 QStringLiteral("Let’s get your first caption"));
        QCOMPARE(item("quick-start.close")->property("text").toString(), QStringLiteral("Close Guide"));
        // Opening the guide read access again: usable, so it is reported once.
        QTRY_COMPARE(std::count(h.metrics->events.begin(), h.metrics->events.end(), "permission_ready"), 1);

        // Until the first caption the card offers its advice, which asks for no access step.
        QVERIFY(!item("quick-start.caption.done")->property("visible").toBool());
        QVERIFY(item("quick-start.caption.advice")->property("visible").toBool());
        QVERIFY(!item("quick-start.caption.advice")->property("text").toString().contains(QStringLiteral("access")));

        h.settings->setHasSeenFirstCaption(true);
        QCOMPARE(item("quick-start.headline")->property("text").toString(),
                 QStringLiteral("You’re ready to use Parlune"));
        QCOMPARE(item("quick-start.close")->property("text").toString(), QStringLiteral("Done"));
        QVERIFY(contentShown("quick-start.card.caption"));
        QVERIFY(item("quick-start.caption.done")->property("visible").toBool());
        QVERIFY(!item("quick-start.caption.advice")->property("visible").toBool());

        // Unchecking the start-up box changes the setting and leaves the window open.
        QMetaObject::invokeMethod(item("quick-start.showAtStartup"), "toggle");
        QMetaObject::invokeMethod(item("quick-start.showAtStartup"), "toggled");
        QVERIFY(!h.settings->showQuickStartOnLaunch());
        QVERIFY(window->isVisible());
        QMetaObject::invokeMethod(item("quick-start.close"), "clicked");
        QVERIFY(!window->isVisible());
        QVERIFY2(hosted.qml.warnings().isEmpty(), qPrintable(hosted.qml.warnings().join('\n')));
    }

    // The models card's status view: the download size before preparing, then each model's progress
    // with its counts, then the size again for what is left.
    void theModelsCardShowsThePreparationStatus()
    {
        auto download = std::make_shared<FakeModelDownload>();
        download->missing = {models::ModelCache::Model::speech()};
        Harness h([&](Harness& s) {
            FakeModelDownload::install(download, s.dependencies.preparation, s.clock, s.folder.path());
        });
        HostedWindows hosted(h);
        QQuickWindow* window = hosted.openGuide();
        QVERIFY(window);
        auto* loader = window->findChild<QQuickItem*>(QStringLiteral("quick-start.preparationStatus"));
        QVERIFY(loader);
        const auto line = [&](const char* name) {
            auto* view = loader->property("item").value<QQuickItem*>();
            auto* label = view ? view->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
            return label && label->isVisible() ? label->property("text").toString() : QString();
        };
        QTRY_VERIFY2(line("preparationPlan").endsWith(QStringLiteral("Download: about 760 MB for missing models")),
                     qPrintable(line("preparationPlan")));

        QMetaObject::invokeMethod(window->findChild<QQuickItem*>(QStringLiteral("quick-start.prepare")), "clicked");
        QTRY_VERIFY(download->progress);
        download->progress({models::ModelCache::Model::speech(),
                            models::ModelDownload::ProgressUpdate::Phase::downloading, 0.42, 319200000, 760000000});
        QTRY_COMPARE(line("preparationProgress"), QStringLiteral("Downloading Nemotron speech\u2026"));
        QCOMPARE(line("preparationBytes"), QStringLiteral("319 MB of 760 MB"));
        QCOMPARE(line("preparationPercent"), QStringLiteral("42%"));
        QCOMPARE(line("preparationPlan"), QString());

        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isLocalModelLoading(); }, 30));
        QTRY_VERIFY2(line("preparationPlan").endsWith(QStringLiteral("Already downloaded \u2014 no download needed")),
                     qPrintable(line("preparationPlan")));
        QCOMPARE(line("preparationProgress"), QString());

        // A cloud-only route needs no local model: no status view.
        h.vm->setTranscriptionEngine(TranscriptionEngine::cloudLive);
        QVERIFY(!h.presenter.needsLocalModels());
        QVERIFY(!loader->property("item").value<QQuickItem*>());
        QVERIFY2(hosted.qml.warnings().isEmpty(), qPrintable(hosted.qml.warnings().join('\n')));
    }

    // The consent card over the real reporter: the first answer ends the two buttons for good, and
    // turning sharing on reports the opened guide.
    void theConsentCardAnswers()
    {
        auto transport = std::make_shared<CountingTransport>();
        auto defaults = std::make_shared<InMemoryPreferences>();
        setup::SetupMetrics::Options reporting;
        reporting.transport = transport;
        reporting.endpoint = QUrl(QStringLiteral("https://setup.example.test/api/setup-events"));
        auto metrics = std::make_shared<setup::SetupMetrics>(defaults, reporting);
        Harness h([&](Harness& s) { s.dependencies.setupMetrics = metrics; });
        HostedWindows hosted(h);
        QQuickWindow* window = hosted.openGuide();
        QVERIFY(window);
        auto item = [&](const char* name) { return window->findChild<QQuickItem*>(QString::fromLatin1(name)); };
        QQuickItem* consent = item("quick-start.consent");
        QVERIFY(consent);
        QCOMPARE(consent->findChild<QQuickItem*>("detail")->property("text").toString(), QStringLiteral("Sharing off"));
        // The card starts closed.
        QVERIFY(!item("quick-start.consent.share")->property("visible").toBool());
        QMetaObject::invokeMethod(consent->findChild<QQuickItem*>("header"), "clicked");
        QVERIFY(item("quick-start.consent.share")->property("visible").toBool());
        QVERIFY(!item("quick-start.consent.checkbox")->property("visible").toBool());

        QMetaObject::invokeMethod(item("quick-start.consent.share"), "clicked");
        QVERIFY(metrics->enabled());
        QCOMPARE(consent->findChild<QQuickItem*>("detail")->property("text").toString(), QStringLiteral("Sharing on"));
        QVERIFY(!item("quick-start.consent.share")->property("visible").toBool());
        QVERIFY(item("quick-start.consent.checkbox")->property("checked").toBool());
        QTRY_VERIFY(std::any_of(transport->bodies.begin(), transport->bodies.end(),
                                [](const QByteArray& body) { return body.contains("guide_opened"); }));
        QVERIFY2(hosted.qml.warnings().isEmpty(), qPrintable(hosted.qml.warnings().join('\n')));
    }
};

QTEST_MAIN(QuickStartPresenterTest)
#include "QuickStartPresenterTest.moc"
