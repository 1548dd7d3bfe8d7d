// Every window of the application, loaded offscreen through its module import with its required
// properties, one table row each; any QML warning fails the row.
#include <QGuiApplication>
#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/QuitController.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "Parlune/testing/TaskWaiting.h"
#include "Parlune/tests/CaptionPanelSession.h"
#include "ParluneQmlPlugins.h"

using parlune::app::ParluneApplication;
using parlune::session::AppViewModel;
using parlune::testing::contrast;
using parlune::testing::luminance;
using parlune::testing::QmlHarness;

namespace {

// The menu-bar window over a session's view model, as the application shows it where there is no
// tray, offscreen.
struct MenuBarUnderTest : parlune::testing::WindowUnderTest {
    std::unique_ptr<ParluneApplication> application;

    bool open(parlune::session::AppViewModel& viewModel)
    {
        ParluneApplication::Options options;
        options.trayAvailable = false;
        application = std::make_unique<ParluneApplication>(harness.engine(), viewModel, std::move(options));
        return create(QStringLiteral("qrc:/Parlune/windows/menubar/MenuBarWindow.qml"), &viewModel,
                      static_cast<parlune::windows::common::Navigator*>(application.get())) &&
               showFirstFrame();
    }
};

// A window of the application over the real view model and empty records, shown offscreen.
struct ShownWindow {
    parlune::AppSettings settings{std::make_shared<parlune::InMemoryPreferences>(), false};
    parlune::testing::TemporaryFolder transcripts;
    std::unique_ptr<AppViewModel> viewModel;
    QmlHarness harness;
    std::unique_ptr<ParluneApplication> application;
    std::unique_ptr<QObject> object;
    QQuickWindow* window = nullptr;

    ShownWindow(const char* url, parlune::CaptionAppearance appearance)
    {
        settings.setCaptionAppearance(appearance);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.transcriptsDirectoryOverride = transcripts.path();
        viewModel = std::make_unique<AppViewModel>(std::move(dependencies));
        ParluneApplication::Options options;
        options.trayAvailable = false;
        application = std::make_unique<ParluneApplication>(harness.engine(), *viewModel, std::move(options));
        object = harness.create(
            QUrl(QLatin1String(url)),
            {{QStringLiteral("appViewModel"), QVariant::fromValue(viewModel.get())},
             {QStringLiteral("navigator"),
              QVariant::fromValue(static_cast<parlune::windows::common::Navigator*>(application.get()))}});
        window = qobject_cast<QQuickWindow*>(object.get());
        if (window)
            window->show();
    }

    // Warnings but the offscreen platform's notes that it cannot pass size limits on or raise a window.
    QStringList warnings() const
    {
        QStringList ours = harness.warnings();
        ours.removeIf([](const QString& w) { return w.startsWith(QStringLiteral("This plugin does not support")); });
        return ours;
    }

    QQuickItem* item(const char* name) const { return window->findChild<QQuickItem*>(QLatin1String(name)); }
    // The colour drawn at the centre of an item.
    static QColor drawnAt(const QImage& image, const QQuickItem& item, QPointF offset = {})
    {
        const QPointF point = item.mapToScene(item.boundingRect().center() + offset);
        return image.pixelColor(point.toPoint());
    }
};

// The texts an item's tree draws where they can be seen: Text and Label items with text, shown,
// enabled and not faded out, with the part of them no clipping ancestor cuts off.
struct DrawnText {
    QQuickItem* item;
    QRect box;
    qreal opacity; // with its ancestors'
};
QList<DrawnText> drawnTexts(QQuickItem* root, const QSize& window)
{
    QList<DrawnText> texts;
    for (QQuickItem* item : parlune::testing::allOf<QQuickItem>(root)) {
        if (!item->inherits("QQuickText") || item->property("text").toString().trimmed().isEmpty() ||
            !parlune::testing::shown(item) || !item->isEnabled()) // disabled text is meant to fade
            continue;
        qreal opacity = 1;
        QRectF part = item->mapRectToScene(item->boundingRect()) & QRectF(QPointF(0, 0), window);
        for (QQuickItem* at = item; at; at = at->parentItem()) {
            opacity *= at->opacity();
            if (at != item && at->clip())
                part &= at->mapRectToScene(at->boundingRect());
        }
        if (opacity > 0.1 && part.width() >= 4 && part.height() >= 4)
            texts.append({item, part.toAlignedRect() & QRect(QPoint(0, 0), window), opacity});
    }
    return texts;
}

// How far a text stands out from what is drawn behind it: its colour, faded by its opacity, against
// the colour most of its box is drawn in other than the glyphs' own (a gradient behind them, as on a
// button, spreads the background over many colours).
double drawnContrast(const QImage& image, const DrawnText& text)
{
    const QColor color = text.item->property("color").value<QColor>();
    QHash<QRgb, int> counts;
    for (int y = text.box.top(); y <= text.box.bottom(); ++y)
        for (int x = text.box.left(); x <= text.box.right(); ++x)
            if (const QRgb pixel = image.pixel(x, y); qRgb(qRed(pixel), qGreen(pixel), qBlue(pixel)) != color.rgb())
                ++counts[pixel];
    QRgb background = color.rgb(); // nothing but the text's colour: it cannot be told apart
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(background))
            background = it.key();
    const QColor behind(background);
    const double a = text.opacity * color.alphaF();
    const QColor seen =
        QColor::fromRgbF(a * color.redF() + (1 - a) * behind.redF(), a * color.greenF() + (1 - a) * behind.greenF(),
                         a * color.blueF() + (1 - a) * behind.blueF());
    return contrast(seen, behind);
}

// A window as the application opens it (openWindow), over the real view model on empty records, the
// real notes model, and the application's quit controller; beside a tray or not.
struct OpenedWindow {
    parlune::AppSettings settings{std::make_shared<parlune::InMemoryPreferences>(), false};
    parlune::testing::TemporaryFolder transcripts;
    parlune::testing::TemporaryFolder library;
    std::unique_ptr<AppViewModel> viewModel;
    std::unique_ptr<parlune::intelligence::MeetingIntelligenceViewModel> notes;
    QmlHarness harness;
    std::unique_ptr<ParluneApplication> application;
    QString id;

    OpenedWindow(const QString& windowId, const QString& tab, parlune::CaptionAppearance appearance, bool tray)
        : id(windowId)
    {
        settings.setCaptionAppearance(appearance);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.transcriptsDirectoryOverride = transcripts.path();
        viewModel = std::make_unique<AppViewModel>(std::move(dependencies));
        notes = std::make_unique<parlune::intelligence::MeetingIntelligenceViewModel>(
            std::make_shared<parlune::InMemoryPreferences>(),
            std::make_shared<parlune::context::ContextMemoryStore>(library.path()));
        ParluneApplication::Options options;
        options.trayAvailable = tray;
        options.meetingIntelligence = notes.get();
        application = std::make_unique<ParluneApplication>(harness.engine(), *viewModel, std::move(options));
        if (id == QLatin1String("settings"))
            application->setSettingsTab(tab);
        else if (!tab.isEmpty())
            application->setIntelligenceTab(tab);
    }

    // Opens (or brings back) the window and waits until it has the keyboard.
    QQuickWindow* open()
    {
        application->openWindow(id);
        QQuickWindow* window = application->window(id);
        if (!window || !QTest::qWaitForWindowActive(window))
            return nullptr;
        return window;
    }

    QStringList warnings() const
    {
        QStringList ours = harness.warnings();
        ours.removeIf([](const QString& w) { return w.startsWith(QStringLiteral("This plugin does not support")); });
        return ours;
    }
};

// What a person can operate in a window: the buttons, tabs, boxes, fields and sliders it shows
// enabled, outside its closed popups.
QList<QQuickItem*> operableControls(QQuickItem* root)
{
    QList<QQuickItem*> controls;
    for (QQuickItem* item : parlune::testing::allOf<QQuickItem>(root)) {
        const bool operable = item->inherits("QQuickAbstractButton") || item->inherits("QQuickComboBox") ||
                              item->inherits("QQuickTextField") || item->inherits("QQuickTextArea") ||
                              item->inherits("QQuickSlider") || item->inherits("QQuickSpinBox");
        bool enabled = item->isEnabled();
        if (operable && enabled && parlune::testing::shown(item) && item->width() > 0 && item->height() > 0)
            controls.append(item);
    }
    return controls;
}

QString describe(const QQuickItem* item)
{
    QString text = item->property("text").toString();
    if (text.isEmpty())
        text = item->objectName();
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(item->metaObject()->className()), text);
}

// Controls that show the keyboard focus with a frame of their own while they have it.
bool framesItself(const QQuickItem* item)
{
    return item->inherits("QQuickTextField") || item->inherits("QQuickTextArea") || item->inherits("QQuickComboBox") ||
           item->inherits("QQuickSpinBox");
}

} // namespace

class ViewsTest : public QObject {
    Q_OBJECT

private slots:
    void loadsWithoutWarnings_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("properties"); // the required properties it takes, by name
        const QStringList windowProperties{QStringLiteral("appViewModel"), QStringLiteral("navigator")};
        const std::pair<const char*, const char*> windows[] = {{"menubar", "MenuBarWindow"},
                                                               {"quickstart", "QuickStartWindow"},
                                                               {"intelligence", "ConversationIntelligenceWindow"},
                                                               {"history", "TranscriptHistoryWindow"},
                                                               {"settings", "SettingsWindow"}};
        for (const auto& [folder, window] : windows)
            QTest::newRow(window)
                << QStringLiteral("qrc:/Parlune/windows/%1/%2.qml").arg(QLatin1String(folder), QLatin1String(window))
                << windowProperties;
        // Controls the windows place, on their own.
        for (const char* control : {"TranslationMethodPicker", "TranslationLanguagePicker",
                                    "OnDeviceTranslationSetupControls", "OnDeviceSpeechSetupView"})
            QTest::newRow(control) << QStringLiteral("qrc:/Parlune/windows/common/%1.qml").arg(QLatin1String(control))
                                   << QStringList{QStringLiteral("appViewModel")};
    }

    void loadsWithoutWarnings()
    {
        QFETCH(QString, url);
        QFETCH(QStringList, properties);
        // The real view model over empty records: a window that calls an operation at load fails.
        // The view model reads its settings at construction; these stay in memory.
        parlune::AppSettings settings(std::make_shared<parlune::InMemoryPreferences>(), false);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        // The settings window shows (and so makes) the transcripts folder; keep it out of HOME.
        parlune::testing::TemporaryFolder transcripts;
        dependencies.transcriptsDirectoryOverride = transcripts.path();
        AppViewModel viewModel(std::move(dependencies));
        QmlHarness harness;
        ParluneApplication::Options options;
        options.trayAvailable = false;
        // The notes model of the Conversation Intelligence window, over an empty library.
        parlune::testing::TemporaryFolder library;
        parlune::intelligence::MeetingIntelligenceViewModel notes(
            std::make_shared<parlune::InMemoryPreferences>(),
            std::make_shared<parlune::context::ContextMemoryStore>(library.path()));
        options.meetingIntelligence = &notes;
        ParluneApplication application(harness.engine(), viewModel, std::move(options));
        const QVariantMap available{
            {QStringLiteral("appViewModel"), QVariant::fromValue(&viewModel)},
            {QStringLiteral("navigator"),
             QVariant::fromValue(static_cast<parlune::windows::common::Navigator*>(&application))}};
        QVariantMap initial;
        for (const QString& property : properties)
            initial.insert(property, available.value(property));
        auto object = harness.create(QUrl(url), initial);
        QVERIFY2(object, qPrintable(harness.warnings().join(QLatin1Char('\n'))));
        for (const QString& property : properties)
            QCOMPARE(object->property(qPrintable(property)).value<QObject*>(),
                     initial.value(property).value<QObject*>());
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }

    // The menu-bar window follows the caption appearance as a whole, not only its transcript card: on
    // the light desktop of the tests, dark captions make the window's background, its buttons and the
    // card dark with light text on them, and light (or the desktop's) captions keep them light.
    void menuBarWindowFollowsTheCaptionAppearance_data()
    {
        QTest::addColumn<parlune::CaptionAppearance>("appearance");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark captions") << parlune::CaptionAppearance::dark << true;
        QTest::newRow("light captions") << parlune::CaptionAppearance::light << false;
        QTest::newRow("captions as the desktop") << parlune::CaptionAppearance::system << false;
    }
    void menuBarWindowFollowsTheCaptionAppearance()
    {
        QFETCH(parlune::CaptionAppearance, appearance);
        QFETCH(bool, dark);
        ShownWindow shown("qrc:/Parlune/windows/menubar/MenuBarWindow.qml", appearance);
        QVERIFY2(shown.window, qPrintable(shown.harness.warnings().join('\n')));
        QVERIFY(QTest::qWaitForWindowExposed(shown.window));
        const QImage image = shown.window->grabWindow();
        QVERIFY(!image.isNull());

        auto isDark = [](const QColor& c) { return luminance(c) < 0.1; };
        auto isLight = [](const QColor& c) { return luminance(c) > 0.6; };
        auto ofTheAppearance = [&](const QColor& c) { return dark ? isDark(c) : isLight(c); };
        const QColor background = image.pixelColor(4, image.height() / 2); // in the window's margin
        QVERIFY2(ofTheAppearance(background), qPrintable(background.name()));
        for (const char* name : {"historyButton", "settingsButton", "transcriptCard"}) {
            QQuickItem* item = shown.item(name);
            QVERIFY2(item, name);
            const QColor fill = ShownWindow::drawnAt(image, *item, QPointF(0, item->height() / 2 - 4));
            QVERIFY2(ofTheAppearance(fill), qPrintable(QStringLiteral("%1: %2").arg(name, fill.name())));
        }
        // Labels are drawn in the palette's text colour, which reads on the window's background.
        const auto text = shown.window->property("palette").value<QObject*>()->property("windowText").value<QColor>();
        QVERIFY2(contrast(text, background) >= 4.5, qPrintable(text.name() + " on " + background.name()));
        QVERIFY2(shown.warnings().isEmpty(), qPrintable(shown.warnings().join('\n')));
    }

    // "Selected" reads the same in every window: the current tab of the menu-bar window's mode picker
    // and the chosen segment of the settings window's mode row are both drawn in the highlight colour,
    // the others in the button colour; a disabled choice is drawn faded.
    void selectedChoicesAreDrawnAlike()
    {
        ShownWindow menuBar("qrc:/Parlune/windows/menubar/MenuBarWindow.qml", parlune::CaptionAppearance::system);
        ShownWindow settings("qrc:/Parlune/windows/settings/SettingsWindow.qml", parlune::CaptionAppearance::system);
        QVERIFY2(menuBar.window && settings.window, qPrintable(menuBar.harness.warnings().join('\n')));
        QVERIFY(QTest::qWaitForWindowExposed(menuBar.window));
        QVERIFY(QTest::qWaitForWindowExposed(settings.window));
        auto* picker = menuBar.item("modePicker");
        QVERIFY(picker);
        const int current = picker->property("currentIndex").toInt();
        QQuickItem* selectedTab = nullptr;
        QQuickItem* otherTab = nullptr;
        QMetaObject::invokeMethod(picker, "itemAt", Q_RETURN_ARG(QQuickItem*, selectedTab), Q_ARG(int, current));
        QMetaObject::invokeMethod(picker, "itemAt", Q_RETURN_ARG(QQuickItem*, otherTab), Q_ARG(int, (current + 1) % 3));
        QVERIFY(selectedTab && otherTab);
        QQuickItem* selectedSegment = nullptr;
        QQuickItem* otherSegment = nullptr;
        // Repeater rows are found through the items, not the objects that made them.
        std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
            if (item->objectName().startsWith(QStringLiteral("mode-")))
                (item->property("checked").toBool() ? selectedSegment : otherSegment) = item;
            for (QQuickItem* child : item->childItems())
                visit(child);
        };
        visit(settings.window->contentItem());
        QVERIFY(selectedSegment && otherSegment);

        const QImage tabs = menuBar.window->grabWindow();
        auto paletteColor = [](const QQuickWindow& window, const char* role) {
            return window.property("palette").value<QObject*>()->property(role).value<QColor>();
        };
        // Sampled inside the fill, clear of the label.
        auto fill = [](const QImage& image, const QQuickItem& item) {
            return ShownWindow::drawnAt(image, item, QPointF(-item.width() / 2 + 4, 0));
        };
        QCOMPARE(fill(tabs, *selectedTab).rgb(), paletteColor(*menuBar.window, "highlight").rgb());
        auto background = [](const QQuickItem& item) {
            return item.property("background").value<QQuickItem*>()->property("color").value<QColor>();
        };
        QCOMPARE(background(*selectedSegment).rgb(), paletteColor(*settings.window, "highlight").rgb());
        QCOMPARE(fill(tabs, *otherTab).rgb(), paletteColor(*menuBar.window, "button").rgb());
        QCOMPARE(background(*otherSegment).rgb(), paletteColor(*settings.window, "button").rgb());

        // Disabled, the others fade; the chosen one stays opaque, in a muted fill (its contrast is
        // measured in theme_tests).
        picker->setEnabled(false);
        QTRY_VERIFY(otherTab->opacity() < 0.6);
        QCOMPARE(selectedTab->opacity(), 1.0);
        QTRY_VERIFY(fill(menuBar.window->grabWindow(), *selectedTab).rgb() !=
                    paletteColor(*menuBar.window, "highlight").rgb());
        QVERIFY2(menuBar.warnings().isEmpty(), qPrintable(menuBar.warnings().join('\n')));
        QVERIFY2(settings.warnings().isEmpty(), qPrintable(settings.warnings().join('\n')));
    }

    // Which captions carry a translation row follows a change of the translation method made after
    // they were shown, in the menu-bar window's transcript card and in the floating caption panel.
    void translationRowsFollowTheMethod()
    {
        CaptionPanelSession session("translation-rows");
        session.vm->setTargetLanguage(QStringLiteral("es"));
        session.vm->setTranslationMethod(parlune::TranslationMethod::off);
        session.start();
        for (int caption = 0; caption < 2; ++caption)
            QVERIFY(session.speakPhrase());
        session.stop();
        QCOMPARE(session.vm->transcriptions().size(), 2);

        MenuBarUnderTest menuBar;
        QVERIFY2(menuBar.open(*session.vm), qPrintable(menuBar.warningText()));
        QQuickWindow* panel = CaptionPanelSession::panel();
        QVERIFY(panel);

        // Whether, in each view, every row shows a translation (true), none does (false), or some do.
        const auto translating = [&] {
            QList<std::optional<bool>> views;
            for (auto [root, name] :
                 {std::pair{menuBar.root(), "transcriptRow"}, {panel->contentItem(), "captionRow"}}) {
                QList<bool> rows;
                for (QQuickItem* row : parlune::testing::allOf<QQuickItem>(root))
                    if (row->objectName() == QLatin1String(name))
                        rows << row->property("translationEnabled").toBool();
                const bool all = !rows.isEmpty() && !rows.contains(false);
                const bool none = !rows.isEmpty() && !rows.contains(true);
                views << (all || none ? std::optional<bool>(all) : std::nullopt);
            }
            return views;
        };
        using Views = QList<std::optional<bool>>;
        QCOMPARE(translating(), (Views{false, false}));
        session.vm->setTranslationMethod(parlune::TranslationMethod::onDevice);
        QCOMPARE(session.vm->translationMethod(), parlune::TranslationMethod::onDevice);
        QCOMPARE(translating(), (Views{true, true}));
        // Speech in the target language leaves nothing to translate.
        session.vm->setSourceLanguage(QStringLiteral("es"));
        QCOMPARE(translating(), (Views{false, false}));
        QStringList warnings = menuBar.harness.warnings();
        warnings.removeIf(
            [](const QString& w) { return w.startsWith(QStringLiteral("This plugin does not support")); });
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Translate with the spoken language as the target offers only Off: the menu-bar window says to
    // choose another language and offers the target there, and choosing one gives a working method,
    // whose first recording is translated (by Apertium, English to Spanish).
    void translateWorksFromTheMenuBarWindow()
    {
        struct Session : parlune::testing::SessionHarness {
            Session() : SessionHarness("menubar-translate")
            {
                dependencies.translationManager = std::make_shared<parlune::speech::OnDeviceTranslationManager>();
                recording->transcribe = [](const parlune::speech::LocalSpeechSegmenter::Update&) {
                    return []() -> QCoro::Task<std::string> { co_return "Good morning everyone."; }();
                };
                build();
            }
        } session;
        session.vm->setSourceLanguage(QStringLiteral("en-US"));
        session.vm->setTargetLanguage(QStringLiteral("en"));
        session.vm->setTranscriptionMode(parlune::TranscriptionMode::realtimeTranslation);
        QCOMPARE(session.vm->translationMethod(), parlune::TranslationMethod::off);

        MenuBarUnderTest menuBar;
        QVERIFY2(menuBar.open(*session.vm), qPrintable(menuBar.warningText()));
        QQuickItem* method = parlune::testing::named(menuBar.root(), QStringLiteral("translationMethod"));
        QQuickItem* target = parlune::testing::named(menuBar.root(), QStringLiteral("translation.target"));
        QQuickItem* hint = parlune::testing::named(menuBar.root(), QStringLiteral("translationTargetHint"));
        QVERIFY(method && target && hint);
        QVERIFY(parlune::testing::shown(target));
        QVERIFY(target->isEnabled());
        QCOMPARE(method->property("count").toInt(), 1);
        QVERIFY(parlune::testing::shown(hint));

        int spanish = -1;
        const QVariantList rows = target->property("model").toList();
        for (int row = 0; row < rows.size(); ++row)
            if (rows[row].toMap().value(QStringLiteral("code")) == QLatin1String("es"))
                spanish = row;
        QVERIFY(spanish >= 0);
        QVERIFY(QMetaObject::invokeMethod(target, "activated", Q_ARG(int, spanish)));
        menuBar.nextFrame();
        QCOMPARE(session.vm->targetLanguage(), QStringLiteral("es"));
        QCOMPARE(session.vm->translationMethod(), parlune::TranslationMethod::onDevice);
        QCOMPARE(method->property("count").toInt(), 3);
        QCOMPARE(method->property("displayText").toString(), QStringLiteral("On-device (Apertium)"));
        QCOMPARE(target->property("displayText").toString(), QStringLiteral("Spanish"));
        QVERIFY(!parlune::testing::shown(hint));
        parlune::testing::saveScreenshot(menuBar.window(), QStringLiteral("menu-bar-translate"));

        // The start asks Apertium for its pairs, which takes real time rather than the session's.
        session.vm->toggleRecording();
        QVERIFY(parlune::testing::spinUntil([&] {
            session.clock->advance(0.01, 0.01);
            return !session.vm->isStartingRecording();
        }));
        QVERIFY(session.vm->isRecording());
        QVERIFY(session.speakPhrase());
        QVERIFY(parlune::testing::spinUntil([&] {
            return !session.vm->transcriptions().empty() &&
                   !session.vm->transcriptions().front()->translatedText().isEmpty();
        }));
        const QString translated = session.vm->transcriptions().front()->translatedText();
        QVERIFY2(translated.contains(QStringLiteral("Buenos"), Qt::CaseInsensitive), qPrintable(translated));
        session.stop();
    }

    // Every window reads: every text drawn stands out from what is drawn behind it, on the light
    // desktop of the tests and, in the two windows that follow the caption appearance, under dark
    // captions too. Each window is saved as a screenshot when PARLUNE_SCREENSHOT_DIR names a folder.
    void everyWindowReads_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("tab"); // the settings or Conversation Intelligence tab shown
        QTest::addColumn<parlune::CaptionAppearance>("appearance");
        using A = parlune::CaptionAppearance;
        const auto url = [](const char* folder, const char* window) {
            return QStringLiteral("qrc:/Parlune/windows/%1/%2.qml").arg(QLatin1String(folder), QLatin1String(window));
        };
        QTest::newRow("menu-bar") << url("menubar", "MenuBarWindow") << QString() << A::system;
        QTest::newRow("menu-bar, dark captions") << url("menubar", "MenuBarWindow") << QString() << A::dark;
        QTest::newRow("history") << url("history", "TranscriptHistoryWindow") << QString() << A::system;
        QTest::newRow("history, dark captions") << url("history", "TranscriptHistoryWindow") << QString() << A::dark;
        QTest::newRow("quick start") << url("quickstart", "QuickStartWindow") << QString() << A::system;
        for (const char* tab : {"context", "notes"})
            QTest::addRow("intelligence %s", tab)
                << url("intelligence", "ConversationIntelligenceWindow") << QString::fromLatin1(tab) << A::system;
        for (const char* tab : {"audio", "model", "openAI", "display"})
            QTest::addRow("settings %s", tab)
                << url("settings", "SettingsWindow") << QString::fromLatin1(tab) << A::system;
    }
    void everyWindowReads()
    {
        QFETCH(QString, url);
        QFETCH(QString, tab);
        QFETCH(parlune::CaptionAppearance, appearance);

        parlune::AppSettings settings(std::make_shared<parlune::InMemoryPreferences>(), false);
        settings.setCaptionAppearance(appearance);
        parlune::testing::TemporaryFolder transcripts;
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.transcriptsDirectoryOverride = transcripts.path();
        AppViewModel viewModel(std::move(dependencies));
        parlune::testing::TemporaryFolder library;
        parlune::intelligence::MeetingIntelligenceViewModel notes(
            std::make_shared<parlune::InMemoryPreferences>(),
            std::make_shared<parlune::context::ContextMemoryStore>(library.path()));
        parlune::testing::WindowUnderTest shown;
        ParluneApplication::Options options;
        options.trayAvailable = false;
        options.meetingIntelligence = &notes;
        ParluneApplication application(shown.harness.engine(), viewModel, std::move(options));
        if (url.contains(QLatin1String("/settings/")))
            application.setSettingsTab(tab);
        else if (!tab.isEmpty())
            application.setIntelligenceTab(tab);
        QVERIFY2(shown.create(url, &viewModel, static_cast<parlune::windows::common::Navigator*>(&application)),
                 qPrintable(shown.warningText()));
        QVERIFY(shown.showFirstFrame());
        shown.nextFrame();
        const QImage image = shown.window()->grabWindow();
        const QString name = QStringLiteral("window-%1").arg(QLatin1String(QTest::currentDataTag()));
        parlune::testing::saveScreenshot(
            shown.window(), QString(name).replace(QRegularExpression(QStringLiteral("[ ,]+")), QStringLiteral("-")));

        QStringList unreadable;
        const auto texts = drawnTexts(shown.root(), image.size());
        QVERIFY(!texts.isEmpty());
        for (const DrawnText& text : texts)
            if (const double c = drawnContrast(image, text); c < 3.0)
                unreadable << QStringLiteral("\"%1\" (%2)")
                                  .arg(text.item->property("text").toString().left(40))
                                  .arg(c, 0, 'f', 2);
        QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QStringLiteral(", "))));
        QStringList warnings = shown.harness.warnings();
        warnings.removeIf(
            [](const QString& w) { return w.startsWith(QStringLiteral("This plugin does not support")); });
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // The window keys of the desktop: Escape closes a window as its Done button does (the menu-bar
    // window only as the tray's popup: without a tray it is the main window), Ctrl+W closes it (the
    // main window's close asks to quit), Ctrl+Q quits through the quit controller, as the Quit
    // button does.
    void windowKeys_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("escapeCloses");
        for (const char* id : {"transcript-history", "conversation-intelligence", "quick-start", "settings"})
            QTest::newRow(id) << QString::fromLatin1(id) << false << true;
        QTest::newRow("menu-bar popup") << QStringLiteral("menu-bar") << true << true;
        QTest::newRow("menu-bar without a tray") << QStringLiteral("menu-bar") << false << false;
    }
    void windowKeys()
    {
        QFETCH(QString, id);
        QFETCH(bool, tray);
        QFETCH(bool, escapeCloses);
        OpenedWindow opened(id, QString(), parlune::CaptionAppearance::system, tray);
        QSignalSpy quits(&opened.application->quitController(), &parlune::app::QuitController::terminate);
        QQuickWindow* window = opened.open();
        QVERIFY2(window, qPrintable(opened.warnings().join('\n')));

        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(window->isVisible(), !escapeCloses);
        QCOMPARE(quits.count(), 0);
        QVERIFY(opened.open());

        QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
        const bool mainWindow = id == QLatin1String("menu-bar") && !tray;
        QCOMPARE(window->isVisible(), mainWindow);
        QCOMPARE(quits.count(), mainWindow ? 1 : 0);
        QVERIFY(opened.open());

        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quits.count(), mainWindow ? 2 : 1);
        QVERIFY2(opened.warnings().isEmpty(), qPrintable(opened.warnings().join('\n')));
    }

    // Return presses the control that has the keyboard, as Space does: the caption-appearance button
    // of the menu-bar popup switches the captions, and a tab of the history window opens its page.
    void returnPressesTheFocusedControl()
    {
        OpenedWindow menuBar(QStringLiteral("menu-bar"), QString(), parlune::CaptionAppearance::light, true);
        QQuickWindow* window = menuBar.open();
        QVERIFY2(window, qPrintable(menuBar.warnings().join('\n')));
        const auto onAppearanceButton = [&] {
            return QByteArray(window->activeFocusItem()->metaObject()->className())
                .startsWith("CaptionAppearanceButton");
        };
        for (int press = 0; press < 40 && !onAppearanceButton(); ++press)
            QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(onAppearanceButton());
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(menuBar.settings.captionAppearance(), parlune::CaptionAppearance::dark);
        QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(menuBar.settings.captionAppearance(), parlune::CaptionAppearance::light);
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(menuBar.settings.captionAppearance(), parlune::CaptionAppearance::dark);

        OpenedWindow history(QStringLiteral("transcript-history"), QString(), parlune::CaptionAppearance::system,
                             false);
        window = history.open();
        QVERIFY(window);
        QQuickItem* tabs = parlune::testing::named(window->contentItem(), QStringLiteral("historyTabs"));
        QCOMPARE(tabs->property("currentIndex").toInt(), 0);
        for (int press = 0; press < 10 && window->activeFocusItem()->property("text") != QStringLiteral("Saved");
             ++press)
            QTest::keyClick(window, Qt::Key_Tab);
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(tabs->property("currentIndex").toInt(), 1);
        QVERIFY2(menuBar.warnings().isEmpty(), qPrintable(menuBar.warnings().join('\n')));
        QVERIFY2(history.warnings().isEmpty(), qPrintable(history.warnings().join('\n')));
    }

    // Every control of every window is reached with Tab, starting at the first one, and the one that
    // has the keyboard is framed in the palette's highlight where it is drawn (fields and lists frame
    // themselves), in light and dark windows alike.
    void tabReachesEveryControl_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("tab");
        QTest::addColumn<parlune::CaptionAppearance>("appearance");
        using A = parlune::CaptionAppearance;
        QTest::newRow("menu-bar popup") << QStringLiteral("menu-bar") << QString() << A::system;
        QTest::newRow("menu-bar popup, dark") << QStringLiteral("menu-bar") << QString() << A::dark;
        QTest::newRow("history") << QStringLiteral("transcript-history") << QString() << A::system;
        QTest::newRow("history, dark") << QStringLiteral("transcript-history") << QString() << A::dark;
        QTest::newRow("quick start") << QStringLiteral("quick-start") << QString() << A::system;
        for (const char* tab : {"context", "notes"})
            QTest::addRow("intelligence %s", tab)
                << QStringLiteral("conversation-intelligence") << QString::fromLatin1(tab) << A::system;
        for (const char* tab : {"audio", "model", "openAI", "display"})
            QTest::addRow("settings %s", tab) << QStringLiteral("settings") << QString::fromLatin1(tab) << A::system;
    }
    void tabReachesEveryControl()
    {
        QFETCH(QString, id);
        QFETCH(QString, tab);
        QFETCH(parlune::CaptionAppearance, appearance);
        OpenedWindow opened(id, tab, appearance, id == QLatin1String("menu-bar"));
        QQuickWindow* window = opened.open();
        QVERIFY2(window, qPrintable(opened.warnings().join('\n')));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QList<QQuickItem*> controls = operableControls(window->contentItem());
        QVERIFY(!controls.isEmpty());
        // The first control in reading order, before anything scrolls.
        const auto topLeft = [](QQuickItem* item) { return item->mapToScene(QPointF(0, 0)); };
        QQuickItem* first = *std::min_element(controls.begin(), controls.end(), [&](QQuickItem* a, QQuickItem* b) {
            const QPointF pa = topLeft(a), pb = topLeft(b);
            return std::pair(std::round(pa.y()), pa.x()) < std::pair(std::round(pb.y()), pb.x());
        });
        QQuickItem* frame = parlune::testing::named(window->contentItem(), QStringLiteral("focusFrame"));
        QVERIFY(frame);
        const QColor highlight = window->property("palette").value<QObject*>()->property("highlight").value<QColor>();

        QList<QQuickItem*> reached;
        QStringList unframed;
        for (int press = 0; press < 2 * controls.size() + 10; ++press) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem* focused = window->activeFocusItem();
            QVERIFY(focused);
            if (press == 0)
                QVERIFY2(focused == first, qPrintable(describe(focused) + " before " + describe(first)));
            else if (focused == reached.first())
                break;
            reached.append(focused);
            if (framesItself(focused))
                continue;
            // Drawn: the frame's left and right edges, half way down, are in the highlight colour.
            const QImage image = window->grabWindow();
            if (press == 2)
                parlune::testing::saveScreenshot(
                    window, QStringLiteral("focus-%1")
                                .arg(QLatin1String(QTest::currentDataTag()))
                                .replace(QRegularExpression(QStringLiteral("[ ,]+")), QStringLiteral("-")));
            const QRectF box = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
            const int middle = int(box.center().y());
            const QColor left = image.pixelColor(QPoint(int(box.left()) + 1, middle));
            const QColor right = image.pixelColor(QPoint(int(box.right()) - 1, middle));
            if (!frame->isVisible() || !box.intersects(focused->mapRectToScene(focused->boundingRect())) ||
                left.rgb() != highlight.rgb() || right.rgb() != highlight.rgb())
                unframed << describe(focused) + QStringLiteral(" (%1, %2)").arg(left.name(), right.name());
        }
        QStringList missed;
        for (QQuickItem* control : controls)
            if (!reached.contains(control))
                missed << describe(control);
        QVERIFY2(missed.isEmpty(), qPrintable("not reached with Tab: " + missed.join(QStringLiteral(", "))));
        QVERIFY2(unframed.isEmpty(), qPrintable("no focus frame drawn: " + unframed.join(QStringLiteral(", "))));
        QVERIFY2(opened.warnings().isEmpty(), qPrintable(opened.warnings().join('\n')));
    }

    // The pending-notes alert takes its texts from the quit controller.
    void quitAlertLoadsWithoutWarnings()
    {
        QmlHarness harness;
        auto object =
            harness.create(QUrl(QStringLiteral("qrc:/Parlune/app/QuitAlert.qml")),
                           {{QStringLiteral("messageText"), QStringLiteral("Meeting notes are still being prepared")},
                            {QStringLiteral("informativeText"), QStringLiteral("Notes for 2 meetings")},
                            {QStringLiteral("keepRunningText"), QStringLiteral("Keep Running")},
                            {QStringLiteral("quitNowText"), QStringLiteral("Quit Now")}});
        QVERIFY2(object, qPrintable(harness.warnings().join(QLatin1Char('\n'))));
        QCOMPARE(object->property("answer").toInt(), -1);
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }

    // A window declares what it needs: loading one without its view model fails instead of showing
    // an empty window, and the harness reports it.
    void aMissingRequiredPropertyFailsTheLoad()
    {
        QmlHarness harness;
        auto object = harness.create(QUrl(QStringLiteral("qrc:/Parlune/windows/menubar/MenuBarWindow.qml")));
        QVERIFY(!object);
        QVERIFY2(harness.warnings().join(QLatin1Char('\n')).contains(QStringLiteral("appViewModel")),
                 qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(ViewsTest)
#include "ViewsTest.moc"
