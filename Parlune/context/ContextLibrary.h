#pragma once
// The context library: the folders the user added as conversation context, their files, the saved
// summaries and the progress of indexing, kept in one JSON file ("contexts.json") in the context
// directory under $XDG_DATA_HOME.

#include <array>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Error.h"
#include "core/SerialExecutor.h"

namespace parlune::context {

struct ContextFileInput;
struct ContextFolderManifest;

// Seconds since 2001-01-01 00:00:00 UTC, the epoch of the library file's dates.
using Date = double;
inline constexpr double unixSecondsAt2001 = 978307200.0;
Date dateNow();

// Keys of a stored object that this version does not know; written back unchanged by the next save
// so that a newer version's data is not lost. Never part of equality.
struct UnknownKeys {
    nlohmann::json object = nlohmann::json::object();
    bool operator==(const UnknownKeys&) const { return true; }
};

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    static Uuid random();
    // Canonical 8-4-4-4-12 form; either case of hexadecimal digits is accepted.
    static std::optional<Uuid> parse(std::string_view text);
    std::string toString() const; // upper-case digits
    bool operator==(const Uuid&) const = default;
};

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text); // strict: padding required

// Equality of stored texts: canonically equivalent Unicode compares equal.
bool sameText(std::string_view a, std::string_view b);
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b);

struct ContextSource {
    std::string relativePath;
    std::int64_t byteCount = 0;
    std::optional<Date> modifiedAt;
    UnknownKeys unknownKeys;

    const std::string& id() const { return relativePath; }
    bool operator==(const ContextSource& o) const;
};

struct ContextFileMemory {
    ContextSource source;
    std::string fingerprint;
    std::string summary;
    Date updatedAt = 0;
    bool isTruncated = false;
    UnknownKeys unknownKeys;

    const std::string& id() const { return source.relativePath; }
    bool operator==(const ContextFileMemory& o) const;
};

struct ContextIndexReport {
    std::int64_t visitedEntries = 0;
    std::int64_t includedFiles = 0;
    std::int64_t skippedEntries = 0;
    std::int64_t truncatedFiles = 0;
    std::int64_t unreadableFiles = 0;
    bool limitReached = false;
    bool bookmarkUnavailable = false;
    UnknownKeys unknownKeys;
    // Entries the scan skipped for a reason of their own; the rest of the folder is still indexed.
    std::int64_t unreadableFolders = 0; // a folder that could not be opened or entered
    std::int64_t invalidNames = 0;      // a name that is not UTF-8 text
    std::int64_t oversizedFiles = 0;    // a file whose excerpt no longer fits the scan's byte bound

    bool operator==(const ContextIndexReport&) const = default;
};

enum class ContextIndexStatus { indexing, completed, paused, failed };
std::string_view storedText(ContextIndexStatus status);
std::optional<ContextIndexStatus> statusFromStoredText(std::string_view text);

struct ContextIndexState {
    ContextIndexStatus status = ContextIndexStatus::indexing;
    std::int64_t totalFiles = 0;
    std::int64_t completedFiles = 0;
    std::int64_t reusedFiles = 0;
    std::int64_t failedFiles = 0;
    std::int64_t skippedFiles = 0;
    std::optional<std::string> currentPath;
    Date updatedAt = 0;
    std::optional<std::string> errorMessage;
    UnknownKeys unknownKeys;

    bool operator==(const ContextIndexState& o) const;
};

struct ContextMemory {
    Uuid id;
    std::string name;
    std::string folderPath;
    std::optional<std::string> bookmarkData; // raw bytes
    std::string summary;
    std::vector<ContextSource> sources;
    Date updatedAt = 0;
    bool isEnabled = true;
    ContextIndexReport report;
    std::vector<ContextFileMemory> fileSummaries;
    std::optional<ContextIndexState> indexState;
    UnknownKeys unknownKeys;
};

enum class StoreErrorKind {
    unreadableFile,
    notDirectory,
    folderTooBroad,
    unreadableFolder,
    unsupportedVersion,
    invalidVersion,
    notLoaded,
    incompleteScan,
    unreadableLibrary,
    folderPathNotText,
    unsavableText
};

class StoreError : public TypedError<StoreErrorKind> {
public:
    using TypedError::TypedError;
    static StoreError unreadableFile(const std::string& path);
    static StoreError notDirectory();
    static StoreError unreadableFolder();
    static StoreError unsupportedVersion();
    static StoreError invalidVersion();
    static StoreError notLoaded();
    static StoreError incompleteScan();
    static StoreError folderTooBroad();
    // The folder's real path is not UTF-8 text, which the library file cannot hold.
    static StoreError folderPathNotText();
    // What is to be saved holds text that is not UTF-8; the library file was left as it was.
    static StoreError unsavableText();
    // The library file could not be read (`reason`): names the file and what the user can do.
    static StoreError unreadableLibrary(StoreErrorKind kind, const std::string& reason,
                                        const std::filesystem::path& library);
};

// The library file's bytes and their reading. Keys of every object are written in ascending order,
// two spaces a level, slashes escaped, non-ASCII as UTF-8; values of unknown keys compact, on one line.
// A document nesting more than 64 levels is refused.
inline constexpr std::int64_t libraryVersion = 2;
std::string encodeLibrary(const std::vector<ContextMemory>& memories,
                          const nlohmann::json& topLevelUnknownKeys = nlohmann::json::object());
struct DecodedLibrary {
    std::vector<ContextMemory> memories;
    nlohmann::json unknownKeys = nlohmann::json::object();
};
// Throws parlune::Error with the reader's description when the text is not a library, StoreError
// when its version is not one this reader accepts.
DecodedLibrary decodeLibrary(std::string_view text);

// The store of the context directory. All file work runs one operation at a time on its own
// executor. A save is refused until a load succeeded, so that a library that could not be read is
// never replaced by what the caller holds.
class ContextMemoryStore {
public:
    explicit ContextMemoryStore(std::filesystem::path directory);
    // $XDG_DATA_HOME/Quorvane/ContextMemory
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& directory() const { return m_directory; }
    std::filesystem::path libraryPath() const { return m_directory / "contexts.json"; }

    // The store's own executor, on which every operation runs one at a time: the synchronous forms
    // below are called there (`async::onExecutor(store.executor(), job)` from the application).
    SerialExecutor& executor() { return m_executor; }
    std::vector<ContextMemory> loadNow();
    void saveNow(const std::vector<ContextMemory>& memories);

    // The same operations, run on the executor.
    std::future<std::vector<ContextMemory>> load();
    std::future<void> save(std::vector<ContextMemory> memories);
    // The input for summarising one file of `memory` (see FileReading.h).
    std::future<std::optional<ContextFileInput>> readInput(ContextSource source, ContextMemory memory,
                                                           CancellationToken token = {});
    // Scans of a chosen folder and of a saved memory's folder (see FolderScan.h).
    std::future<ContextFolderManifest> scanFolder(std::string path, CancellationToken token = {});
    std::future<ContextFolderManifest> refresh(ContextMemory memory, CancellationToken token = {});

private:
    std::filesystem::path m_directory;
    // Touched only on the executor.
    bool m_loaded = false;
    nlohmann::json m_topLevelUnknownKeys = nlohmann::json::object();
    SerialExecutor m_executor; // last: its jobs use the fields above
};

} // namespace parlune::context

namespace parlune::context {

// The library as the intelligence model takes it up: interrupted runs repaired (and saved), and the
// message the window shows. `loaded` is false when the library must be read again on a later request.
struct LibraryLoadResult {
    bool loaded = false;
    std::vector<ContextMemory> memories; // the repaired list; empty when the load failed
    std::string message;                 // empty when there is nothing to report
};
LibraryLoadResult loadLibraryForUse(ContextMemoryStore& store);

// Marks runs stored as under way as paused, without a current file; true when one was changed.
bool repairInterruptedRuns(std::vector<ContextMemory>& memories);

} // namespace parlune::context
