// The windows' theme as QML reads it: secondary text stands apart from the primary text and stays
// readable on the window colour, on a light and on a dark system palette; the desktop's scheme is read
// from its settings portal (a fake one on the test's own session bus) and picks each window's palette;
// a chosen segment or tab stays readable when it cannot be used.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "Parlune/captions/DesktopAppearance.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "ParluneQmlPlugins.h"

using parlune::captions::DesktopAppearance;
using parlune::testing::contrast;
using parlune::testing::luminance;

namespace {

// The desktop's settings portal, as GNOME's answers: Read gives a variant in a variant.
class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    static inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");

    // On its own connection to the session bus, under the portal's name.
    bool start()
    {
        m_bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal")));
        return m_bus->isConnected() && m_bus->registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
               m_bus->registerObject(path, this, QDBusConnection::ExportAllSlots);
    }
    void announce(const QString& key, const QVariant& value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << key << QVariant::fromValue(QDBusVariant(value));
        m_bus->send(signal);
    }

    uint scheme = 1;

public slots:
    QDBusVariant Read(const QString& group, const QString& key)
    {
        const QVariant value =
            group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")
                ? QVariant::fromValue(scheme)
                : QVariant();
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
    }

private:
    std::unique_ptr<QDBusConnection> m_bus;
};

} // namespace

class ThemeTest : public QObject {
    Q_OBJECT

    FakeSettingsPortal m_portal;

private slots:
    // The portal answers before anything reads it; the test runs on its own session bus.
    void initTestCase() { QVERIFY(m_portal.start()); }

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
        component.setData("import QtQuick\nimport Parlune.style\n"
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

    // The portal's answer at start, and each change it signals, give the desktop's scheme; values of
    // another type or another key change nothing.
    void theSettingsPortalIsReadAndFollowed()
    {
        DesktopAppearance& appearance = DesktopAppearance::instance();
        QTRY_COMPARE(appearance.scheme(), DesktopAppearance::Scheme::dark); // answered at start
        const struct {
            const char* key;
            QVariant value;
            DesktopAppearance::Scheme scheme;
        } changes[] = {
            {"color-scheme", QVariant::fromValue(2u), DesktopAppearance::Scheme::light},
            {"color-scheme", QVariant::fromValue(0u), DesktopAppearance::Scheme::noPreference},
            {"color-scheme", QVariant::fromValue(1u), DesktopAppearance::Scheme::dark},
            {"accent-color", QVariant::fromValue(2u), DesktopAppearance::Scheme::dark},
            {"color-scheme", QVariant(QStringLiteral("light")), DesktopAppearance::Scheme::noPreference},
            {"color-scheme", QVariant::fromValue(7u), DesktopAppearance::Scheme::noPreference},
        };
        for (const auto& change : changes) {
            m_portal.announce(QString::fromLatin1(change.key), change.value);
            QTRY_COMPARE(appearance.scheme(), change.scheme);
        }
    }

    // Which palette a window gets: the desktop's own while it is of the scheme the window asks for,
    // else the theme's light or dark one, which reads (text, selected and disabled text) on its
    // backgrounds. The guide, settings, intelligence window and dialogs ask for the desktop's scheme
    // (the portal's, else the platform palette's); the menu-bar and history windows for the caption
    // appearance's. A window follows a change of the desktop's palette while it is open.
    void windowPaletteChoice_data()
    {
        QTest::addColumn<bool>("platformDark");
        QTest::addColumn<uint>("portal"); // 0 no preference, 1 dark, 2 light
        QTest::addColumn<QString>("asks");
        QTest::addColumn<QString>("gets"); // "desktop", "light" or "dark"
        QTest::newRow("light platform, no portal preference") << false << 0u << "DesktopScheme.dark"
                                                              << "desktop";
        QTest::newRow("dark platform (KDE), no portal preference") << true << 0u << "DesktopScheme.dark"
                                                                   << "desktop";
        QTest::newRow("light platform, portal dark (GNOME)") << false << 1u << "DesktopScheme.dark"
                                                             << "dark";
        QTest::newRow("dark platform, portal dark") << true << 1u << "DesktopScheme.dark"
                                                    << "desktop";
        QTest::newRow("dark platform, portal light") << true << 2u << "DesktopScheme.dark"
                                                     << "light";
        QTest::newRow("light platform, portal light") << false << 2u << "DesktopScheme.dark"
                                                      << "desktop";
        QTest::newRow("light desktop, dark captions") << false << 0u << "true"
                                                      << "dark";
        QTest::newRow("dark desktop, light captions") << true << 0u << "false"
                                                      << "light";
        QTest::newRow("dark desktop, dark captions") << true << 0u << "true"
                                                     << "desktop";
        QTest::newRow("GNOME dark, light captions") << false << 1u << "false"
                                                    << "desktop";
    }
    void windowPaletteChoice()
    {
        QFETCH(bool, platformDark);
        QFETCH(uint, portal);
        QFETCH(QString, asks);
        QFETCH(QString, gets);
        const QPalette previous = QGuiApplication::palette();
        const auto restore = qScopeGuard([&] { QGuiApplication::setPalette(previous); });
        QPalette platform = previous;
        if (platformDark) { // a desktop's dark palette as a platform theme hands it over
            for (auto [role, colour] :
                 {std::pair(QPalette::Window, QColor(49, 54, 59)),
                  std::pair(QPalette::WindowText, QColor(239, 240, 241)), std::pair(QPalette::Base, QColor(35, 38, 41)),
                  std::pair(QPalette::Text, QColor(239, 240, 241)), std::pair(QPalette::Button, QColor(49, 54, 59)),
                  std::pair(QPalette::ButtonText, QColor(239, 240, 241))})
                platform.setColor(QPalette::All, role, colour);
            platform.setColor(QPalette::Disabled, QPalette::WindowText, QColor(110, 113, 116));
        }
        QGuiApplication::setPalette(platform);
        m_portal.announce(QStringLiteral("color-scheme"), QVariant::fromValue(portal));
        QTRY_COMPARE(int(DesktopAppearance::instance().scheme()), int(portal));

        parlune::testing::QmlHarness harness;
        QQmlComponent component(&harness.engine());
        component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls\nimport Parlune.windows.common\n"
                                         "import Parlune.captions\n"
                                         "ApplicationWindow { id: w; WindowColors { window: w; dark: %1 } }")
                              .arg(asks)
                              .toUtf8(),
                          QUrl(QStringLiteral("qrc:/theme-palette-test.qml")));
        QVERIFY2(!component.isError(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY(object);
        auto* chosen = object->property("palette").value<QObject*>();
        QVERIFY(chosen);
        auto role = [&](const char* name) { return chosen->property(name).value<QColor>(); };
        const QColor window = role("window");

        if (gets == QLatin1String("desktop")) {
            // The desktop's palette as it stands, whatever its contrasts, and its later changes too.
            for (auto [name, which] :
                 {std::pair("window", QPalette::Window), std::pair("windowText", QPalette::WindowText),
                  std::pair("highlight", QPalette::Highlight)})
                QCOMPARE(role(name), platform.color(QPalette::Active, which));
            QPalette changed = platform;
            changed.setColor(QPalette::All, QPalette::Highlight, QColor(200, 60, 120));
            QGuiApplication::setPalette(changed);
            QTRY_COMPARE(role("highlight"), QColor(200, 60, 120));
            QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join('\n')));
            return;
        }
        QCOMPARE(luminance(window) < 0.2, gets == QLatin1String("dark"));
        QVERIFY2(contrast(role("windowText"), window) >= 4.5,
                 qPrintable(role("windowText").name() + " on " + window.name()));
        QVERIFY(contrast(role("buttonText"), role("button")) >= 4.5);
        QVERIFY(contrast(role("highlightedText"), role("highlight")) >= 4.5);
        auto* disabled = chosen->property("disabled").value<QObject*>();
        QVERIFY(disabled);
        const double disabledText = contrast(disabled->property("windowText").value<QColor>(), window);
        QVERIFY2(disabledText >= 1.5 && disabledText < contrast(role("windowText"), window) / 2,
                 qPrintable(QString::number(disabledText)));
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join('\n')));
    }

    // The chosen one of a row of choices, as drawn: its text on its fill reads at 4.5:1 or more, enabled
    // and disabled (a recording disables the mode segments), on the light and the dark palette; the
    // disabled one looks apart from the enabled one.
    void aChosenSegmentStaysReadableWhenDisabled_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<QString>("control");
        for (const char* palette : {"lightWindowPalette", "darkWindowPalette"})
            for (const char* control : {"ChoiceTabButton", "ChoiceButton"})
                QTest::addRow("%s, %s", palette, control)
                    << QString::fromLatin1(palette) << QString::fromLatin1(control);
    }
    void aChosenSegmentStaysReadableWhenDisabled()
    {
        QFETCH(QString, palette);
        QFETCH(QString, control);
        parlune::testing::QmlHarness harness;
        QQmlComponent component(&harness.engine());
        component.setData(
            QStringLiteral("import QtQuick\nimport QtQuick.Controls\nimport Parlune.style\n"
                           "ApplicationWindow { width: 300; height: 60; visible: true\n"
                           "  palette: Theme.%1\n"
                           "  Row { x: 10; y: 10; spacing: 10\n"
                           "    %2 { objectName: 'enabled'; width: 130; text: 'Translate'; checked: true }\n"
                           "    %2 { objectName: 'disabled'; width: 130; text: 'Translate'; checked: true;"
                           " enabled: false } } }")
                .arg(palette, control)
                .toUtf8(),
            QUrl(QStringLiteral("qrc:/theme-choice-test.qml")));
        QVERIFY2(!component.isError(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> object(component.create());
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QImage image = window->grabWindow();

        // The fill beside the text, and the text's most distinct pixel (its stems) against it.
        auto drawn = [&](const char* name) {
            auto* button = window->findChild<QQuickItem*>(QLatin1String(name));
            auto* label = button ? button->property("contentItem").value<QQuickItem*>() : nullptr;
            if (!label)
                return std::pair<QColor, QColor>();
            const QRectF box = button->mapRectToScene(button->boundingRect());
            const QColor fill = image.pixelColor(QPoint(int(box.left()) + 4, int(box.center().y())));
            const QRectF glyphs = label->mapRectToScene(
                QRectF((label->width() - label->property("contentWidth").toReal()) / 2,
                       (label->height() - label->property("contentHeight").toReal()) / 2,
                       label->property("contentWidth").toReal(), label->property("contentHeight").toReal()));
            QColor text = fill;
            for (int y = int(glyphs.top()); y < int(glyphs.bottom()); ++y)
                for (int x = int(glyphs.left()); x < int(glyphs.right()); ++x)
                    if (contrast(image.pixelColor(x, y), fill) > contrast(text, fill))
                        text = image.pixelColor(x, y);
            return std::pair(fill, text);
        };
        const auto [enabledFill, enabledText] = drawn("enabled");
        const auto [disabledFill, disabledText] = drawn("disabled");
        QVERIFY(enabledFill.isValid() && disabledFill.isValid());
        QVERIFY2(contrast(enabledText, enabledFill) >= 4.5,
                 qPrintable(enabledText.name() + " on " + enabledFill.name()));
        QVERIFY2(contrast(disabledText, disabledFill) >= 4.5,
                 qPrintable(disabledText.name() + " on " + disabledFill.name()));
        QVERIFY2(contrast(enabledFill, disabledFill) >= 1.3,
                 qPrintable(enabledFill.name() + " and " + disabledFill.name()));
    }
};

QTEST_MAIN(ThemeTest)
#include "ThemeTest.moc"
