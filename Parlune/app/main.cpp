#include <QApplication>
#include <QQuickStyle>

#include "Parlune/app/ProductionServices.h"
#include "Parlune/app/MainWindow.h"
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

    return parlune::app::runMainWindow(viewModel);
}
