/*
 * Exercises the preference stores: typed reads on the in-memory one, and loading, saving and
 * damage handling on the JSON file. The file tests write a file into a temporary folder, open a
 * PreferenceFile on it, change a value and let the destructor or flush() write, then look at the
 * bytes or reopen. Two failures are kept apart throughout. Content that was read but cannot be
 * used is moved aside and a fresh file started, while a file that could not be read at all stays
 * untouched and the store works from memory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/AtomicFile.h"
#include "core/Error.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/TemporaryFolder.h"

using namespace parlune;
using nlohmann::json;

namespace {

std::string readAll(const std::filesystem::path& file)
{
    // Binary mode and stream iterators return the bytes exactly as stored; a file that cannot be
    // opened gives an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(PreferenceDomain, TypedReadsGiveNothingForOtherTypes)
{
    InMemoryPreferences defaults(
        json{{"flag", true}, {"count", 3}, {"ratio", 0.5}, {"name", "x"}, {"list", json::array({"a"})}});
    EXPECT_EQ(defaults.boolValue("flag"), true);
    EXPECT_EQ(defaults.numberValue("count"), 3.0) << "integers are numbers";
    EXPECT_EQ(defaults.numberValue("ratio"), 0.5);
    EXPECT_EQ(defaults.stringValue("name"), "x");

    // Nothing is converted between types: true does not read as 1, nor 3 as true.
    EXPECT_EQ(defaults.numberValue("flag"), std::nullopt) << "a Boolean is not a number";
    EXPECT_EQ(defaults.boolValue("count"), std::nullopt);
    EXPECT_EQ(defaults.numberValue("name"), std::nullopt);
    EXPECT_EQ(defaults.stringValue("list"), std::nullopt);
    EXPECT_EQ(defaults.boolValue("missing"), std::nullopt);

    defaults.set("name", nullptr);
    EXPECT_FALSE(defaults.contains("name")) << "setting null removes the key";
}

TEST(PreferenceFile, ValuesKeepTheirTypesAcrossLaunches)
{
    parlune::testing::TemporaryFolder folder;
    // The "config" folder does not exist yet, so the store has to create it; its mode is checked
    // at the end.
    const auto file = folder.path() / "config" / "com.example.test.json";
    const json list = json::array({"alpha", "β"});
    const json nested = {{"inner", 1}};
    {
        PreferenceFile defaults(file);
        defaults.set("flag", false);
        defaults.set("integer", 42);
        defaults.set("whole", 15.0);
        defaults.set("fraction", 0.85);
        defaults.set("text", "");
        defaults.set("list", list);
        defaults.set("dictionary", nested);
        defaults.set("gone", "soon");
        defaults.remove("gone");
    } // the destructor writes what is pending

    // A second object has nothing but the file to go by, so these checks cover what was really
    // written.
    PreferenceFile reopened(file);
    EXPECT_EQ(reopened.object("flag"), json(false));
    EXPECT_TRUE(reopened.object("integer")->is_number_integer());
    EXPECT_TRUE(reopened.object("whole")->is_number_float()) << "15.0 must not come back as the integer 15";
    EXPECT_EQ(reopened.numberValue("whole"), 15.0);
    EXPECT_EQ(reopened.numberValue("fraction"), 0.85);
    EXPECT_EQ(reopened.stringValue("text"), "");
    EXPECT_EQ(reopened.object("list"), list);
    EXPECT_EQ(reopened.object("dictionary"), nested);
    EXPECT_FALSE(reopened.contains("gone"));

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Masking with 0777 drops the file type bits. Preferences are for their owner alone: 0600 for
    // the file, 0700 for the folder made for it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(PreferenceFile, FlushPutsEveryWriteOnDisk)
{
    parlune::testing::TemporaryFolder folder;
    const auto file = folder.path() / "prefs.json";
    PreferenceFile defaults(file);
    for (int i = 0; i < 200; ++i)
        defaults.set("slider", i * 0.5);
    defaults.flush();
    // The last write is 199 * 0.5 = 99.5. The store is still alive here, so flush() and not the
    // destructor put it on disk.
    EXPECT_EQ(json::parse(readAll(file)).at("slider"), 99.5);
}

TEST(PreferenceFile, AnUnreadableFileIsKeptAsideNotOverwritten)
{
    parlune::testing::TemporaryFolder folder;
    const auto file = folder.path() / "prefs.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // store opens the file.
    std::ofstream(file) << "{ \"overlayOpacity\": 0.5, broken";
    parlune::testing::ConsoleCapture consoleText;
    {
        PreferenceFile defaults(file);
        EXPECT_FALSE(defaults.contains("overlayOpacity"));
        defaults.set("showOverlay", true);
    }
    auto aside = file;
    // Appending with += gives "prefs.json.corrupt"; the / operator would name a child of the file
    // instead.
    aside += ".corrupt";
    EXPECT_EQ(readAll(aside), "{ \"overlayOpacity\": 0.5, broken");
    EXPECT_EQ(json::parse(readAll(file)), json({{"showOverlay", true}}));
    EXPECT_NE(consoleText.text().find("[Preferences]"), std::string::npos);

    // Damaged again, twice: each damaged file is kept beside the ones before it.
    for (const char* text : {"second damage", "third damage"}) {
        // Truncating replaces the good file left by the step before. The first damaged copy has no
        // number, so these two become ".corrupt.2" and ".corrupt.3".
        std::ofstream(file, std::ios::trunc) << text;
        PreferenceFile defaults(file);
        EXPECT_FALSE(defaults.contains("showOverlay"));
    }
    EXPECT_EQ(readAll(aside), "{ \"overlayOpacity\": 0.5, broken");
    EXPECT_EQ(readAll(folder.path() / "prefs.json.corrupt.2"), "second damage");
    EXPECT_EQ(readAll(folder.path() / "prefs.json.corrupt.3"), "third damage");
    EXPECT_NE(consoleText.text().find("kept as " + (folder.path() / "prefs.json.corrupt.3").string()),
              std::string::npos);
}

// `levels` containers, the file's own object counting as one: {"v": [[ … ]]}.
std::string nestedFile(int levels)
{
    // The object takes one level and the brackets the rest: 3 gives {"v": [[]]}. Needs at least 2,
    // since 1 would leave "v" without a value.
    return R"({"v": )" + std::string(std::size_t(levels - 1), '[') + std::string(std::size_t(levels - 1), ']') + "}";
}

TEST(PreferenceFile, AnOverDeepFileIsKeptAsideLikeAnUnreadableOne)
{
    struct Case {
        int levels;
        bool kept;
    };
    // 64 levels is the deepest file accepted and 65 the first turned away. The 200000 row makes
    // sure extreme depth ends in the same orderly way and not in a crash.
    for (const Case c : {Case{64, true}, Case{65, false}, Case{200000, false}}) {
        parlune::testing::TemporaryFolder folder;
        const auto file = folder.path() / "prefs.json";
        const std::string text = nestedFile(c.levels);
        std::ofstream(file) << text;
        parlune::testing::ConsoleCapture consoleText;
        {
            PreferenceFile defaults(file);
            EXPECT_EQ(defaults.contains("v"), c.kept) << c.levels;
            defaults.set("showOverlay", true);
        }
        auto aside = file;
        aside += ".corrupt";
        EXPECT_EQ(std::filesystem::exists(aside), !c.kept) << c.levels;
        if (!c.kept) {
            // The copy put aside must hold the full original text, however deep.
            EXPECT_EQ(readAll(aside), text) << c.levels;
        }
        // Reopening works every time: the damaged file no longer stands in the way.
        PreferenceFile reopened(file);
        EXPECT_EQ(reopened.boolValue("showOverlay"), true) << c.levels;
        EXPECT_EQ(reopened.contains("v"), c.kept) << c.levels;
    }
}

TEST(PreferenceFile, RewritesKeepNestedValuesTheSizeTheyWereRead)
{
    parlune::testing::TemporaryFolder folder;
    const auto file = folder.path() / "prefs.json";
    // 10 KB: 80 lists nested 60 deep, half a megabyte once indented level by level.
    std::string deep = std::string(59, '[') + "1" + std::string(59, ']');
    // Each list is 59 + 1 + 59 = 119 bytes. With the outer list and the object the nesting comes
    // to 61 levels, within the 64 a file may have.
    std::string text = R"({"v": [)";
    for (int i = 0; i < 80; ++i)
        text += (i ? "," : "") + deep;
    text += "]}";
    std::ofstream(file) << text;
    // Every round reads and rewrites the file, so growth on rewriting would add up over the three.
    for (int round = 0; round < 3; ++round) {
        PreferenceFile defaults(file);
        defaults.set("round", round);
    }
    const std::string written = readAll(file);
    // 40 bytes leave room for the added "round" entry but not for indenting the nested lists.
    EXPECT_LT(written.size(), text.size() + 40);
    EXPECT_EQ(json::parse(written).at("v"), json::parse(text).at("v"));
}

TEST(PreferenceFile, AFileThatCannotBeReadIsNeverReplaced)
{
    parlune::testing::TemporaryFolder folder;
    const auto file = folder.path() / "prefs.json";
    const std::string original = R"({"showOverlay": true, "overlayOpacity": 0.5})";
    std::ofstream(file) << original;
    parlune::testing::ConsoleCapture consoleText;
    {
        // The read fails as it does for a file this user may not read (which root always may).
        PreferenceFile defaults(file, [](const std::filesystem::path& path) -> std::string {
            // The injected reader throws before any content is seen, so the store cannot know what
            // it would be replacing. That is why writing is switched off instead of the file being
            // moved aside.
            throw FileError(FileErrorKind::read, path, EACCES);
        });
        EXPECT_FALSE(defaults.canWrite());
        defaults.set("showOverlay", false);
        EXPECT_EQ(defaults.boolValue("showOverlay"), false) << "the value still holds for this run";
        // Neither this flush nor the destructor at the end of the block may touch the file.
        defaults.flush();
    }
    EXPECT_EQ(readAll(file), original);
    EXPECT_NE(consoleText.text().find("changes will not be saved"), std::string::npos);
    // With the default reader the same file is writable, so the refusal came from the failed read
    // and not from the file itself.
    EXPECT_TRUE(PreferenceFile(file).canWrite());
}

TEST(PreferenceFile, AFolderInPlaceOfTheFileIsLeftAlone)
{
    parlune::testing::TemporaryFolder folder;
    const auto file = folder.path() / "prefs.json";
    // Something exists at the path but it is no preference file; it must be neither renamed nor
    // replaced.
    std::filesystem::create_directory(file);
    parlune::testing::ConsoleCapture consoleText;
    {
        PreferenceFile defaults(file);
        defaults.set("showOverlay", false);
        EXPECT_EQ(defaults.boolValue("showOverlay"), false) << "the value still holds for this run";
    }
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(PreferenceFile, DomainFilesLiveInTheConfigurationFolder)
{
    parlune::testing::TemporaryFolder folder;
    ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    EXPECT_EQ(PreferenceFile::fileForDomain("com.parlune.app"), folder.path() / "com.parlune.app.json");
    EXPECT_EQ(PreferenceFile::fileForDomain("Quorvane"), folder.path() / "Quorvane.json");
    // A domain has to be one plain path component. A name such as "../escape" would otherwise lead
    // out of the configuration folder.
    for (const char* bad : {"", ".", "..", "../escape", "a/b"})
        EXPECT_THROW(PreferenceFile::fileForDomain(bad), Error) << bad;
    ::unsetenv("XDG_CONFIG_HOME");
}
