#include <QApplication>
#include <QDBusConnection>
#include <QQuickStyle>

#include "Parlune/app/ApplicationIdentity.h"
#include "Parlune/app/CommandLine.h"
#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/ProductionServices.h"
#include "Parlune/app/SingleInstance.h"
#include "Parlune/session/AppViewModel.h"
#include "ParluneQmlPlugins.h"
#include "core/Console.h"

int main(int argc, char* argv[])
{
    if (const std::optional<int> answered = parlune::app::answerCommandLine(argc, argv))
        return *answered;

    QApplication app(argc, argv);
    parlune::app::setApplicationIdentity();
    QApplication::setQuitOnLastWindowClosed(false);  // closing windows never quits; the quit controller does
    QQuickStyle::setStyle(QStringLiteral("Fusion")); // follows the desktop palette, light or dark

    // Before anything captures, loads models or reaches the sound server.
    using parlune::app::SingleInstance;
    SingleInstance instance(QDBusConnection::sessionBus(), parlune::app::applicationId());
    switch (instance.role()) {
    case SingleInstance::Role::forwarded:
        parlune::console::write(std::string(parlune::console::kApp) +
                                "Parlune is already running: its menu-bar window was brought forward.");
        return 0;
    case SingleInstance::Role::unanswered:
        parlune::console::write(std::string(parlune::console::kApp) +
                                "Parlune is already running but did not answer (" + instance.problem().toStdString() +
                                "); not starting a second one.");
        return 1;
    case SingleInstance::Role::alone:
        if (QDBusConnection::sessionBus().isConnected()) // without a bus every start is its own, silently
            parlune::console::write(std::string(parlune::console::kApp) +
                                    "Not checking for another Parlune: " + instance.problem().toStdString());
        break;
    case SingleInstance::Role::first: break;
    }

    parlune::app::ProductionServices services;
    parlune::session::AppViewModel::Dependencies dependencies;
    dependencies.prepareDownloadedModels = true; // models already on disk load at launch
    parlune::session::AppViewModel viewModel(services.complete(std::move(dependencies)));
    parlune::app::ParluneApplication::Options options;
    options.meetingIntelligence = services.meetingIntelligence();
    options.translationManager = viewModel.dependencies().translationManager.get();
    return parlune::app::runApplication(viewModel, options, &instance);
}
