// The menu-bar window as a window manager sees it, on a private X display with openbox
// (on-x-desktop.sh): its X window and size hints follow the content when the content grows while it is
// shown, clicks land on what is drawn, on a screen too small for the content the window stays within
// the screen with the record button and the footer in view, and it stays above the caption panel; the
// quick-start guide fits the screen with its card titles whole.
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QtTest>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "Parlune/testing/WindowUnderTest.h"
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
        QVERIFY2(menuBar.window, qPrintable(menuBar.harness.warnings().join('\n')));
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
        QVERIFY2(menuBar.harness.warnings().isEmpty(), qPrintable(menuBar.harness.warnings().join('\n')));
    }

    // Content taller than the screen: the window keeps within the screen's available area, the content
    // scrolls, and the record button and the footer stay in view.
    void tallContentFitsTheScreen()
    {
        MenuBar menuBar(true);
        QVERIFY2(menuBar.window, qPrintable(menuBar.harness.warnings().join('\n')));
        QWindow& window = *menuBar.window;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect available = window.screen()->availableGeometry();

        menuBar.grow(available.height());
        QTRY_VERIFY(window.height() < available.height() + 1 && window.height() > available.height() - 40);
        QTRY_VERIFY2(available.contains(xGeometry(window)), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                           .arg(xGeometry(window).x())
                                                                           .arg(xGeometry(window).y())
                                                                           .arg(xGeometry(window).width())
                                                                           .arg(xGeometry(window).height())));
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
        QVERIFY2(menuBar.harness.warnings().isEmpty(), qPrintable(menuBar.harness.warnings().join('\n')));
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
        QVERIFY2(menuBar.window, qPrintable(menuBar.harness.warnings().join('\n')));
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
        QVERIFY2(menuBar.harness.warnings().isEmpty(), qPrintable(menuBar.harness.warnings().join('\n')));
    }

    // A recording started from the menu-bar window brings the caption panel up over it; the window
    // the user works in goes back on top, where the window manager stacks it above the panel.
    void menuBarWindowStaysAboveTheCaptionPanel()
    {
        CaptionPanelSession session("stacking");
        QmlHarness harness;
        parlune::app::ParluneApplication::Options options;
        options.trayAvailable = true; // the popup, as beside a tray icon
        parlune::app::ParluneApplication application(harness.engine(), *session.vm, std::move(options));
        const QString menuBarId = QString::fromLatin1(parlune::windows::common::WindowId::menuBar);
        application.openWindow(menuBarId);
        QQuickWindow* menuBar = application.window(menuBarId);
        QVERIFY2(menuBar, qPrintable(harness.warnings().join('\n')));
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
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join('\n')));
    }

    // The quick-start guide as the application opens it at launch: within the screen's available area,
    // and every card's title shown whole inside the window (the access step's long Linux title too).
    void theGuideFitsTheScreenWithItsTitlesWhole()
    {
        parlune::testing::SessionHarness session("guide");
        session.build();
        QmlHarness harness;
        parlune::app::ParluneApplication::Options options;
        options.trayAvailable = false;
        parlune::app::ParluneApplication application(harness.engine(), *session.vm, std::move(options));
        const QString guideId = QString::fromLatin1(parlune::windows::common::WindowId::quickStart);
        application.openWindow(guideId);
        QQuickWindow* guide = application.window(guideId);
        QVERIFY2(guide, qPrintable(harness.warnings().join('\n')));
        QVERIFY(QTest::qWaitForWindowExposed(guide));
        const QRect available = guide->screen()->availableGeometry();
        QTRY_VERIFY2(available.contains(xGeometry(*guide)), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                           .arg(xGeometry(*guide).x())
                                                                           .arg(xGeometry(*guide).y())
                                                                           .arg(xGeometry(*guide).width())
                                                                           .arg(xGeometry(*guide).height())));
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
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join('\n')));
    }
};

QTEST_MAIN(WindowGeometryTest)
#include "WindowGeometryTest.moc"
