// Every window of the application, loaded offscreen through its module import with its required
// properties, one table row each; any QML warning fails the row.
#include <QtTest>

#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/UserDefaults.h"
#include "Parlune/testing/QmlHarness.h"
#include "ParluneQmlPlugins.h"

using parlune::session::AppViewModel;
using parlune::testing::QmlHarness;

class ViewsTest : public QObject {
    Q_OBJECT

private slots:
    void loadsWithoutWarnings_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("property"); // the required property that takes the view model
        QTest::newRow("Main") << QStringLiteral("qrc:/Parlune/app/Main.qml") << QStringLiteral("appViewModel");
    }

    void loadsWithoutWarnings()
    {
        QFETCH(QString, url);
        QFETCH(QString, property);
        // The real view model over empty records: a window that calls an operation at load fails.
        // The view model reads its settings at construction; these stay in memory.
        parlune::AppSettings settings(std::make_shared<parlune::InMemoryUserDefaults>(), false);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        AppViewModel viewModel(std::move(dependencies));
        QmlHarness harness;
        auto object = harness.create(QUrl(url), {{property, QVariant::fromValue(&viewModel)}});
        QVERIFY2(object, qPrintable(harness.warnings().join(QLatin1Char('\n'))));
        QCOMPARE(object->property(qPrintable(property)).value<QObject*>(), &viewModel);
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }

    // A window declares what it needs: loading one without its view model fails instead of showing
    // an empty window, and the harness reports it.
    void aMissingRequiredPropertyFailsTheLoad()
    {
        QmlHarness harness;
        auto object = harness.create(QUrl(QStringLiteral("qrc:/Parlune/app/Main.qml")));
        QVERIFY(!object);
        QVERIFY2(harness.warnings().join(QLatin1Char('\n')).contains(QStringLiteral("appViewModel")),
                 qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(ViewsTest)
#include "ViewsTest.moc"
