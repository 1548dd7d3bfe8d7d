#include <QApplication>
#include <QDBusConnection>
#include <QQuickStyle>

#include <vector>

#include "Parlune/app/ApplicationIdentity.h"
#include "Parlune/app/CommandLine.h"
#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/PlatformChoice.h"
#include "Parlune/app/ProductionServices.h"
#include "Parlune/app/SingleInstance.h"
#include "Parlune/session/AppViewModel.h"
#include "ParluneQmlPlugins.h"
#include "core/Console.h"

int main(int argc, char* argv[])
{
    if (const std::optional<int> answered = parlune::app::answerCommandLine(argc, argv))
        return *answered;

    // The window system is chosen before the application object connects to one: Qt reads "-platform"
    // from the arguments, and a platform put in the environment would pass on to every program Parlune
    // opens (a file manager, a browser).
    const QByteArray platform = parlune::app::chosenPlatform(parlune::app::currentPlatformSituation(argc, argv));
    std::vector<char*> arguments(argv, argv + argc);
    QByteArray platformOption("-platform");
    QByteArray platformValue(platform);
    if (!platform.isEmpty()) {
        arguments.push_back(platformOption.data());
        arguments.push_back(platformValue.data());
    }
    arguments.push_back(nullptr);
    int argumentCount = static_cast<int>(arguments.size()) - 1;
    QApplication app(argumentCount, arguments.data());
    if (const QString note = parlune::app::platformNote(platform, QGuiApplication::platformName()); !note.isEmpty())
        parlune::console::write(std::string(parlune::console::kApp) + note.toStdString());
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
