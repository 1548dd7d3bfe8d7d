/*
 * Resolves the user's folders from the XDG environment variables, with fallbacks below home().
 * Data, configuration and cache folders go through fromEnvOr, while documents() also consults
 * user-dirs.dirs in configHome(). The environment is read on each call and nothing is cached.
 * Returning a path does not mean the folder exists; only the fallback of runtimeDir creates one.
 */
#include "core/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/AtomicFile.h"

namespace parlune::paths {

namespace fs = std::filesystem;

namespace {

// An environment variable holding an absolute path; relative or empty values are ignored.
std::optional<fs::path> absoluteFromEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute())
        return std::nullopt;
    return p;
}

// With HOME=/h and XDG_DATA_HOME unset or set to the relative "data", dataHome() gives
// "/h/.local/share".
fs::path fromEnvOr(const char* name, const fs::path& relativeToHome)
{
    if (auto p = absoluteFromEnv(name))
        return *p;
    return home() / relativeToHome;
}

// Reads XDG_DOCUMENTS_DIR="…" from user-dirs.dirs: the value is "$HOME/…" or an absolute path,
// with \" and \\ escapes.
std::optional<fs::path> documentsFromUserDirs()
{
    // If the file cannot be opened, the first getline fails and the result is nullopt.
    std::ifstream in(configHome() / "user-dirs.dirs");
    std::string line;
    static constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        // Blanks may precede the key, but the '=' must follow it directly. Comment lines start
        // with '#' and so do not match.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        std::string_view rest(line);
        rest.remove_prefix(start + key.size());
        if (rest.empty() || rest.front() != '"')
            continue;
        rest.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // The character after a backslash is taken literally, so an escaped quote does not end
            // the value.
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value += rest[i];
            }
        }
        // A line without its closing quote is skipped and the search goes on; the first usable
        // line wins.
        if (!closed)
            continue;
        static constexpr std::string_view homeVar = "$HOME";
        if (value.compare(0, homeVar.size(), homeVar) == 0) {
            std::string tail = value.substr(homeVar.size());
            // Joining a path with an absolute one discards the left side, so "/Docs" from
            // "$HOME/Docs" must become "Docs" first. "$HOME" alone gives the home folder itself.
            while (!tail.empty() && tail.front() == '/')
                tail.erase(0, 1);
            return tail.empty() ? home() : home() / tail;
        }
        if (!value.empty() && value.front() == '/')
            return fs::path(value);
    }
    return std::nullopt;
}

} // namespace

fs::path home()
{
    if (const char* value = std::getenv("HOME"); value && *value)
        return fs::path(value);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to give; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // A user without an entry gives return value 0 with a null result, hence both checks. pw_dir
    // points into buffer, so it is copied into the path before buffer is destroyed.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return fs::path(result->pw_dir);
    return fs::path("/");
}

fs::path documents()
{
    if (auto p = absoluteFromEnv("XDG_DOCUMENTS_DIR"))
        return *p;
    if (auto p = documentsFromUserDirs())
        return *p;
    return home() / "Documents";
}

fs::path dataHome()
{
    return fromEnvOr("XDG_DATA_HOME", ".local/share");
}
fs::path configHome()
{
    return fromEnvOr("XDG_CONFIG_HOME", ".config");
}
fs::path cacheHome()
{
    return fromEnvOr("XDG_CACHE_HOME", ".cache");
}

fs::path appDataFolder()
{
    return dataHome() / appFolderName;
}

fs::path runtimeDir()
{
    if (auto p = absoluteFromEnv("XDG_RUNTIME_DIR"))
        return *p;
    // /tmp is shared: another user could have made this name first, so the folder is only used
    // when it is a real folder of ours that nobody else can enter.
    const fs::path dir = fs::path("/tmp") / ("parlune-" + std::to_string(::getuid()));
    // An existing name is no error yet; the checks below decide whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw FileError(FileErrorKind::createFolder, dir, errno);
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link placed there fails the folder test below.
    if (::lstat(dir.c_str(), &st) != 0)
        throw FileError(FileErrorKind::createFolder, dir, errno);
    // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, while 0750
    // leaves 050 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        throw FileError(FileErrorKind::createFolder, dir, EPERM);
    return dir;
}

} // namespace parlune::paths
