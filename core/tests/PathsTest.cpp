/*
 * Checks how the base folders are derived from environment variables, from the user-dirs file and
 * from defaults below HOME. Each test changes variables through the fixture's set(), which
 * remembers what was there, and TearDown() puts it back, so the tests don't affect one another.
 * The process environment is the shared state here.
 */
#include "core/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/AtomicFile.h"

namespace fs = std::filesystem;
namespace paths = parlune::paths;

namespace {

// Sets variables for one test and restores the previous environment afterwards.
class Environment : public ::testing::Test {
protected:
    void TearDown() override
    {
        // An empty optional stands for a variable that did not exist, which is not the same as one
        // set to an empty string.
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value)
    {
        // Only the first change of a name is recorded. Setting XDG_DATA_HOME twice in one test
        // would otherwise save the test's own value as the one to restore.
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace

TEST_F(Environment, OverridesAreUsedWhenAbsoluteAndDefaultsFollowHome)
{
    set("HOME", "/home/ann");
    set("XDG_DATA_HOME", "/srv/data");
    set("XDG_CONFIG_HOME", "relative/config"); // relative values are ignored
    set("XDG_CACHE_HOME", "");
    set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(paths::home(), "/home/ann");
    EXPECT_EQ(paths::dataHome(), "/srv/data");
    EXPECT_EQ(paths::configHome(), "/home/ann/.config");
    EXPECT_EQ(paths::cacheHome(), "/home/ann/.cache");
    EXPECT_EQ(paths::runtimeDir(), "/run/user/1000");

    set("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(paths::dataHome(), "/home/ann/.local/share");
}

TEST_F(Environment, DocumentsComeFromTheVariableThenUserDirsThenTheDefault)
{
    const fs::path home = fs::temp_directory_path() / ("parlune-home-" + std::to_string(::getpid()));
    set("HOME", home.c_str());
    set("XDG_CONFIG_HOME", nullptr);
    set("XDG_DOCUMENTS_DIR", nullptr);
    // Nothing has been written below this home yet, so the default is the only answer left.
    EXPECT_EQ(paths::documents(), home / "Documents");

    struct Case {
        const char* line;
        fs::path expected;
    };
    // Accepted values are quoted and, after $HOME is expanded and escapes are resolved, absolute.
    // Unquoted, relative and commented-out lines fall back to Documents. For "$HOME/" the result
    // has no trailing slash, since a path that ends in one compares unequal.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Papiers\"", home / "Papiers"},
        {"XDG_DOCUMENTS_DIR=\"/data/My \\\"Docs\\\"\"", "/data/My \"Docs\""},
        {"  XDG_DOCUMENTS_DIR=\"$HOME/\"", home},
        {"XDG_DOCUMENTS_DIR=unquoted", home / "Documents"},
        {"XDG_DOCUMENTS_DIR=\"relative/path\"", home / "Documents"},
        {"# XDG_DOCUMENTS_DIR=\"/commented\"", home / "Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each round replaces the whole file. The desktop line comes first so that the reader has
        // to pass over a different key.
        parlune::writeFileAtomically(home / ".config" / "user-dirs.dirs",
                                     std::string("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n") + c.line + "\n");
        EXPECT_EQ(paths::documents(), c.expected);
    }

    set("XDG_DOCUMENTS_DIR", "/override/docs");
    EXPECT_EQ(paths::documents(), "/override/docs");
    fs::remove_all(home);
}

TEST_F(Environment, FallbackRuntimeFolderIsPrivate)
{
    set("XDG_RUNTIME_DIR", nullptr);
    const fs::path dir = paths::runtimeDir();
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder would fail the
    // directory check.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask leaves only the permission bits, which must give access to the owner and nobody
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}
