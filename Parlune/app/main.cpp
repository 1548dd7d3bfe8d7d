#include <QApplication>
#include <QQuickStyle>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/ProductionServices.h"
#include "Parlune/session/AppViewModel.h"
#include "ParluneQmlPlugins.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlune"));
    QApplication::setOrganizationName(QStringLiteral("Parlune"));
    QApplication::setQuitOnLastWindowClosed(false);  // closing windows never quits; the quit controller does
    QQuickStyle::setStyle(QStringLiteral("Fusion")); // follows the desktop palette, light or dark

    parlune::app::ProductionServices services;
    parlune::session::AppViewModel::Dependencies dependencies;
    dependencies.prepareDownloadedModels = true; // models already on disk load at launch
    parlune::session::AppViewModel viewModel(services.complete(std::move(dependencies)));
    parlune::app::ParluneApplication::Options options;
    options.meetingIntelligence = services.meetingIntelligence();
    options.translationManager = viewModel.dependencies().translationManager.get();
    return parlune::app::runApplication(viewModel, options);
}
