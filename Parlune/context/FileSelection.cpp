#include "Parlune/context/FileSelection.h"

#include <algorithm>
#include <array>

#include "core/Text.h"

namespace parlune::context {

namespace {

constexpr std::array<std::string_view, 6> sensitiveWords = {"secret",      "credential",      "privatekey",
                                                            "private_key", "service-account", "service_account"};

constexpr std::array<std::string_view, 9> dependencyLockFileNames = {
    "package-lock.json", "yarn.lock",    "pnpm-lock.yaml", "package.resolved", "cargo.lock", "poetry.lock",
    "pipfile.lock",      "gemfile.lock", "go.sum"};

constexpr std::array<std::string_view, 3> generatedSuffixes = {".min.js", ".min.css", ".generated.swift"};

constexpr std::array<std::string_view, 51> supportedExtensions = {
    "md",   "markdown", "txt",  "rst",  "adoc", "swift",  "py",   "js",   "jsx",  "ts",   "tsx",    "rs",    "go",
    "java", "kt",       "kts",  "c",    "h",    "cpp",    "hpp",  "rb",   "ex",   "exs",  "erl",    "hrl",   "clj",
    "cljs", "dart",     "m",    "mm",   "r",    "json",   "yaml", "yml",  "toml", "xml",  "sql",    "proto", "graphql",
    "gql",  "css",      "scss", "html", "vue",  "svelte", "sh",   "bash", "zsh",  "fish", "gradle", "cmake"};

constexpr std::array<std::string_view, 5> supportedBareNames = {"readme", "license", "makefile", "dockerfile",
                                                                "gemfile"};

constexpr std::array<std::string_view, 5> documentationExtensions = {"md", "markdown", "txt", "rst", "adoc"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value)
{
    return std::find(table.begin(), table.end(), value) != table.end();
}

bool endsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

bool isValidRelativePath(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

bool isSensitiveOrGeneratedName(std::string_view name)
{
    // Every piece counts, so "config.secret.yaml" is as sensitive as "secret.yaml".
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view piece = name.substr(start, dot - start);
        for (std::string_view word : sensitiveWords)
            if (piece.find(word) != std::string_view::npos)
                return true;
        start = dot + 1;
    }
    if (contains(dependencyLockFileNames, name))
        return true;
    return std::any_of(generatedSuffixes.begin(), generatedSuffixes.end(),
                       [&](std::string_view suffix) { return endsWith(name, suffix); });
}

std::string_view lastPathComponent(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string lowercasedExtension(std::string_view fileNameOrPath)
{
    const std::string_view name = lastPathComponent(fileNameOrPath);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return text::lowercased(name.substr(dot + 1));
}

bool isSupportedContextFile(std::string_view fileNameOrPath)
{
    if (contains(supportedExtensions, lowercasedExtension(fileNameOrPath)))
        return true;
    return contains(supportedBareNames, text::lowercased(lastPathComponent(fileNameOrPath)));
}

int contextFilePriority(std::string_view relativePath)
{
    if (text::lowercased(lastPathComponent(relativePath)).rfind("readme", 0) == 0)
        return 0;
    return contains(documentationExtensions, lowercasedExtension(relativePath)) ? 1 : 2;
}

bool containsSecretMaterial(std::string_view text)
{
    static const text::Regex privateKey(R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----)");
    // Setting names joined to a long value by ":" or "="; bare "token", "secret" and "password" settings
    // count as well as the longer names that end in them.
    static const text::Regex assignment(
        R"(["']?(?:api[_-]?key|access[_-]?token|auth[_-]?token|client[_-]?secret|token|secret|password|)"
        R"(aws_secret_access_key|aws_access_key_id)["']?\s*[:=]\s*["']?[A-Za-z0-9_+/=\-]{12,})",
        text::Regex::caseInsensitive);
    static const text::Regex bearer(R"(\bbearer\s+[A-Za-z0-9\-._~+/]{12,})", text::Regex::caseInsensitive);
    // Case-insensitive ICU searches are slow over large texts; each runs only when a word it needs is
    // present at all (every setting name holds "key", "token", "secret" or "password").
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (text.find("-----BEGIN ") != std::string_view::npos && privateKey.contains(text))
        return true;
    if ((has("key") || has("token") || has("secret") || has("password")) && assignment.contains(text))
        return true;
    return has("bearer") && bearer.contains(text);
}

const std::set<std::string, std::less<>>& excludedDirectoryNames()
{
    static const std::set<std::string, std::less<>> names = {
        "node_modules", "vendor",     "pods",        "carthage", "build", "dist",          "deriveddata",
        "target",       "coverage",   "__pycache__", "venv",     "env",   "site-packages", "bower_components",
        "checkouts",    "artifacts",  "logs",        "tmp",      "temp",  "cache",         "caches",
        "secrets",      "credentials"};
    return names;
}

bool isPackageDirectoryName(std::string_view lowercasedName)
{
    static constexpr std::array<std::string_view, 4> packageExtensions = {"app", "bundle", "framework", "plugin"};
    return contains(packageExtensions, lowercasedExtension(lowercasedName));
}

bool isExcludedDirectoryName(std::string_view lowercasedName)
{
    return excludedDirectoryNames().count(lowercasedName) != 0;
}

} // namespace parlune::context
