#pragma once
// Which files of a user's folder may become conversation context: well-formed relative paths, folders
// never entered, names that betray secrets or generated output, supported text types, the order files
// are taken in, and text that holds secret material. Pure functions, safe from any thread.

#include <set>
#include <string>
#include <string_view>

namespace parlune::context {

// Relative below a folder: not empty, no leading "/", no NUL, no empty, "." or ".." component.
bool isValidRelativePath(std::string_view path);

// `name` is one path component, already lower-cased. True when any dot-separated piece of it names a
// secret or credential, or the whole name is a dependency lock file or generated output.
bool isSensitiveOrGeneratedName(std::string_view name);

// True for the text and source types worth summarising (by extension, or a few bare names).
bool isSupportedContextFile(std::string_view fileNameOrPath);

// 0 for read-me files, 1 for documentation, 2 for everything else; lower is taken first.
int contextFilePriority(std::string_view relativePath);

// True when the text holds a private-key block, a credential assignment or a bearer token.
bool containsSecretMaterial(std::string_view text);

// The lower-case names of folders that are never entered.
const std::set<std::string, std::less<>>& excludedDirectoryNames();
bool isExcludedDirectoryName(std::string_view lowercasedName);

// Folders that hold one application or document as a whole (an ".app" bundle copied from
// elsewhere, for example); never entered. `lowercasedName` is one path component.
bool isPackageDirectoryName(std::string_view lowercasedName);

// The extension of the last path component in lower case: the text after its last ".", none when
// that dot begins or ends the name.
std::string lowercasedExtension(std::string_view fileNameOrPath);
std::string_view lastPathComponent(std::string_view path);

} // namespace parlune::context
