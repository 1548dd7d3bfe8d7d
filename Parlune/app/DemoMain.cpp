// parlune-demo: the application's windows over scripted records, to see and screenshot every view
// without a sound server or model weights.
#include <QApplication>
#include <QDir>
#include <QQuickStyle>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/ProductionServices.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "ParluneQmlPlugins.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlune Demo"));
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    parlune::session::AppViewModel::Dependencies dependencies;
    dependencies.recording = parlune::testing::scriptedRecordingServices({
        "Good morning everyone and thanks for joining.",
        "Today we look at the release plan for the spring.",
        "Let us start with the open questions from last week.",
    });
    dependencies.preparation = parlune::testing::readyModelPreparation(QDir::tempPath().toStdString());
    dependencies.preparation.missingModels = [](parlune::models::MLXModelRequirements) {
        return []() -> QCoro::Task<std::vector<parlune::models::MLXModelCache::Model>> { co_return {}; }();
    };
    dependencies.overlayWindowFactory = parlune::app::captionPanels();
    parlune::session::AppViewModel viewModel(std::move(dependencies));

    return parlune::app::runApplication(viewModel);
}
