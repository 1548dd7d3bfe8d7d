// parlune-demo: the application's windows over scripted records, to see and screenshot every view
// without a sound server or model weights.
#include <QApplication>
#include <QDir>
#include <QQuickStyle>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/ProductionServices.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/setup/SetupMetrics.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "ParluneQmlPlugins.h"

namespace {

// The guide's consent card works in the demo, but nothing leaves the machine.
class DroppingSetupTransport final : public parlune::setup::SetupMetricsTransport {
public:
    std::unique_ptr<Send> send(const QNetworkRequest&, const QByteArray&, std::function<void(bool)>) override
    {
        struct Dropped final : Send {
            void cancel() override {}
        };
        return std::make_unique<Dropped>();
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlune Demo"));
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Fusion")); // follows the desktop palette, light or dark

    parlune::session::AppViewModel::Dependencies dependencies;
    dependencies.recording = parlune::testing::scriptedRecordingServices({
        "Good morning everyone and thanks for joining.",
        "Today we look at the release plan for the spring.",
        "Let us start with the open questions from last week.",
    });
    dependencies.preparation = parlune::testing::readyModelPreparation(QDir::tempPath().toStdString());
    dependencies.preparation.missingModels = [](parlune::models::ModelRequirements) {
        return []() -> QCoro::Task<std::vector<parlune::models::ModelCache::Model>> { co_return {}; }();
    };
    dependencies.overlayWindowFactory = parlune::app::captionPanels();
    // The settings window's translation status comes from the installed Apertium pairs.
    dependencies.translationManager = std::make_shared<parlune::speech::OnDeviceTranslationManager>();
    parlune::setup::SetupMetrics::Options reporting;
    reporting.transport = std::make_shared<DroppingSetupTransport>();
    dependencies.setupMetrics =
        std::make_shared<parlune::setup::SetupMetrics>(std::make_shared<parlune::InMemoryPreferences>(), reporting);
    parlune::session::AppViewModel viewModel(std::move(dependencies));

    parlune::app::ParluneApplication::Options options;
    options.translationManager = viewModel.dependencies().translationManager.get();
    return parlune::app::runApplication(viewModel, options);
}
