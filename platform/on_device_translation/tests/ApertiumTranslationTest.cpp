/*
 * Exercises the process layer with ordinary system programs and the Apertium layer with a
 * throwaway data folder, so most checks need no Apertium installation. Child programs are run
 * through runProcess and Pipeline and judged by their output, exit code or the kind of error
 * thrown. The tests that translate with the real eng-spa data, or compare with Apertium's own
 * formatters, skip themselves when these are not installed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/on_device_translation/ApertiumTranslation.h"
#include "platform/on_device_translation/Subprocess.h"

using namespace parlune::on_device_translation;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A fresh folder for one test, deleted with everything in it when the object goes out of scope.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/parlune-apertium-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TemporaryFolder() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A data folder holding only the English→Spanish mode.
struct FakeDataFolder {
    TemporaryFolder folder;
    FakeDataFolder()
    {
        fs::create_directories(folder.path() / "modes");
        // The name of the file is what marks the pair as installed; the availability tests do not
        // depend on the command inside.
        std::ofstream(folder.path() / "modes" / "eng-spa.mode") << "cat\n";
    }
    std::string path() const { return folder.path().string(); }
};

// Both the command and the mode file are needed: either may be present without the other.
bool realEnglishSpanishInstalled()
{
    return !findExecutable("apertium").empty() && fs::exists("/usr/share/apertium/modes/eng-spa.mode");
}

} // namespace

TEST(Subprocess, ArgumentsReachTheProgramUnchangedAndInputArrivesOnStdin)
{
    // A shell would run the substitution, expand the star and strip the quotes, so an unchanged
    // echo shows that no shell touched the argument.
    const std::string tricky = "$(touch /tmp/parlune-never); *; 'quoted' \"x\"";
    auto echoed = runProcess({"printf", "%s", tricky}, {}, 10s, {});
    EXPECT_EQ(echoed.exitCode, 0);
    EXPECT_EQ(echoed.output, tricky);

    // Larger than any pipe buffer both ways, so writing and reading must interleave.
    std::string big(3 << 20, 'a');
    // Newlines at 0, 97, 194 and so on break up the run of equal bytes, in which swapped blocks
    // would go unnoticed.
    for (std::size_t i = 0; i < big.size(); i += 97)
        big[i] = '\n';
    // The 3 MiB that come back are far below the bound for this input, 64 KiB plus 24 MiB.
    auto copied = runProcess({"cat"}, big, 30s, {});
    EXPECT_EQ(copied.exitCode, 0);
    EXPECT_EQ(copied.output, big);

    // A non-zero exit is not an exception in runProcess; callers have to look at exitCode
    // themselves.
    auto failed = runProcess({"sh", "-c", "echo oops >&2; exit 3"}, {}, 10s, {});
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_EQ(failed.errorOutput, "oops\n");
}

TEST(Subprocess, TimeBoundAndCancellationKillTheProgramAndItsChildren)
{
    TemporaryFolder folder;
    const auto marker = folder.path() / "grandchild-ran";
    // The grandchild would write the marker after one second unless the whole group is killed.
    const std::string script = "(sleep 1; touch '" + marker.string() + "') & sleep 30";
    try {
        // The 200 ms end well before the grandchild's one-second sleep, so the kill has to reach
        // it while it is still waiting.
        runProcess({"sh", "-c", script}, {}, 200ms, {});
        FAIL() << "no time-out";
    } catch (const TranslationError& e) {
        EXPECT_EQ(e.kind(), TranslationErrorKind::timedOut);
    }
    // Closing its output does not end a program; the bound still holds.
    EXPECT_THROW(runProcess({"sh", "-c", "exec >&- 2>&-; sleep 30"}, {}, 300ms, {}), TranslationError);
    parlune::CancellationToken token;
    // Cancelled before the call: the program is still started, and the first pass of the loop
    // kills it.
    token.cancel();
    EXPECT_THROW(runProcess({"sleep", "30"}, {}, 30s, token), parlune::CancelledError);
    // Waits past the moment at which a surviving grandchild would have written the marker;
    // checking earlier would prove nothing.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(fs::exists(marker));

    try {
        // The PATH lookup fails before anything is spawned, which is reported as engineFailed and
        // not as a time-out.
        runProcess({"parlune-no-such-program"}, {}, 1s, {});
        FAIL() << "started a missing program";
    } catch (const TranslationError& e) {
        EXPECT_EQ(e.kind(), TranslationErrorKind::engineFailed);
    }
}

TEST(Subprocess, AStageFloodingItsOutputIsStoppedAtTheBound)
{
    // Each would run until the time bound, its output gathered all the while.
    struct Case {
        const char* name;
        std::string script;
    };
    // For the 9-byte input used below, the bound is 65608 bytes. The third case writes 40000 to
    // each stream, 80000 in total, and then sleeps, so only the shared count can stop it before
    // the time bound.
    const std::vector<Case> cases = {
        {"stdout", "yes flood"},
        {"stderr", "yes flood >&2"},
        {"both, each below the bound", "head -c 40000 /dev/zero; head -c 40000 /dev/zero >&2; sleep 30"},
    };
    for (const auto& c : cases) {
        try {
            runProcess({"sh", "-c", c.script}, "a caption", 30s, {});
            ADD_FAILURE() << c.name << ": ended";
        } catch (const TranslationError& e) {
            EXPECT_EQ(e.kind(), TranslationErrorKind::engineFailed) << c.name << ": " << e.what();
        }
    }
    // Output up to the bound is an answer.
    const auto within =
        runProcess({"sh", "-c", "head -c " + std::to_string(outputBound(3)) + " /dev/zero"}, "abc", 30s, {});
    // For 3 bytes the bound is 65536 + 24 = 65560. Exactly that many bytes must pass, since only
    // output above the bound is refused.
    EXPECT_EQ(within.output.size(), outputBound(3));

    Pipeline pipeline({{"sh", "-c", "cat >/dev/null & yes flood"}});
    try {
        // The flood contains no zero byte, so the answer never ends and must be cut off by size.
        // With its terminator the request has 10 bytes, for a bound of 65616.
        pipeline.exchange(std::string("a caption") + '\0', '\0', 30s, {});
        ADD_FAILURE() << "the pipeline's answer had no bound";
    } catch (const TranslationError& e) {
        EXPECT_EQ(e.kind(), TranslationErrorKind::engineFailed) << e.what();
    }
    // A pipeline that has passed the bound is dead for good; a caller needs a new one.
    EXPECT_FALSE(pipeline.isAlive());
}

TEST(Subprocess, ChildrenGetNoCredentialOfOurEnvironment)
{
    ::setenv("OPENAI_API_KEY", "sk-parlune-test-secret", 1);
    ::setenv("GITHUB_TOKEN", "ghp-parlune-test-secret", 1);
    ::setenv("LC_MESSAGES", "C", 1);
    const auto printed = runProcess({"env"}, {}, 10s, {});
    // The zero byte printed after the environment ends the answer. The last cat keeps stdin open
    // and the stage running, so the request can be written in full.
    Pipeline pipeline({{"sh", "-c", "env; printf '\\0'; cat >/dev/null"}});
    const std::string piped = pipeline.exchange(std::string("x") + '\0', '\0', 10s, {});
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("GITHUB_TOKEN");
    // One-shot programs and pipeline stages are both checked, as each kind is started by its own
    // code path.
    for (const std::string& environment : {printed.output, piped}) {
        // Both values set above contain this word, so a single search covers the two variables.
        EXPECT_EQ(environment.find("secret"), std::string::npos) << environment;
        EXPECT_NE(environment.find("PATH="), std::string::npos) << environment;
        // Shows that the locale is passed on, which a child with an empty environment would fail.
        EXPECT_NE(environment.find("LC_MESSAGES=C"), std::string::npos) << environment;
    }
}

TEST(ApertiumEngine, InstalledSupportedAndUnsupportedPairs)
{
    FakeDataFolder data;
    // The options are given in order: command, data folder, time-out. warm keeps its default.
    ApertiumEngine engine({"apertium", data.path(), 10s});
    struct Case {
        LanguagePair pair;
        Availability expected;
    };
    // Regions do not matter: en-US to es-MX finds the eng-spa mode. Direction does: es to en is
    // only supported, because the folder holds one direction, and en to eo is supported while eo
    // to en is not. Text that is no language code gives unsupported and does not throw.
    const Case cases[] = {
        {{"en", "es"}, Availability::installed},           {{"en-US", "es-MX"}, Availability::installed},
        {{"es", "en"}, Availability::supported},           {{"en", "ca"}, Availability::supported},
        {{"gl", "en"}, Availability::supported},           {{"en", "eo"}, Availability::supported},
        {{"eo", "en"}, Availability::unsupported},         {{"en", "ja"}, Availability::unsupported},
        {{"not a code", "es"}, Availability::unsupported},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine.availability(c.pair), c.expected) << c.pair.source << "→" << c.pair.target;

    EXPECT_NO_THROW(engine.prepare({"en", "es"}));
    try {
        engine.prepare({"en", "ca"});
        FAIL() << "prepared a pair that is not installed";
    } catch (const TranslationError& e) {
        EXPECT_EQ(e.kind(), TranslationErrorKind::notInstalled);
        // The message has to name the package, as that is what the user must install.
        EXPECT_NE(std::string(e.what()).find("apertium-eng-cat"), std::string::npos) << e.what();
    }
    try {
        engine.makeSession({"en", "ja"});
        FAIL() << "made a session for an unsupported pair";
    } catch (const TranslationError& e) {
        EXPECT_EQ(e.kind(), TranslationErrorKind::unsupportedPair);
    }
    // The mode file is there, but without the command the engine as a whole is unavailable.
    EXPECT_FALSE(ApertiumEngine({"parlune-no-such-apertium", data.path(), 1s}).isAvailable());
}

TEST(ApertiumModePipeline, StagesFromTheModeText)
{
    // Covers a quoted path with a space, which stays one argument, a bar with no space after it
    // and a trailing newline. $1 becomes the given "-n", while $2 vanishes and leaves no empty
    // argument behind.
    const auto stages = parseModePipeline(
        "lt-proc -z '/usr/share/a b/x.bin' | apertium-tagger -z -g $2 'p.prob' |lt-proc -z $1 'gen.bin'\n", "-n");
    const std::vector<std::vector<std::string>> expected{{"lt-proc", "-z", "/usr/share/a b/x.bin"},
                                                         {"apertium-tagger", "-z", "-g", "p.prob"},
                                                         {"lt-proc", "-z", "-n", "gen.bin"}};
    EXPECT_EQ(stages, expected);
    // Lists, substitutions, double quotes, redirections, variables, an unclosed quote and empty
    // stages must be refused, since without a shell they would reach a program as literal
    // arguments or be misread.
    for (const char* refused : {"lt-proc x; rm -rf y", "lt-proc $(evil)", "lt-proc \"x\"", "lt-proc > out",
                                "lt-proc 'open", "a | | b", "a |", "lt-proc $HOME", "a && b", "a `b`"})
        EXPECT_THROW(parseModePipeline(refused, "-n"), TranslationError) << refused;
}

TEST(ApertiumEngine, RealEnglishToSpanishWarmAndCold)
{
    if (!realEnglishSpanishInstalled())
        GTEST_SKIP() << "apertium-eng-spa is not installed";
    for (const bool warm : {true, false}) {
        SCOPED_TRACE(warm ? "warm" : "cold");
        ApertiumOptions options;
        options.warm = warm;
        ApertiumEngine engine(options);
        ASSERT_EQ(engine.availability({"en", "es"}), Availability::installed);
        auto session = engine.makeSession({"en", "es"});
        // One text carries quotes, a made-up word, a line break and Apertium's stream characters;
        // the checks below look for each of them in the answer.
        const std::string out =
            session->translate("He said \"hello\" to the zorblaxian dog.\nIt is raining. [^$@/<>\\]", {});
        EXPECT_NE(out.find("\"hola\""), std::string::npos) << out;
        EXPECT_NE(out.find("perro"), std::string::npos) << out;
        EXPECT_NE(out.find("zorblaxian"), std::string::npos) << out; // unknown words pass through unmarked
        // Apertium marks unknown words with an asterisk, which must not reach the user.
        EXPECT_EQ(out.find('*'), std::string::npos) << out;
        EXPECT_NE(out.find('\n'), std::string::npos) << out;
        EXPECT_NE(out.find("lloviendo"), std::string::npos) << out;
        EXPECT_NE(out.find("[^$@/<>\\]"), std::string::npos) << out;
        if (warm) {
            // The running pipeline answers each later request with that request's own text.
            EXPECT_EQ(session->translate(" ", {}).find_first_not_of(" \n"), std::string::npos);
            const std::string house = session->translate("The house is red.", {});
            EXPECT_NE(house.find("casa"), std::string::npos) << house;
            // This word belongs to the answer to the first request; finding it here would mean
            // that the answers have slipped out of step.
            EXPECT_EQ(house.find("lloviendo"), std::string::npos) << house;
            EXPECT_NE(session->translate("Good morning.", {}).find("Buenos"), std::string::npos);
        }
    }
}

TEST(ApertiumEngine, FormattingMatchesApertiumDestxtAndRetxt)
{
    if (!realEnglishSpanishInstalled() || findExecutable("apertium-retxt").empty())
        GTEST_SKIP() << "apertium-eng-spa is not installed";
    // Prints the pipeline of the mode as text, which parseModePipeline then splits into stages.
    const auto mode = runProcess({"apertium-wblank-mode", "-z", "/usr/share/apertium/modes/eng-spa.mode"}, {}, 10s, {});
    ASSERT_EQ(mode.exitCode, 0);
    Pipeline pipeline(parseModePipeline(mode.output, "-n"));
    // Chosen for the formatter's edge cases: stream characters, runs of blanks, tabs, carriage
    // returns, form feeds, no-break spaces, tildes at line ends, empty text and text with or
    // without a final period.
    const char* texts[] = {
        "Plain sentence without a period",
        "He said \"hello\" [to] the ^dog$ @home / <there> {now} \\ again.",
        "  Leading spaces.\n\nTwo paragraphs\twith a tab~and a tilde.  ",
        "Is it raining? Yes. No!",
        "Numbers 3.14 and e-mail a.b@c.d, 50% off.",
        "Ünïcödé — “quotes” and ‘more’ … done",
        "a\n \nb\n\n\nc \n\nd\r\n\r\ne\f\vf\u00a0g ~ h~",
        "a\r\rb\n\rc\r\n\rd\n\t\ne\n~\nf",
        "",
        " ",
        "trailing  ",
        "x.",
        "a#b*c+d|e%f&g",
    };
    for (const char* text : texts) {
        const auto formatted = runProcess({"apertium-destxt"}, text, 10s, {});
        ASSERT_EQ(formatted.exitCode, 0);
        EXPECT_EQ(apertiumDeformatText(text), formatted.output) << "text: " << text;
        // Reformatting is tried on the deformatter's own output and on what the real stages make
        // of it, as the stages may change the text around the blocks.
        for (const std::string& stream :
             {formatted.output, pipeline.exchange(formatted.output + '\0', '\0', 30s, {})}) {
            // The expected text comes from Apertium's own tool, so the in-process version is held
            // to its exact bytes.
            const auto expected = runProcess({"apertium-retxt"}, stream, 10s, {});
            ASSERT_EQ(expected.exitCode, 0);
            EXPECT_EQ(apertiumReformatText(stream), expected.output) << "stream: " << stream;
        }
    }
}

// A stage that prints part of a line and then exits with an error is a failed translation in both
// modes: the part it printed never comes back as a translation.
TEST(ApertiumEngine, AStageThatFailsPartWayIsAFailureNotAPartialText)
{
    FakeDataFolder data;
    const fs::path script = data.folder.path() / "half-a-line.sh";
    // Reads two bytes, prints a fragment without any terminator and exits with 1.
    std::ofstream(script) << "#!/bin/sh\nhead -c 2 >/dev/null\nprintf 'una tra'\nexit 1\n";
    // findExecutable accepts only files with execute permission.
    fs::permissions(script, fs::perms::owner_all);
    // Replaces the mode text that FakeDataFolder wrote, so that the script is the only stage.
    std::ofstream(data.folder.path() / "modes" / "eng-spa.mode", std::ios::trunc) << script.string() << "\n";
    // The one-shot round comes first because a skip leaves the whole test: without
    // apertium-wblank-mode, that round has still been checked.
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "warm" : "one-shot");
        if (warm && findExecutable("apertium-wblank-mode").empty())
            GTEST_SKIP() << "apertium-wblank-mode is not installed";
        ApertiumOptions options;
        // The script is the command here and the stage in the mode file, so both ways of
        // translating run into it.
        options.command = script.string();
        options.dataDirectory = data.path();
        options.timeout = 10s;
        options.warm = warm;
        ApertiumEngine engine(options);
        try {
            // Creating the session is inside the try as well, so the failure may surface there or
            // in translate.
            auto session = engine.makeSession({"en", "es"});
            const std::string out = session->translate("A translation of this line.", {});
            FAIL() << "translated as: " << out;
        } catch (const TranslationError& e) {
            // The kind matters: a stage that has ended must be noticed as such and not waited for
            // until the 10 s time-out.
            EXPECT_EQ(e.kind(), TranslationErrorKind::engineFailed) << e.what();
        }
    }
}
