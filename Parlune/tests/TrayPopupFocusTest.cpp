// The tray popup on a private X display with openbox (on-x-desktop.sh), where focus moves as a window
// manager moves it: the popup hides once focus left Parlune (for nothing, or for another program) and
// stays while it went to a window of ours (the caption panel a recording brings up, here given focus
// as a Wayland compositor gives it, or the settings window opened from the popup).
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QtTest>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/tests/CaptionPanelSession.h"
#include "Parlune/testing/QmlHarness.h"
#include "ParluneQmlPlugins.h"

namespace {

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void xdotool(const QStringList& arguments)
{
    run(QStringLiteral("xdotool"), arguments);
}

} // namespace

class TrayPopupFocusTest : public QObject {
    Q_OBJECT

private slots:
    void hidesOnlyWhenFocusLeftParlune_data()
    {
        QTest::addColumn<QString>("focusTo");
        QTest::addColumn<bool>("staysShown");
        QTest::newRow("nothing") << QStringLiteral("nothing") << false;
        QTest::newRow("another application") << QStringLiteral("application") << false;
        QTest::newRow("our caption panel") << QStringLiteral("panel") << true;
        QTest::newRow("our settings window") << QStringLiteral("settings") << true;
    }

    void hidesOnlyWhenFocusLeftParlune()
    {
        QFETCH(QString, focusTo);
        QFETCH(bool, staysShown);
        CaptionPanelSession session("tray-popup");
        parlune::testing::QmlHarness harness;
        parlune::app::ParluneApplication::Options options;
        options.trayAvailable = true;
        parlune::app::ParluneApplication application(harness.engine(), *session.vm, std::move(options));
        const QString menuBarId = QString::fromLatin1(parlune::app::WindowId::menuBar);
        application.openWindow(menuBarId);
        QQuickWindow* popup = application.window(menuBarId);
        QVERIFY2(popup, qPrintable(harness.warnings().join('\n')));
        QVERIFY(QTest::qWaitForWindowActive(popup));
        session.start();
        QQuickWindow* panel = CaptionPanelSession::panel();
        QVERIFY(panel);
        QVERIFY(QTest::qWaitForWindowExposed(panel));

        QProcess other;
        if (focusTo == QLatin1String("nothing")) {
            // Where openbox puts focus when no window has it (its "Unfocus"): its own supporting window.
            const QString check =
                run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            const QString id = check.section(QLatin1Char(' '), -1);
            QVERIFY2(id.startsWith(QLatin1String("0x")), qPrintable(check));
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        } else if (focusTo == QLatin1String("application")) {
            other.start(QStringLiteral("xclock"), {});
            const QString id = run(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--class"), QStringLiteral("xclock")})
                                   .section(QLatin1Char('\n'), 0, 0);
            QVERIFY(!id.isEmpty());
            // xclock asks for no focus: it is given it, as a click would give focus to a program that takes it.
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        } else if (focusTo == QLatin1String("panel")) {
            // The panel asks for no focus; a compositor that gives it focus all the same, as on Wayland.
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(panel->winId())});
            QTRY_VERIFY(panel->isActive());
        } else {
            application.openSettings();
            QQuickWindow* settings = application.window(QString::fromLatin1(parlune::app::WindowId::settings));
            QVERIFY(settings);
            QTRY_VERIFY(settings->isActive());
        }
        if (!staysShown) {
            QTRY_VERIFY2(
                !QGuiApplication::focusWindow(),
                qPrintable(QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()->title() : QString()));
            QTRY_VERIFY(!popup->isVisible());
        } else {
            QTest::qWait(1000); // past the X11 plugin's wait for a focus-in after a focus-out
            QVERIFY(popup->isVisible());
        }
        session.stop();
        if (other.state() != QProcess::NotRunning) {
            other.kill();
            other.waitForFinished();
        }
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join('\n')));
    }
};

QTEST_MAIN(TrayPopupFocusTest)
#include "TrayPopupFocusTest.moc"
