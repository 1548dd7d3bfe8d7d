// The menu-bar window as a window manager sees it, on a private X display with openbox
// (on-x-desktop.sh): its X window and size hints follow the content when the content grows while it is
// shown, clicks land on what is drawn, on a screen too small for the content the window stays within
// the screen with the record button and the footer in view, and it stays above the caption panel; the
// quick-start guide fits the screen with its card titles whole, and every window fits the screen with
// its frame, at every display size, scale and font size the tests run.
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QtTest>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/TrayIcon.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "Parlune/windows/common/FittedWindowHeight.h"
#include "Parlune/windows/common/testing/RecordingNavigator.h"
#include "Parlune/tests/CaptionPanelSession.h"
#include "Parlune/windows/quickstart/QuickStartGuide.h"
#include "ParluneQmlPlugins.h"

using parlune::session::AppViewModel;
using parlune::testing::QmlHarness;
using parlune::windows::common::RecordingNavigator;

namespace {

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The client window's frame as the X server has it (xdotool), not as Qt believes it to be.
QRect xGeometry(const QWindow& window)
{
    const QString shell = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"),
                                                          QStringLiteral("--shell"), QString::number(window.winId())});
    auto value = [&](const char* name) {
        const auto match = QRegularExpression(QStringLiteral("%1=(-?\\d+)").arg(QLatin1String(name))).match(shell);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

QString describe(const QRect& rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// The minimum and maximum size the window manager is told (WM_NORMAL_HINTS).
std::pair<QSize, QSize> xSizeHints(const QWindow& window)
{
    const QString hints = run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window.winId()),
                                                        QStringLiteral("WM_NORMAL_HINTS")});
    auto size = [&](const char* which) {
        const auto match =
            QRegularExpression(QStringLiteral("%1 size: (\\d+) by (\\d+)").arg(QLatin1String(which))).match(hints);
        return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize();
    };
    return {size("minimum"), size("maximum")};
}

// The client windows in the window manager's stacking order, bottom to top.
QList<WId> xStackingOrder()
{
    const QString list =
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    QList<WId> order;
    for (const auto& match : QRegularExpression(QStringLiteral("0x[0-9a-f]+")).globalMatch(list))
        order << match.captured(0).toULongLong(nullptr, 16);
    return order;
}

void click(const QPoint& point)
{
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
                                    QString::number(point.y()), QStringLiteral("click"), QStringLiteral("1")});
}

QQuickItem* child(QQuickWindow& window, const char* name)
{
    return window.findChild<QQuickItem*>(QLatin1String(name));
}

// The part of an item the window shows: its rectangle in the window, cut by every clipping ancestor.
QRectF visiblePart(QQuickItem& item)
{
    QRectF visible = item.mapRectToScene(item.boundingRect());
    for (QQuickItem* parent = item.parentItem(); parent; parent = parent->parentItem())
        if (parent->clip())
            visible &= parent->mapRectToScene(parent->boundingRect());
    return visible;
}

// The application over a session with one of its windows opened, as the application opens it;
// `window` is null when it did not open (the harness's warnings say why).
struct OpenedWindow {
    QmlHarness harness;
    parlune::app::ParluneApplication application;
    QQuickWindow* window = nullptr;

    OpenedWindow(AppViewModel& viewModel, bool trayAvailable, const QString& id)
        : application(harness.engine(), viewModel, options(trayAvailable))
    {
        application.openWindow(id);
        window = application.window(id);
    }
    static parlune::app::ParluneApplication::Options options(bool trayAvailable)
    {
        parlune::app::ParluneApplication::Options options;
        options.trayAvailable = trayAvailable;
        return options;
    }
    QString warnings() const { return harness.warnings().join('\n'); }
};

} // namespace

class WindowGeometryTest : public QObject {
    Q_OBJECT

    struct MenuBar {
        parlune::AppSettings settings{std::make_shared<parlune::InMemoryPreferences>(), false};
        parlune::testing::TemporaryFolder transcripts;
        std::unique_ptr<AppViewModel> viewModel;
        QmlHarness harness;
        RecordingNavigator navigator;
        std::unique_ptr<QObject> object;
        QQuickWindow* window = nullptr;

        explicit MenuBar(bool popup, parlune::CaptionAppearance appearance = parlune::CaptionAppearance::system)
        {
            settings.setCaptionAppearance(appearance);
            AppViewModel::Dependencies dependencies;
            dependencies.settings = &settings;
            dependencies.transcriptsDirectoryOverride = transcripts.path();
            viewModel = std::make_unique<AppViewModel>(std::move(dependencies));
            navigator.tray = popup;
            object =
                harness.create(QUrl(QStringLiteral("qrc:/Parlune/windows/menubar/MenuBarWindow.qml")),
                               {{QStringLiteral("appViewModel"), QVariant::fromValue(viewModel.get())},
                                {QStringLiteral("navigator"),
                                 QVariant::fromValue(static_cast<parlune::windows::common::Navigator*>(&navigator))}});
            window = qobject_cast<QQuickWindow*>(object.get());
            if (!window)
                return;
            if (popup) // as the application shows it beside a tray icon
                window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            const QRect available = window->screen()->availableGeometry();
            window->setPosition(available.right() - window->width() - 20, available.top() + 30);
            window->show();
            window->requestActivate();
        }

        QString warnings() const { return harness.warnings().join('\n'); }
        // Makes the content taller by `pixels`, as a new card or captions would.
        void grow(int pixels)
        {
            auto* filler = new QQuickItem(child(*window, "content"));
            filler->setImplicitHeight(pixels);
        }
    };

private slots:
    void growingContentReachesTheXWindow_data()
    {
        QTest::addColumn<bool>("popup");
        QTest::newRow("ordinary window") << false;
        QTest::newRow("popup beside the tray") << true;
    }
    void growingContentReachesTheXWindow()
    {
        QFETCH(bool, popup);
        MenuBar menuBar(popup);
        QVERIFY2(menuBar.window, qPrintable(menuBar.warnings()));
        QWindow& window = *menuBar.window;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(xGeometry(window).size(), window.size());
        const int before = window.height();

        menuBar.grow(200);
        // The new row, and the column's spacing before it.
        const int after = before + 200 + child(*menuBar.window, "content")->property("spacing").toInt();
        QTRY_COMPARE(window.height(), after);
        // The X window, and the hints the window manager goes by, have the new height too.
        QTRY_COMPARE(xGeometry(window).height(), after);
        const auto [minimum, maximum] = xSizeHints(window);
        QCOMPARE(minimum.height(), after);
        QCOMPARE(maximum.height(), after);

        // A click on the drawn Settings button, placed from where X has the window, reaches it. (The
        // frame openbox puts around an ordinary window moves the client within it; only the popup's
        // client sits where xdotool places it.)
        if (!popup)
            return;
        QQuickItem* settings = child(*menuBar.window, "settingsButton");
        QVERIFY(settings);
        const QPointF centre = settings->mapToScene(settings->boundingRect().center());
        QTest::qWait(200);
        click(xGeometry(window).topLeft() + centre.toPoint());
        QTRY_VERIFY2(menuBar.navigator.requests.contains(QStringLiteral("openSettings:")),
                     qPrintable(menuBar.navigator.requests.join(", ")));
        QVERIFY2(menuBar.harness.warnings().isEmpty(), qPrintable(menuBar.warnings()));
    }

    // Content taller than the screen: the window keeps within the screen's available area, the content
    // scrolls, and the record button and the footer stay in view.
    void tallContentFitsTheScreen()
    {
        MenuBar menuBar(true);
        QVERIFY2(menuBar.window, qPrintable(menuBar.warnings()));
        QWindow& window = *menuBar.window;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect available = window.screen()->availableGeometry();

        menuBar.grow(available.height());
        QTRY_VERIFY(window.height() < available.height() + 1 && window.height() > available.height() - 40);
        QTRY_VERIFY2(available.contains(xGeometry(window)), qPrintable(describe(xGeometry(window))));
        const QRectF shown(QPointF(0, 0), window.size());
        for (const char* name : {"recordButton", "historyButton", "settingsButton", "quitButton"}) {
            QQuickItem* item = child(*menuBar.window, name);
            QVERIFY2(item, name);
            const QRectF part = visiblePart(*item);
            QVERIFY2(shown.contains(part) && part.height() >= item->height() - 0.5, name);
        }
        auto* scroll = child(*menuBar.window, "scroll");
        QVERIFY(scroll);
        QVERIFY(scroll->height() < child(*menuBar.window, "content")->height());
        QVERIFY2(menuBar.harness.warnings().isEmpty(), qPrintable(menuBar.warnings()));
    }

    // Under dark and light captions the X window is as tall as the layout Qt draws in it, the one
    // the content asked for (or the screen's room), and the scroll area shows all the content that
    // fits.
    void theXWindowIsAsTallAsItsLayout_data()
    {
        QTest::addColumn<bool>("popup");
        QTest::addColumn<parlune::CaptionAppearance>("appearance");
        for (const bool popup : {false, true}) {
            const char* kind = popup ? "popup" : "ordinary window";
            QTest::addRow("%s, dark captions", kind) << popup << parlune::CaptionAppearance::dark;
            QTest::addRow("%s, light captions", kind) << popup << parlune::CaptionAppearance::light;
        }
    }
    void theXWindowIsAsTallAsItsLayout()
    {
        QFETCH(bool, popup);
        QFETCH(parlune::CaptionAppearance, appearance);
        MenuBar menuBar(popup, appearance);
        QVERIFY2(menuBar.window, qPrintable(menuBar.warnings()));
        QQuickWindow& window = *menuBar.window;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QQuickItem* content = child(window, "content");
        QQuickItem* scroll = child(window, "scroll");
        QObject* fitted = window.findChild<QObject*>(QStringLiteral("fittedHeight"));
        QVERIFY(content && scroll && fitted);
        QTest::qWait(300); // the window manager's answers to the first fits
        const auto report = [&] {
            return QStringLiteral("X %1, window %2, layout %3, asked %4, scroll %5 of %6")
                .arg(xGeometry(window).height())
                .arg(window.height())
                .arg(window.contentItem()->height())
                .arg(fitted->property("contentHeight").toInt())
                .arg(scroll->height())
                .arg(content->height());
        };
        QTRY_VERIFY2(xGeometry(window).height() == window.height() &&
                         window.contentItem()->height() == window.height() &&
                         window.height() == fitted->property("height").toInt(),
                     qPrintable(report()));
        const QRect available = window.screen()->availableGeometry();
        if (fitted->property("contentHeight").toInt() <=
            available.height() - window.frameMargins().top() - window.frameMargins().bottom()) {
            QCOMPARE(window.height(), fitted->property("contentHeight").toInt());
            QVERIFY2(scroll->height() >= content->height() - 0.5, qPrintable(report()));
        }
        QVERIFY2(menuBar.harness.warnings().isEmpty(), qPrintable(menuBar.warnings()));
    }

    // A recording started from the menu-bar window brings the caption panel up over it; the window
    // the user works in goes back on top, where the window manager stacks it above the panel.
    void menuBarWindowStaysAboveTheCaptionPanel()
    {
        CaptionPanelSession session("stacking");
        // The popup, as beside a tray icon.
        OpenedWindow opened(*session.vm, true, QString::fromLatin1(parlune::windows::common::WindowId::menuBar));
        QQuickWindow* menuBar = opened.window;
        QVERIFY2(menuBar, qPrintable(opened.warnings()));
        QVERIFY(QTest::qWaitForWindowExposed(menuBar));
        session.start();
        QQuickWindow* panel = CaptionPanelSession::panel();
        QVERIFY(panel);
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        // The panel moved over the menu-bar window, as a user may drag it.
        panel->setPosition(menuBar->position() + QPoint(100, 60));
        QTRY_VERIFY(xGeometry(*menuBar).intersects(xGeometry(*panel)));
        QTRY_VERIFY2(xStackingOrder().indexOf(menuBar->winId()) > xStackingOrder().indexOf(panel->winId()),
                     qPrintable(QStringLiteral("menu bar %1, panel %2 in %3")
                                    .arg(menuBar->winId())
                                    .arg(panel->winId())
                                    .arg(run(QStringLiteral("xprop"),
                                             {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")}))));
        QVERIFY(xStackingOrder().indexOf(panel->winId()) >= 0);
        QVERIFY(menuBar->isVisible());
        session.stop();
        QVERIFY2(opened.harness.warnings().isEmpty(), qPrintable(opened.warnings()));
    }

    // The quick-start guide as the application opens it at launch: within the screen's available area,
    // and every card's title shown whole inside the window (the access step's long Linux title too).
    void theGuideFitsTheScreenWithItsTitlesWhole()
    {
        parlune::testing::SessionHarness session("guide");
        session.build();
        OpenedWindow opened(*session.vm, false, QString::fromLatin1(parlune::windows::common::WindowId::quickStart));
        QQuickWindow* guide = opened.window;
        QVERIFY2(guide, qPrintable(opened.warnings()));
        QVERIFY(QTest::qWaitForWindowExposed(guide));
        const QRect available = guide->screen()->availableGeometry();
        QTRY_VERIFY2(available.contains(xGeometry(*guide)), qPrintable(describe(xGeometry(*guide))));
        const QRectF shown(QPointF(0, 0), guide->size());
        for (const auto& card : parlune::windows::quickstart::quickStartCards()) {
            QQuickItem* title = nullptr;
            for (QQuickItem* item : parlune::testing::allOf<QQuickItem>(guide->contentItem()))
                if (item->inherits("QQuickText") && item->property("text").toString() == card.title)
                    title = item;
            QVERIFY2(title && title->isVisible(), qPrintable(card.title));
            QVERIFY2(!title->property("truncated").toBool(), qPrintable(card.title));
            const QRectF box = title->mapRectToScene(title->boundingRect());
            QVERIFY2(box.left() >= 0 && box.right() <= shown.right() + 0.5, qPrintable(card.title));
        }
        QVERIFY2(opened.harness.warnings().isEmpty(), qPrintable(opened.warnings()));
    }

    // Every window as the application opens it fits the screen's available area with its frame, at
    // this display's size and scale (the tests run at 1280x800, 1920x1080 and 1920x1080 at scale 2)
    // and at the desktop's font and 1.5 times it: the title bar is on screen, the controls that
    // close the window or switch its pages are shown whole, and no two texts overlap.
    void everyWindowFitsTheScreen_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("wholeControls"); // object names or button texts
        QTest::addColumn<qreal>("fontScale");
        using namespace parlune::windows::common;
        const struct {
            const char* id;
            QStringList controls;
        } windows[] = {
            {WindowId::quickStart, {QStringLiteral("quick-start.close")}},
            {WindowId::settings, {QStringLiteral("Audio"), QStringLiteral("Display")}},
            {WindowId::conversationIntelligence, {QStringLiteral("Done"), QStringLiteral("tabSwitch")}},
            {WindowId::transcriptHistory, {QStringLiteral("Done")}},
            {WindowId::menuBar, {QStringLiteral("recordButton"), QStringLiteral("quitButton")}},
        };
        for (const auto& window : windows)
            for (const qreal scale : {1.0, 1.5})
                QTest::addRow("%s, font x%.1f", window.id, scale)
                    << QString::fromLatin1(window.id) << window.controls << scale;
    }
    void everyWindowFitsTheScreen()
    {
        QFETCH(QString, id);
        QFETCH(QStringList, wholeControls);
        QFETCH(qreal, fontScale);
        const QFont desktopFont = QGuiApplication::font();
        const auto restore = qScopeGuard([&] { QGuiApplication::setFont(desktopFont); });
        QFont font = desktopFont;
        font.setPointSizeF(desktopFont.pointSizeF() * fontScale);
        QGuiApplication::setFont(font);

        parlune::testing::SessionHarness session("fits");
        session.build();
        OpenedWindow opened(*session.vm, false, id);
        QQuickWindow* window = opened.window;
        QVERIFY2(window, qPrintable(opened.warnings()));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QRect available = window->screen()->availableGeometry();
        // Once the window manager has framed it.
        QTRY_VERIFY2(!window->frameMargins().isNull() && available.contains(window->frameGeometry()),
                     qPrintable(QStringLiteral("frame %1 in %2x%3")
                                    .arg(describe(window->frameGeometry()))
                                    .arg(available.width())
                                    .arg(available.height())));
        QTest::qWait(100); // the layout's passes at the final size

        const QList<QQuickItem*> items = parlune::testing::allOf<QQuickItem>(window->contentItem());
        const QRectF shown(QPointF(0, 0), window->size());
        for (const QString& name : wholeControls) {
            QQuickItem* control = nullptr;
            for (QQuickItem* item : items)
                if (item->objectName() == name ||
                    (item->inherits("QQuickAbstractButton") && item->property("text").toString() == name))
                    control = item;
            QVERIFY2(control && parlune::testing::shown(control), qPrintable(name));
            const QRectF part = visiblePart(*control);
            QVERIFY2(shown.contains(part) && part.height() >= control->height() - 0.5 &&
                         part.width() >= control->width() - 0.5,
                     qPrintable(name));
        }

        // No two texts on show cover each other where they are drawn (cut by the scroll areas they are
        // in; a text inside another's item, as a button's label, is not a second text).
        QList<QQuickItem*> texts;
        for (QQuickItem* item : items)
            if (item->inherits("QQuickText") && parlune::testing::shown(item) &&
                !item->property("text").toString().trimmed().isEmpty() && item->opacity() > 0)
                texts << item;
        auto box = [](QQuickItem* text) {
            const qreal width = std::min<qreal>(text->width(), text->property("contentWidth").toReal());
            const qreal height = std::min<qreal>(text->height(), text->property("contentHeight").toReal());
            const auto horizontal = text->property("horizontalAlignment").toInt();
            const qreal x = horizontal & Qt::AlignHCenter ? (text->width() - width) / 2
                            : horizontal & Qt::AlignRight ? text->width() - width
                                                          : 0;
            QRectF drawn = text->mapRectToScene(QRectF(x, 0, width, height)).adjusted(1, 1, -1, -1);
            for (QQuickItem* parent = text->parentItem(); parent; parent = parent->parentItem())
                if (parent->clip())
                    drawn &= parent->mapRectToScene(parent->boundingRect());
            return drawn;
        };
        for (qsizetype i = 0; i < texts.size(); ++i)
            for (qsizetype j = i + 1; j < texts.size(); ++j) {
                if (texts[i]->isAncestorOf(texts[j]) || texts[j]->isAncestorOf(texts[i]))
                    continue;
                const QRectF overlap = box(texts[i]) & box(texts[j]);
                QVERIFY2(overlap.isEmpty(), qPrintable(QStringLiteral("\"%1\" and \"%2\"")
                                                           .arg(texts[i]->property("text").toString().left(40),
                                                                texts[j]->property("text").toString().left(40))));
            }
        parlune::testing::saveScreenshot(window, QStringLiteral("%1-font%2").arg(id).arg(fontScale));
        QVERIFY2(opened.harness.warnings().isEmpty(), qPrintable(opened.warnings()));
    }

    // The popup beside a tray icon at the top or the bottom of the screen, while a recording adds its
    // level, diagnostic row and captions: it grows on the icon's far side and never over the icon,
    // and the transcript card is shown whole with the newest caption whole at the top of its list
    // (where the room is short, the list gives up its room first); on a screen too short even for
    // that (scale 2), the window scrolls.
    void thePopupKeepsClearOfItsIconWithTheNewestCaptionWhole_data()
    {
        QTest::addColumn<bool>("iconAtTop");
        QTest::addColumn<int>("panelHeight"); // what the icon's panel leaves, as the tray reports it
        QTest::newRow("icon in a top panel") << true << 24;
        QTest::newRow("icon in a bottom panel") << false << 24;
        QTest::newRow("icon in a tall top panel") << true << 200;
    }
    void thePopupKeepsClearOfItsIconWithTheNewestCaptionWhole()
    {
        QFETCH(bool, iconAtTop);
        QFETCH(int, panelHeight);
        CaptionPanelSession session("popup");
        // The popup, as beside a tray icon.
        OpenedWindow opened(*session.vm, true, QString::fromLatin1(parlune::windows::common::WindowId::menuBar));
        QQuickWindow* menuBar = opened.window;
        QVERIFY2(menuBar, qPrintable(opened.warnings()));
        const QRect available = menuBar->screen()->availableGeometry();
        const QRect icon = iconAtTop
                               ? QRect(available.right() - 60, available.top(), 24, panelHeight)
                               : QRect(available.right() - 60, available.bottom() + 1 - panelHeight, 24, panelHeight);
        auto* fitted = menuBar->findChild<parlune::windows::common::FittedWindowHeight*>();
        QVERIFY(fitted);
        fitted->keepClearOf(icon);
        menuBar->setPosition(parlune::app::popupPosition(icon, menuBar->size(), available));
        QVERIFY(QTest::qWaitForWindowExposed(menuBar));
        session.start();
        for (int caption = 0; caption < 6; ++caption)
            QVERIFY(session.speakPhrase());

        const auto report = [&] {
            return QStringLiteral("popup %1, content %2, room %3")
                .arg(describe(menuBar->frameGeometry()))
                .arg(fitted->contentHeight())
                .arg(fitted->room());
        };
        QTRY_VERIFY2(available.contains(menuBar->frameGeometry()) && !menuBar->frameGeometry().intersects(icon),
                     qPrintable(report()));
        QTest::qWait(200); // the layout's passes at the final size
        const QRectF shown(QPointF(0, 0), menuBar->size());
        QQuickItem* list = parlune::testing::named(menuBar->contentItem(), QStringLiteral("transcriptList"));
        QVERIFY(list);
        QQuickItem* newest = parlune::testing::named(menuBar->contentItem(), QStringLiteral("transcriptRow"));
        QVERIFY(newest);
        if (fitted->contentHeight() > fitted->room()) { // too short for all: the list at its least
            QVERIFY2(list->height() <= std::max(80.0, newest->height()) + 0.5, qPrintable(report()));
            QVERIFY2(opened.harness.warnings().isEmpty(), qPrintable(opened.warnings()));
            session.stop();
            return;
        }
        QQuickItem* card = parlune::testing::named(menuBar->contentItem(), QStringLiteral("transcriptCard"));
        QVERIFY(card);
        for (QQuickItem* item : {card, newest}) {
            const QRectF part = visiblePart(*item);
            QVERIFY2(shown.contains(part) && part.height() >= item->height() - 0.5,
                     qPrintable(item->objectName() + QStringLiteral(": ") + report() +
                                QStringLiteral(", list %1, row %2").arg(list->height()).arg(newest->height())));
        }
        session.stop();
        QVERIFY2(opened.harness.warnings().isEmpty(), qPrintable(opened.warnings()));
    }
};

QTEST_MAIN(WindowGeometryTest)
#include "WindowGeometryTest.moc"
