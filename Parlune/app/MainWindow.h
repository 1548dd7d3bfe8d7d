#pragma once

// The windows over an AppViewModel, shared by the application and the demo: loads Main.qml and runs
// the event loop until the application quits; exits with 1 when the window cannot be made.

#include "Parlune/session/AppViewModel.h"

#include <QApplication>
#include <QQmlApplicationEngine>

namespace parlune::app {

inline int runMainWindow(session::AppViewModel& viewModel)
{
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/")); // where the static modules keep their files
    engine.setInitialProperties({{QStringLiteral("appViewModel"), QVariant::fromValue(&viewModel)}});
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, qApp, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Parlune/app/Main.qml")));
    return QApplication::exec();
}

} // namespace parlune::app
