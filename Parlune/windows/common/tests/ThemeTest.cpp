// The windows' theme as QML reads it: secondary text stands apart from the primary text and stays
// readable on the window colour, on a light and on a dark system palette; the desktop's scheme is read
// from its settings portal (a fake one on the test's own session bus) and picks each window's palette;
// a chosen segment or tab stays readable when it cannot be used; the message tones read on light and
// dark windows.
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

// Of the pixels drawn in `box`, the one that stands out most from `fill` (a text's stems).
QColor mostDistinct(const QImage& image, const QRectF& box, const QColor& fill)
{
    QColor found = fill;
    for (int y = int(box.top()); y < int(box.bottom()); ++y)
        for (int x = int(box.left()); x < int(box.right()); ++x)
            if (contrast(image.pixelColor(x, y), fill) > contrast(found, fill))
                found = image.pixelColor(x, y);
    return found;
}

// The window a test's component makes, once it is shown; null where it could not be made or shown.
QQuickWindow* shownWindow(QQmlComponent& component, std::unique_ptr<QObject>& object)
{
    if (component.isError())
        return nullptr;
    object.reset(component.create());
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

} // namespace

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
        std::unique_ptr<QObject> object;
        auto* window = shownWindow(component, object);
        QVERIFY2(window, qPrintable(component.errorString()));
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
            return std::pair(fill, mostDistinct(image, glyphs, fill));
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
    // A warning, an error or a state in one of the three tones, as drawn on the theme's light and
    // dark palettes and on desktop-like ones: a text on the window, and the negative tone as a
    // button's text (Delete, Forget) on the button's face, read at 4.5:1 or more, as does white on the
    // negative fill (the recording symbol); the "⚠" of the intelligence error banner at 3:1.
    void aToneReadsOnItsWindow_data()
    {
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("palette");
        const std::pair<const char*, const char*> palettes[] = {
            {"theme light", "palette: Theme.lightWindowPalette"},
            {"theme dark", "palette: Theme.darkWindowPalette"},
            {"desktop light", "palette.window: '#f6f5f4'; palette.windowText: '#2e3436';"
                              " palette.button: '#e8e8e7'; palette.buttonText: '#2e3436';"
                              " palette.base: '#ffffff'; palette.text: '#2e3436'"},
            {"desktop dark", "palette.window: '#31363b'; palette.windowText: '#eff0f1';"
                             " palette.button: '#3b4045'; palette.buttonText: '#eff0f1';"
                             " palette.base: '#232629'; palette.text: '#eff0f1'"},
        };
        for (const char* tone : {"negative", "neutral", "positive"})
            for (auto [name, palette] : palettes)
                QTest::addRow("%s, %s", tone, name) << QString::fromLatin1(tone) << QString::fromLatin1(palette);
    }
    void aToneReadsOnItsWindow()
    {
        QFETCH(QString, tone);
        QFETCH(QString, palette);
        parlune::testing::QmlHarness harness;
        QQmlComponent component(&harness.engine());
        component.setData(
            QStringLiteral(
                "import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\nimport Parlune.style\n"
                "import Parlune.windows.intelligence\n"
                "ApplicationWindow { id: w; width: 360; height: 170; visible: true\n"
                "  %1\n"
                "  Label { objectName: 'text'; x: 10; y: 10; font.pixelSize: Theme.smallFont\n"
                "    text: '\u26A0 Some files could not be measured'; color: Theme.%2On(palette.window) }\n"
                "  Button { objectName: 'button'; x: 10; y: 40; text: 'Delete';"
                " palette.buttonText: Theme.negativeOnButton(w.palette) }\n"
                "  Rectangle { objectName: 'fill'; x: 120; y: 40; width: 20; height: 20; radius: 10;"
                " color: Theme.negativeFill\n"
                "    Rectangle { anchors.centerIn: parent; width: 8; height: 8; color: Theme.textOnTone } }\n"
                "  IntelligenceErrorBanner { objectName: 'banner'; x: 10; y: 90; width: 340;"
                " message: 'The provider did not answer.' } }")
                .arg(palette, tone)
                .toUtf8(),
            QUrl(QStringLiteral("qrc:/theme-tone-test.qml")));
        std::unique_ptr<QObject> object;
        auto* window = shownWindow(component, object);
        QVERIFY2(window, qPrintable(component.errorString()));
        const QImage image = window->grabWindow();
        parlune::testing::saveScreenshot(window,
                                         QStringLiteral("tone-") + QString::fromLatin1(QTest::currentDataTag())
                                                                       .replace(QLatin1String(", "), QLatin1String("-"))
                                                                       .replace(QLatin1Char(' '), QLatin1Char('-')));
        auto box = [&](QQuickItem* item) { return item->mapRectToScene(item->boundingRect()); };
        auto item = [&](const char* name) {
            return parlune::testing::named(window->contentItem(), QLatin1String(name));
        };
        QStringList unreadable;
        auto expectReadable = [&](const char* what, const QColor& text, const QColor& fill, double least = 4.5) {
            if (contrast(text, fill) < least)
                unreadable << QStringLiteral("%1: %2 on %3 (%4:1)")
                                  .arg(QLatin1String(what), text.name(), fill.name())
                                  .arg(contrast(text, fill), 0, 'f', 2);
        };

        // The window beside the text.
        auto* text = item("text");
        QVERIFY(text);
        const QColor windowColour = image.pixelColor(QPoint(4, int(box(text).center().y())));
        expectReadable("text", mostDistinct(image, box(text), windowColour), windowColour);

        if (tone == QLatin1String("negative")) {
            auto* button = item("button");
            auto* label = button ? button->property("contentItem").value<QQuickItem*>() : nullptr;
            QVERIFY(label);
            const QRectF face = box(button);
            const QColor faceColour = image.pixelColor(QPoint(int(face.left()) + 4, int(face.center().y())));
            expectReadable("button", mostDistinct(image, box(label), faceColour), faceColour);
            const QRectF fill = box(item("fill"));
            expectReadable("on the fill", image.pixelColor(fill.center().toPoint()),
                           image.pixelColor(QPoint(int(fill.left()) + 4, int(fill.center().y()))));
        }
        // The banner's warning symbol, in the neutral tone: a symbol's thin strokes, drawn smoothed,
        // need 3:1.
        if (tone == QLatin1String("neutral")) {
            QQuickItem* symbol = nullptr;
            for (QQuickItem* candidate : parlune::testing::allOf<QQuickItem>(item("banner")))
                if (candidate->property("text").toString() == QStringLiteral("\u26A0"))
                    symbol = candidate;
            QVERIFY(symbol);
            expectReadable("banner", mostDistinct(image, box(symbol), windowColour), windowColour, 3.0);
        }
        QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QLatin1String("; "))));
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join('\n')));
    }
};

QTEST_MAIN(ThemeTest)
#include "ThemeTest.moc"
