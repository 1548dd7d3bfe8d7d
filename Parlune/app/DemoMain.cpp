// parlune-demo: the application's windows over scripted records, to see and screenshot every view
// without a sound server or model weights. It keeps its preferences and context library in memory
// and in a temporary folder, so it never changes the user's.
#include <QApplication>
#include <QDir>
#include <QQuickStyle>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <sstream>

#include "Parlune/app/ApplicationIdentity.h"
#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/ProductionServices.h"
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/intelligence/LocalNotesModel.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/session/IntelligenceMeetingNotes.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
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

// The local notes model's stand-in: it counts about four bytes a token and answers one line, so
// preparing the local provider succeeds at once.
class ScriptedNotesModel final : public parlune::intelligence::LocalNotesModel {
public:
    std::size_t tokenCount(std::string_view text) const override { return text.size() / 4 + 1; }
    std::vector<parlune::language_model::TokenId> chatTokens(const nlohmann::json& messages) const override
    {
        return std::vector<parlune::language_model::TokenId>(tokenCount(messages.dump()), 0);
    }
    parlune::language_model::GenerationCompletion
    generate(std::span<const parlune::language_model::TokenId> prompt,
             const parlune::language_model::GenerateParameters&, const parlune::CancellationToken&,
             const parlune::language_model::GenerationHandler& handler) override
    {
        parlune::language_model::GenerationCompletion done;
        done.promptTokens = static_cast<int>(prompt.size());
        done.generatedTokens = 1;
        if (handler) {
            handler(parlune::language_model::ChunkEvent{"Ready."});
            handler(parlune::language_model::CompletionEvent{done});
        }
        return done;
    }
};

// Scripted meeting notes: a summary citing the transcript's first and last turns by their headers
// ("[T1 | 09:00:01] …"), so the notes' references match real turns.
QCoro::Task<std::string> scriptedNotes(std::string transcript)
{
    std::vector<std::pair<std::string, std::string>> turns; // header, first line of speech
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t close = line.find(']');
        if (line.rfind("[T", 0) != 0 || close == std::string::npos)
            continue;
        std::string speech;
        std::getline(lines, speech);
        turns.emplace_back(line.substr(0, close + 1), speech);
    }
    std::string notes = "## Summary\n";
    if (turns.empty()) {
        notes += "- The conversation had no turns to summarise.\n";
        co_return notes;
    }
    notes += "- The meeting opened with \"" + turns.front().second + "\" " + turns.front().first + "\n";
    notes += "- " + std::to_string(turns.size()) + " turns were recorded (scripted demo notes).\n\n";
    notes += "## Follow-ups\n- Pick up from \"" + turns.back().second + "\" " + turns.back().first + "\n";
    co_return notes;
}

QCoro::Task<std::string> scriptedSummary(std::string text)
{
    co_return "A demo summary of: " + text.substr(0, 160);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlune Demo"));
    QApplication::setWindowIcon(parlune::app::applicationIcon());
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Fusion")); // follows the desktop palette, light or dark

    QTemporaryDir contextFolder;
    parlune::AppSettings settings(std::make_shared<parlune::InMemoryPreferences>(), false);
    // The scripted records stand in for the local engine; the on-device one is not part of the demo.
    settings.setTranscriptionEngine(parlune::TranscriptionEngine::localModel);

    parlune::intelligence::MeetingIntelligenceViewModel::Options notesOptions;
    notesOptions.engine.loader = [](const parlune::CancellationToken&, const auto&) {
        return std::make_shared<ScriptedNotesModel>();
    };
    notesOptions.notesGenerator = [](std::string transcript, std::string,
                                     parlune::intelligence::MeetingIntelligenceProvider,
                                     parlune::CancellationToken) { return scriptedNotes(std::move(transcript)); };
    notesOptions.fileSummarizer = [](parlune::context::ContextExcerpt excerpt,
                                     parlune::intelligence::MeetingIntelligenceProvider,
                                     parlune::CancellationToken) { return scriptedSummary(std::move(excerpt.text)); };
    auto notes = std::make_shared<parlune::intelligence::MeetingIntelligenceViewModel>(
        settings.preferencesPointer(),
        std::make_shared<parlune::context::ContextMemoryStore>(contextFolder.path().toStdString()),
        std::move(notesOptions));
    notes->setProvider(parlune::intelligence::MeetingIntelligenceProvider::localModel);

    parlune::session::AppViewModel::Dependencies dependencies;
    dependencies.settings = &settings;
    dependencies.meetingIntelligence = parlune::session::meetingNotesOver(notes);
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
    options.meetingIntelligence = notes.get();
    return parlune::app::runApplication(viewModel, options);
}
