// A real translation run: a tiny Gemma 3 folder in the layout of the 4-bit checkpoints with the real
// Gemma 3 tokenizer and a chat template that reads the typed message members, loaded by the default
// loader, against a greedy loop written here over the runtime's forward pass.

#include "Parlune/speech/LocalTranslationManager.h"
#include "Parlune/speech/tests/TranslationFixtures.h"
#include "core/Text.h"
#include "Parlune/models/ModelCache.h"
#include "platform/model_hub/testing/FakeHub.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "tools/make-test-lm/TestLanguageModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace parlune::speech;
namespace lm = parlune::language_model;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTemplate =
    "{{ bos_token }}{% for message in messages %}<start_of_turn>user\n"
    "{% for item in message['content'] %}Translate the following text from {{ item['source_lang_code'] }} "
    "to {{ item['target_lang_code'] }}.\n\n{{ item['text'] | trim }}{% endfor %}<end_of_turn>\n{% endfor %}"
    "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}";

class LocalTranslationRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_GEMMA_TOKENIZER();
        m_folder = fs::temp_directory_path() / ("parlune-translation-run-" + std::to_string(::getpid()));
        fs::remove_all(m_folder);
        parlune::test_models::FixtureOptions options;
        options.tokenizerFolder = fixtures::gemmaTokenizerFolder();
        // A seed whose greedy output moves to a new token after a few (many repeat one token forever).
        options.seed = 3;
        parlune::test_models::writeTinyGemma3(m_folder, options);
        std::ofstream(m_folder / "chat_template.jinja") << kTemplate;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Declares `id` an end of sequence in the folder's config.json, as a model's files may.
    void addEndOfSequence(lm::TokenId id)
    {
        nlohmann::json config = nlohmann::json::parse(std::ifstream(m_folder / "config.json"));
        config["eos_token_id"].push_back(id);
        std::ofstream(m_folder / "config.json") << config.dump(1);
    }

    // Loads the fixture folder as the compact model, the way the translation path does.
    void loadFixtureModel(LocalTranslationManager& manager)
    {
        manager.acquireOperation();
        manager.load(parlune::models::LocalTranslationModel::compact4B, m_folder, {});
        manager.releaseOperation();
    }

    fs::path m_folder;
};

TEST_F(LocalTranslationRun, RendersTheModelsTemplateAndReturnsTheGreedyOutputDecodedAndTrimmed)
{
    const auto request = LocalTranslationRequest::make("  Guten Morgen ", "de_DE", "en-US");
    const lm::Tokenizer tokenizer = lm::Tokenizer::load(m_folder);
    EXPECT_EQ(tokenizer.renderChatTemplate(translationMessages(request)),
              "<bos><start_of_turn>user\nTranslate the following text from de to en.\n\nGuten Morgen<end_of_turn>\n"
              "<start_of_turn>model\n");

    // The reference: greedy tokens after the rendered prompt, until the output has visible text.
    lm::ModelConfiguration configuration{m_folder, {"<end_of_turn>"}, std::nullopt};
    std::vector<lm::TokenId> output;
    lm::TokenId next = 0;
    {
        const lm::ModelContext context = lm::loadModelContext(configuration);
        const auto prompt = tokenizer.applyChatTemplate(translationMessages(request));
        auto state = context.model->newState();
        auto logits = context.model->forward(prompt, *state);
        for (;;) {
            next = lm::greedyToken(logits);
            ASSERT_FALSE(context.isEndOfSequence(next)) << "this seed ends before any text";
            if (!parlune::text::isBlank(tokenizer.decode(output, true)) &&
                std::find(output.begin(), output.end(), next) == output.end())
                break;
            ASSERT_LT(output.size(), 32u) << "no visible text from this seed: " << ::testing::PrintToString(output);
            output.push_back(next);
            const lm::TokenId one[1] = {next};
            logits = context.model->forward(one, *state);
        }
    }
    // The model ends where the reference stopped.
    addEndOfSequence(next);
    const std::string expected = parlune::text::trimmed(tokenizer.decode(output, true));

    LocalTranslationManager manager;
    loadFixtureModel(manager);
    EXPECT_EQ(manager.translate("  Guten Morgen ", "de_DE", "en-US"), std::optional<std::string>(expected));
}

TEST_F(LocalTranslationRun, AModelThatNeverEndsFailsAtTheTokenLimit)
{
    // Without a usable end of sequence (the seeded model does not produce one), generation runs to
    // the 512 token limit.
    LocalTranslationManager manager;
    loadFixtureModel(manager);
    try {
        manager.translate("Guten Morgen", "de", "en");
        ADD_FAILURE() << "a translation came back";
    } catch (const LocalTranslationError& e) {
        EXPECT_EQ(e.kind(), LocalTranslationErrorKind::outputTooLong);
    }
}

TEST_F(LocalTranslationRun, AFolderWithoutAChatTemplateFailsWithTheTokenizersError)
{
    fs::remove(m_folder / "chat_template.jinja");
    nlohmann::json config = nlohmann::json::parse(std::ifstream(m_folder / "tokenizer_config.json"));
    config.erase("chat_template");
    std::ofstream(m_folder / "tokenizer_config.json") << config.dump(1);

    LocalTranslationManager manager;
    loadFixtureModel(manager);
    try {
        manager.translate("Guten Morgen", "de", "en");
        ADD_FAILURE() << "a translation came back";
    } catch (const lm::TokenizerError& e) {
        EXPECT_EQ(e.kind(), lm::TokenizerErrorKind::missingChatTemplate);
    }
}

// A translation before any model is on disk downloads the pinned repository from the hub into the
// hub cache, and reports that download's progress.
TEST_F(LocalTranslationRun, ATranslationThatDownloadsTheModelReportsTheDownload)
{
    using parlune::models::ModelCache;
    using Phase = parlune::models::ModelDownload::ProgressUpdate::Phase;
    const auto compact = ModelCache::Model::translation(parlune::models::LocalTranslationModel::compact4B);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(m_folder)) {
        std::stringstream contents;
        contents << std::ifstream(entry.path(), std::ios::binary).rdbuf();
        files[entry.path().filename().string()] = contents.str();
    }
    parlune::hub::testing::FakeHub hub;
    hub.addRepository(compact.repositoryID(), compact.revision(), files, "");
    const fs::path cache = m_folder.string() + "-cache";
    ::setenv("HF_HUB_CACHE", cache.c_str(), 1);
    ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);

    std::mutex lock;
    std::vector<parlune::models::ModelDownload::ProgressUpdate> updates;
    LocalTranslationManager manager(loadTranslationModel, [&](const auto& update) {
        std::lock_guard hold(lock);
        updates.push_back(update);
    });
    try {
        manager.translate("Guten Morgen", "de", "en");
    } catch (const LocalTranslationError& e) {
        EXPECT_EQ(e.kind(), LocalTranslationErrorKind::outputTooLong); // this seed never ends
    }
    ::unsetenv("HF_HUB_CACHE");
    ::unsetenv("HF_ENDPOINT");
    fs::remove_all(cache);

    EXPECT_EQ(manager.loadedModel(), parlune::models::LocalTranslationModel::compact4B);
    EXPECT_EQ(hub.downloadCount(compact.repositoryID(), "config.json"), 1);
    ASSERT_FALSE(updates.empty());
    std::set<Phase> phases;
    for (const auto& update : updates) {
        EXPECT_EQ(update.model, compact);
        phases.insert(update.phase);
    }
    EXPECT_TRUE(phases.contains(Phase::downloading));
    EXPECT_EQ(updates.back().phase, Phase::ready);
}

} // namespace
