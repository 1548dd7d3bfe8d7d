#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

#include "Parlune/app/ProductionServices.h"
#include "Parlune/session/AppViewModel.h"
#include "ParluneQmlPlugins.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlune"));
    QApplication::setOrganizationName(QStringLiteral("Parlune"));
    // Closing the last window never quits; quitting goes through the tray menu.
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    parlune::app::ProductionServices services;
    parlune::session::AppViewModel viewModel(services.complete({}));

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/")); // where the static modules keep their files
    engine.setInitialProperties({{QStringLiteral("appViewModel"), QVariant::fromValue(&viewModel)}});
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Parlune/app/Main.qml")));
    return QApplication::exec();
}
