#pragma once

// Files that hold user content are written whole or not at all: a temporary file in the same folder,
// fsync, rename, fsync of the folder. Folders are created 0700 and files 0600.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace parlune {

enum class FileErrorKind { createFolder, write, read };

// A file operation that failed; the message names the path and the system's reason.
class FileError : public TypedError<FileErrorKind> {
public:
    FileError(FileErrorKind kind, const std::filesystem::path& path, int errorNumber);
    const std::filesystem::path& path() const noexcept { return m_path; }
    int errorNumber() const noexcept { return m_errorNumber; } // errno of the failing call

private:
    std::filesystem::path m_path;
    int m_errorNumber;
};

// Creates `dir` and any missing parents with mode 0700 (existing folders keep their mode).
// Throws FileError when a part of the path exists and is not a folder, or cannot be created.
void createPrivateDirectories(const std::filesystem::path& dir);

// Replaces `path` atomically with `data` (mode 0600), creating missing parent folders 0700.
// On any failure the old file is untouched, the temporary file is removed and FileError is thrown.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data);

// Like writeFileAtomically, but never replaces an existing file: returns false when `path` already
// exists (nothing written), true when the file was created with all of `data`.
bool createFileAtomically(const std::filesystem::path& path, std::string_view data);

// Reads a whole file; throws FileError naming the path when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The call that puts a temporary file's data on disk before it replaces the old one: ::fsync, unless a
// test swaps it to make the sync fail. Returns the one it replaced.
using FileSync = int (*)(int fd);
FileSync setFileSync(FileSync sync);
// Syncs `fd` through the current FileSync; for the other writers of user files.
int syncFile(int fd);

} // namespace parlune
