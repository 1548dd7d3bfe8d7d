#include "Parlune/transcripts/SavedTranscript.h"

#include "Parlune/transcripts/TranscriptFileReading.h"

#include "core/AtomicFile.h"
#include "core/Text.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace parlune::transcripts {

namespace fs = std::filesystem;

TimePoint distantPast()
{
    // 0001-01-01T00:00:00Z, the proleptic Gregorian start of year 1.
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(-62135596800LL)));
}

SavedTranscript::SavedTranscript(fs::path fileURL, std::string_view timeZone)
    : SavedTranscript(std::move(fileURL), TranscriptFileNameDates(timeZone))
{
}

SavedTranscript::SavedTranscript(fs::path fileURL, const TranscriptFileNameDates& dates)
    : url(std::move(fileURL)), filename(url.filename().string()), date(distantPast())
{
    const auto named = dates(filename);
    // One status query gives both the modification time and the size; a link is not followed.
    struct stat st {};
    const bool known = ::lstat(url.c_str(), &st) == 0;
    if (named)
        date = *named;
    else if (known)
        date = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (known)
        fileSize = static_cast<std::int64_t>(st.st_size);
}

namespace {

// The temporary file writeFileAtomically makes beside a transcript: ".<name>.md.tmp-" and six letters
// or digits of mkstemp's.
bool isLeftoverTemporary(std::string_view name)
{
    constexpr std::string_view marker = ".md.tmp-";
    constexpr std::size_t suffix = 6;
    if (name.size() < 1 + marker.size() + suffix + 1 || name.front() != '.')
        return false;
    const std::string_view tail = name.substr(name.size() - suffix);
    const bool alphanumeric = std::all_of(tail.begin(), tail.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    return alphanumeric && name.substr(name.size() - suffix - marker.size(), marker.size()) == marker;
}

// A write that was killed leaves its temporary file behind; one a minute old is no write under way.
constexpr std::chrono::seconds leftoverAge{60};

void removeIfLeftover(int dirFd, const char* name)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (std::chrono::system_clock::now() - modified >= leftoverAge)
        ::unlinkat(dirFd, name, 0); // a failure leaves it for the next listing
}

} // namespace

std::vector<SavedTranscript> SavedTranscript::list(const fs::path& folder, std::string_view timeZone)
{
    std::vector<SavedTranscript> entries;
    const TranscriptFileNameDates dates(timeZone);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return entries;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirFd), ::closedir);
    if (!dir) {
        ::close(dirFd);
        return entries;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (isLeftoverTemporary(name)) {
            removeIfLeftover(dirFd, entry->d_name);
            continue;
        }
        if (name.empty() || name.front() == '.' || name.size() <= 3 || name.substr(name.size() - 3) != ".md")
            continue;
        // Only regular files: a link could lead anywhere, and a folder named "*.md" is not a transcript.
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        entries.emplace_back(folder / std::string(name), dates);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SavedTranscript& a, const SavedTranscript& b) { return a.date > b.date; });
    return entries;
}

bool SavedTranscript::isTooLargeToRead() const
{
    return fileSize > maxTranscriptFileBytes;
}

std::optional<std::string> SavedTranscript::readText() const
{
    try {
        std::string text = readTranscriptFile(url);
        if (!text::isValidUtf8(text))
            return std::nullopt;
        return text;
    } catch (const FileError&) {
        return std::nullopt;
    } catch (const TranscriptFileError&) {
        return std::nullopt;
    }
}

void SavedTranscript::remove() const
{
    // unlink(2) removes one name and refuses folders.
    ::unlink(url.c_str());
}

} // namespace parlune::transcripts
