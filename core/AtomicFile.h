#pragma once

// Files that hold user content are written whole or not at all: a temporary file in the same folder,
// fsync, rename, fsync of the folder. Folders are created 0700 and files 0600.

#include <filesystem>
#include <string_view>

namespace parlune {

// Creates `dir` and any missing parents with mode 0700 (existing folders keep their mode).
void createPrivateDirectories(const std::filesystem::path& dir);

// Replaces `path` atomically with `data` (mode 0600). On any failure the old file is untouched,
// the temporary file is removed and parlune::Error is thrown naming the path and the reason.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data);

// Like writeFileAtomically, but never replaces an existing file: returns false when `path` already
// exists (nothing written), true when the file was created.
bool createFileAtomically(const std::filesystem::path& path, std::string_view data);

// Reads a whole file; throws parlune::Error naming the path when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace parlune
