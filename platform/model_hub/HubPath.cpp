/*
 * Decides where a path supplied by the hub may land on disk and gets its folders ready. The path
 * is first checked as text, then joined to the root, and only prepareSafeFilePath goes on to
 * inspect the disk, one component at a time. The text check has to come first because joining an
 * absolute path would discard the root.
 */
#include "platform/model_hub/HubPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/model_hub/HubError.h"

namespace parlune::hub {

bool isSafeRelativePath(std::string_view path)
{
    if (path.empty() || path.size() > 4096 || path.front() == '/')
        return false;
    std::size_t start = 0;
    // The bound is <= so that a trailing slash yields one last empty part: for "a/" start reaches
    // 2, the size, and the path is refused.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    // As unsigned char, UTF-8 bytes from 0x80 up cannot turn negative and fall below 0x20.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\')
            return false;
    }
    return true;
}

std::filesystem::path joinSafely(const std::filesystem::path& root, std::string_view relative)
{
    if (!isSafeRelativePath(relative))
        throw HubError(HubErrorKind::unsafePath, std::string(relative));
    return root / std::filesystem::path(std::string(relative));
}

std::filesystem::path prepareSafeFilePath(const std::filesystem::path& root, std::string_view relative,
                                          bool finalMayBeLink)
{
    const auto target = joinSafely(root, relative);
    // Walk the components below root: each existing one must be a real folder (or, for the last,
    // a regular file), never a link; missing folders are created.
    std::filesystem::path current = root;
    const std::filesystem::path rel{std::string(relative)};
    auto it = rel.begin();
    const auto last = std::prev(rel.end());
    for (; it != rel.end(); ++it) {
        current /= *it;
        struct stat st {};
        const bool isLast = it == last;
        // lstat reports on a link itself, where stat would follow it and hide it.
        if (::lstat(current.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode) && !(isLast && finalMayBeLink))
                throw HubError(HubErrorKind::unsafePath, std::string(relative));
            if (!isLast && !S_ISDIR(st.st_mode))
                throw HubError(HubErrorKind::fileSystem, current.string() + ": not a folder");
            continue;
        }
        if (errno != ENOENT)
            throw HubError(HubErrorKind::fileSystem, current.string() + ": " + std::strerror(errno));
        if (isLast)
            break;
        // EEXIST is accepted because a parallel call may have made the folder since the lstat.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            throw HubError(HubErrorKind::fileSystem, current.string() + ": " + std::strerror(errno));
    }
    return target;
}

} // namespace parlune::hub
