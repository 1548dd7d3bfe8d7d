/*
 * Checks the Pocketsphinx engine without running recognition: which locale identifiers it accepts,
 * how model files on disk decide an asset's status, and what opening an incomplete model throws.
 * The model roots contain empty files, since these checks depend on which files exist. The last
 * tests cover free functions that order languages for display and tidy recognized words for
 * captions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Parlune/testing/TemporaryFolder.h"
#include "platform/on_device_speech/PocketsphinxEngine.h"

using namespace parlune::on_device_speech;
namespace fs = std::filesystem;

namespace {

// A model root laid out like the package's, with empty files: enough for the status checks. The
// roots live in a folder that goes away when the tests end.
fs::path fakeModelRoot(bool complete)
{
    // Static, so the folder outlives each call and the paths handed out stay usable until the
    // program ends.
    static const parlune::testing::TemporaryFolder folder("ps-models");
    const fs::path root = folder.path() / (complete ? "complete" : "partial");
    // Calls with the same argument share one path, so each call starts by wiping what the previous
    // one left there.
    fs::remove_all(root);
    fs::create_directories(root / "en-us" / "en-us");
    // The temporary stream creates an empty file and closes it at once.
    std::ofstream(root / "en-us" / "en-us" / "mdef");
    std::ofstream(root / "en-us" / "cmudict-en-us.dict");
    // The language model is the one file the partial root lacks.
    if (complete)
        std::ofstream(root / "en-us" / "en-us.lm.bin");
    return root;
}

} // namespace

TEST(PocketsphinxEngine, MatchesLocaleIdentifiers)
{
    const PocketsphinxEngine engine(fakeModelRoot(true));
    EXPECT_EQ(engine.supportedLocales(), std::vector<std::string>{"en-US"});
    for (const char* id : {"en", "EN", "en-US", "en_us", "en-us"})
        EXPECT_EQ(engine.supportedLocale(id), "en-US") << id;
    // Another region does not fall back to en-US, and "e" and "english" show that a match needs
    // the whole language code, not a shared beginning.
    for (const char* id : {"en-GB", "de", "fr-FR", "e", "", "english"})
        EXPECT_EQ(engine.supportedLocale(id), std::nullopt) << id;
}

TEST(PocketsphinxEngine, ModelFilesDecideTheAssetStatus)
{
    EXPECT_EQ(PocketsphinxEngine(fakeModelRoot(true)).assetStatus("en-US"), AssetInventoryStatus::installed);
    // A locale the engine knows stays supported while its files are incomplete or its root is
    // absent; unsupported is for locales it does not know, even beside a complete model.
    EXPECT_EQ(PocketsphinxEngine(fakeModelRoot(false)).assetStatus("en-US"), AssetInventoryStatus::supported);
    EXPECT_EQ(PocketsphinxEngine(fakeModelRoot(true)).assetStatus("de-DE"), AssetInventoryStatus::unsupported);
    const PocketsphinxEngine missing("/nonexistent/parlune/models");
    EXPECT_EQ(missing.assetStatus("en-US"), AssetInventoryStatus::supported);
    // The audio format is known without any model on disk.
    EXPECT_EQ(missing.bestAvailableAudioFormat("en-US"), (AudioFormat{16000, 1, SampleType::int16}));
    for (const auto& model : PocketsphinxEngine::knownModels("/x"))
        EXPECT_EQ(model.package, "pocketsphinx-en-us");
    // A new user starts on the recognizer only when a model is complete.
    EXPECT_TRUE(PocketsphinxEngine::hasInstalledModel(fakeModelRoot(true)));
    EXPECT_FALSE(PocketsphinxEngine::hasInstalledModel(fakeModelRoot(false)));
    EXPECT_FALSE(PocketsphinxEngine::hasInstalledModel("/nonexistent/parlune/models"));
}

TEST(PocketsphinxEngine, MissingModelCannotBeOpened)
{
    PocketsphinxEngine engine(fakeModelRoot(false));
    try {
        engine.open("en-US");
        FAIL() << "opened without a language model";
    } catch (const OnDeviceSpeechError& error) {
        EXPECT_EQ(error.kind(), OnDeviceSpeechErrorKind::assetsMissing);
        // The message has to name the package, so that the user learns what to install.
        EXPECT_NE(std::string(error.what()).find("pocketsphinx-en-us"), std::string::npos);
    }
}

TEST(PocketsphinxEngine, DisplayNamesAndTheirOrder)
{
    EXPECT_NE(localeDisplayName("en-US"), "en-US");
    EXPECT_FALSE(localeDisplayName("en-US").empty());
    // Case-insensitive, digit runs by value, equal names kept in their order.
    std::vector<OnDeviceSpeechLanguage> languages{
        {"a", "voice 10"}, {"b", "Voice 9"}, {"c", "alpha"}, {"d", "Beta"}, {"e", "alpha"}};
    sortByDisplayName(languages);
    std::vector<std::string> ids;
    for (const auto& language : languages)
        ids.push_back(language.id);
    // Comparing plain characters would put the capitalised names first and "voice 10" before
    // "voice 9"; c stays ahead of e because both are called "alpha".
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "e", "d", "b", "a"}));
}

TEST(PocketsphinxEngine, CaptionWordsDropFillersAndAlternateNumbers)
{
    // The dictionary marks further pronunciations with a number, as in "been(2)", which must not
    // reach a caption. A parenthesis that is not such a suffix stays, as in "(paren".
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"<s>", std::nullopt},      {"</s>", std::nullopt},  {"<sil>", std::nullopt}, {"[NOISE]", std::nullopt},
        {"[SPEECH]", std::nullopt}, {"+NSN+", std::nullopt}, {"been(2)", "been"},     {"read(3)", "read"},
        {"hello", "hello"},         {"don't", "don't"},      {"(paren", "(paren"},
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(captionWord(word), expected) << word;
}
