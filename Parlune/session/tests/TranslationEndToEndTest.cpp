// A caption translated end to end: a tiny Gemma 3 folder in the real layout with the real Gemma 3
// tokenizer, loaded by the start's model preparation into the local translation manager, and the
// caption of a spoken phrase translated by the worker through the production translate operation.

#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Parlune/app/ProductionServices.h"
#include "Parlune/captions/ParagraphNormalizer.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/LocalTranslation.h"
#include "Parlune/speech/LocalTranslationManager.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/Text.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "tools/make-test-lm/TestLanguageModels.h"

using namespace parlune;
using parlune::session::AppViewModel;
namespace lm = parlune::language_model;
namespace fs = std::filesystem;

namespace {

// The item keys read here must match those in the messages built by translationMessages. For
// "Guten Morgen" with the codes de and en, the user turn asks to translate the following text from
// de to en, then has a blank line and the trimmed phrase; the generation prompt opens the model's
// turn after it.
constexpr const char* chatTemplate =
    "{{ bos_token }}{% for message in messages %}<start_of_turn>user\n"
    "{% for item in message['content'] %}Translate the following text from {{ item['source_lang_code'] }} "
    "to {{ item['target_lang_code'] }}.\n\n{{ item['text'] | trim }}{% endfor %}<end_of_turn>\n{% endfor %}"
    "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}";

fs::path tokenizerFixture()
{
    // Without the variable the path is relative to the working directory; the test checks that the
    // tokenizer exists before using it.
    const char* dir = std::getenv("PARLUNE_FIXTURES_DIR");
    return fs::path(dir ? dir : "") / "tokenizer-gemma3-3.7.2";
}

// The model's greedy output for `request`, made to end where it first shows text: the next token is
// declared an end of sequence in the folder's configuration. Empty when this seed shows none.
std::string endAtFirstText(const fs::path& folder, const speech::LocalTranslationRequest& request)
{
    // Generates by hand what the production translation should later produce, always taking the
    // greedy token, so the expected text is computed from the same folder and not written into the
    // test.
    const lm::Tokenizer tokenizer = lm::Tokenizer::load(folder);
    const lm::ModelContext context = lm::loadModelContext({folder, {"<end_of_turn>"}, std::nullopt});
    const auto prompt = tokenizer.applyChatTemplate(speech::translationMessages(request));
    // The state carries the tokens already seen: the whole prompt goes in once, and after that
    // each forward call gets just the newest token.
    auto state = context.model->newState();
    auto logits = context.model->forward(prompt, *state);
    std::vector<lm::TokenId> output;
    for (;;) {
        const lm::TokenId next = lm::greedyToken(logits);
        // Gives up when the model ends by itself before the text has appeared, or once more than
        // 32 tokens have been collected, so the loop is bounded.
        if (context.isEndOfSequence(next) || output.size() > 32)
            return {};
        // The ending token must not have occurred earlier in the output. With tokens 7, 9 and then
        // 7 again, declaring 7 an end would stop the generation at its very first token.
        if (!text::isBlank(tokenizer.decode(output, true)) &&
            std::find(output.begin(), output.end(), next) == output.end()) {
            // The file is parsed completely before the next stream truncates it for writing. Both
            // streams are temporaries, closed at the end of their statements, so a later load
            // reads the finished configuration.
            nlohmann::json config = nlohmann::json::parse(std::ifstream(folder / "config.json"));
            config["eos_token_id"].push_back(next);
            std::ofstream(folder / "config.json") << config.dump(1);
            return text::trimmed(tokenizer.decode(output, true));
        }
        output.push_back(next);
        const lm::TokenId one[1] = {next};
        logits = context.model->forward(one, *state);
    }
}

// Takes the path by value so that the coroutine keeps its own copy, independent of the lambda that
// calls it.
QCoro::Task<models::CachedModelDirectories> foundAt(fs::path translation)
{
    co_return models::CachedModelDirectories{std::nullopt, std::nullopt, translation};
}

QCoro::Task<std::string> spoken()
{
    co_return "Guten Morgen";
}

} // namespace

// Combines a fake recording and a fixed transcription with the production loading and translation,
// so that the only real model work is the translation under test.
class TranslationEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void aSpokenCaptionIsTranslatedByTheLocalModel()
    {
        // On a CI machine a missing fixture is a failure, so the test cannot silently drop out
        // there; elsewhere it is skipped.
        if (!fs::exists(tokenizerFixture() / "tokenizer.json")) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                QFAIL("the Gemma 3 tokenizer fixture is missing");
            QSKIP("the Gemma 3 tokenizer fixture is missing");
        }
        testing::TemporaryFolder folder("translation-e2e");
        const fs::path model = folder.path() / "translategemma";
        test_models::FixtureOptions options;
        options.tokenizerFolder = tokenizerFixture();
        options.seed = 3; // a seed whose greedy output shows text after a few tokens
        test_models::writeTinyGemma3(model, options);
        // The template has to be in place before endAtFirstText, which loads the tokenizer from
        // this folder and applies it.
        std::ofstream(model / "chat_template.jinja") << chatTemplate;
        // This must come before the session starts, because it changes the end tokens in the
        // configuration that the start then loads. The phrase and the source language must equal
        // what spoken() returns and what the settings hold, or the prompts would differ and so
        // would the output.
        const std::string expected =
            endAtFirstText(model, speech::LocalTranslationRequest::make("Guten Morgen", "de", "en"));
        QVERIFY(!expected.empty());

        auto manager = std::make_shared<speech::LocalTranslationManager>();
        // Only the translate operation is taken from these services, so the capture and the speech
        // runtime are null. The same manager goes to the preparation below: one loads the model
        // into it, the other translates with it.
        const session::RecordingServices production = app::productionRecordingServices(nullptr, nullptr, manager);
        const models::ModelPreparationServices productionPreparation =
            app::productionModelPreparationServices(nullptr, manager);

        auto defaults = std::make_shared<InMemoryPreferences>();
        defaults->set(keys::sourceLanguage, "de");
        AppSettings settings(defaults, false);
        settings.setTranslationMethod(TranslationMethod::localModel);
        auto recording = testing::makeFakeRecording();
        recording->transcribe = [](const speech::LocalSpeechSegmenter::Update&) { return spoken(); };
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.recording = recording->services(recording);
        dependencies.recording.translate = production.translate;
        dependencies.preparation = testing::readyModelPreparation(folder.path());
        dependencies.preparation.loadTranslation = productionPreparation.loadTranslation;
        // Answers every request with the generated folder, whatever models are required, so
        // nothing is downloaded.
        dependencies.preparation.downloadLocalModelDirectories =
            [model](models::ModelRequirements, models::ModelPreparationServices::ProgressHandler, CancellationToken) {
                return foundAt(model);
            };
        dependencies.transcriptsDirectoryOverride = folder.path();
        AppViewModel viewModel(std::move(dependencies));

        viewModel.toggleRecording();
        // Waits for the start to finish either way; the next check then tells a running recording
        // from a failed start.
        QVERIFY2(QTest::qWaitFor([&] { return !viewModel.isStartingRecording(); }, 60000),
                 qPrintable(viewModel.statusMessage()));
        QVERIFY2(viewModel.isRecording(), qPrintable(viewModel.statusMessage()));
        QCOMPARE(manager->loadedModel(), std::optional(LocalTranslationModel::compact4B));

        recording->play(1.0, 0.2);
        recording->play(1.5, 0);
        // Checks for an empty list before touching its front, and waits until no translation
        // update is pending, so that an unfinished text is not compared.
        auto translated = [&] {
            const auto& items = viewModel.transcriptions();
            return !items.empty() && items.front()->isFinal() && !items.front()->translatedText().isEmpty() &&
                   !items.front()->isTranslationUpdatePending();
        };
        QVERIFY2(QTest::qWaitFor(translated, 120000), qPrintable(viewModel.statusMessage() + QStringLiteral(" / ") +
                                                                 viewModel.localModelError().value_or(QString())));
        // The expected text is the trimmed raw output, so it gets the paragraph normalization
        // before it is compared with the caption.
        QCOMPARE(viewModel.transcriptions().front()->translatedText(),
                 QString::fromStdString(normalizedParagraphs(expected)));
        viewModel.stopRecording();
        // The stop finishes through the event loop, so the test waits for it while the settings
        // and the manager still exist.
        QVERIFY(QTest::qWaitFor([&] { return !viewModel.isRecording(); }, 60000));
    }
};

QTEST_GUILESS_MAIN(TranslationEndToEndTest)
#include "TranslationEndToEndTest.moc"
