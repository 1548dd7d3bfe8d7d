// The windows' theme as QML reads it: secondary text stands apart from the primary text and stays
// readable on the window colour, on a light and on a dark system palette.
#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QtTest>

#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "ParluneQmlPlugins.h"

using parlune::testing::contrast;
using parlune::testing::luminance;

class ThemeTest : public QObject {
    Q_OBJECT

private slots:
    void secondaryTextStandsApartAndStaysReadable_data()
    {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("window");
        QTest::newRow("light") << QColor(Qt::black) << QColor(Qt::white);
        QTest::newRow("dark") << QColor(240, 240, 240) << QColor(50, 50, 50);
    }
    void secondaryTextStandsApartAndStaysReadable()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, window);
        const QPalette previous = QGuiApplication::palette();
        QPalette palette = previous;
        palette.setColor(QPalette::WindowText, text);
        palette.setColor(QPalette::Window, window);
        QGuiApplication::setPalette(palette);

        parlune::testing::QmlHarness harness;
        QQmlComponent component(&harness.engine());
        component.setData("import QtQuick\nimport Parlune.windows.common\n"
                          "QtObject { readonly property color primary: Theme.text\n"
                          "           readonly property color secondary: Theme.secondaryText }",
                          QUrl(QStringLiteral("qrc:/theme-test.qml")));
        QVERIFY2(!component.isError(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY(object);
        const auto primary = object->property("primary").value<QColor>();
        const auto secondary = object->property("secondary").value<QColor>();
        QGuiApplication::setPalette(previous);

        QCOMPARE(primary, text);
        // Visibly apart from the primary text, and still readable on the window colour.
        QVERIFY2(contrast(primary, secondary) >= 1.5, qPrintable(secondary.name()));
        QVERIFY2(contrast(secondary, window) >= 3.0, qPrintable(secondary.name()));
    }

    // A window that follows the caption appearance takes the theme's light or dark palette, whatever
    // the desktop's, and its text, selected text and disabled text all read on their backgrounds.
    void windowPaletteFollowsTheCaptionAppearance_data()
    {
        QTest::addColumn<bool>("desktopDark");
        QTest::addColumn<bool>("captionsDark");
        QTest::newRow("light desktop, dark captions") << false << true;
        QTest::newRow("dark desktop, light captions") << true << false;
        QTest::newRow("light desktop, light captions") << false << false;
        QTest::newRow("dark desktop, dark captions") << true << true;
    }
    void windowPaletteFollowsTheCaptionAppearance()
    {
        QFETCH(bool, desktopDark);
        QFETCH(bool, captionsDark);
        const QPalette previous = QGuiApplication::palette();
        QPalette desktop = previous;
        desktop.setColor(QPalette::Window, desktopDark ? QColor(40, 40, 40) : QColor(239, 239, 239));
        desktop.setColor(QPalette::WindowText, desktopDark ? QColor(230, 230, 230) : QColor(Qt::black));
        QGuiApplication::setPalette(desktop);

        parlune::testing::QmlHarness harness;
        QQmlComponent component(&harness.engine());
        component.setData(QByteArray("import QtQuick\nimport Parlune.windows.common\n"
                                     "QtObject { readonly property Palette chosen: Theme.windowPalette(") +
                              (captionsDark ? "true" : "false") + ") }",
                          QUrl(QStringLiteral("qrc:/theme-palette-test.qml")));
        QVERIFY2(!component.isError(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY(object);
        auto* chosen = object->property("chosen").value<QObject*>();
        QVERIFY(chosen);
        auto role = [](QObject* group, const char* name) { return group->property(name).value<QColor>(); };
        const QColor window = role(chosen, "window");
        QGuiApplication::setPalette(previous);

        QCOMPARE(luminance(window) < 0.2, captionsDark);
        QVERIFY2(contrast(role(chosen, "windowText"), window) >= 4.5,
                 qPrintable(role(chosen, "windowText").name() + " on " + window.name()));
        QVERIFY(contrast(role(chosen, "buttonText"), role(chosen, "button")) >= 4.5);
        QVERIFY(contrast(role(chosen, "highlightedText"), role(chosen, "highlight")) >= 4.5);
        auto* disabled = chosen->property("disabled").value<QObject*>();
        QVERIFY(disabled);
        const double disabledText = contrast(role(disabled, "windowText"), window);
        QVERIFY2(disabledText >= 1.5 && disabledText < contrast(role(chosen, "windowText"), window) / 2,
                 qPrintable(QString::number(disabledText)));
    }
};

QTEST_MAIN(ThemeTest)
#include "ThemeTest.moc"
