/*
 * Writes and reads whole files through POSIX descriptors. Both writers first build a TemporaryFile
 * in the target's folder, which writes the bytes, syncs them through syncFile and closes the
 * descriptor before its name is used. They differ in how that name becomes the target's: by a
 * replacing rename, or by a rename or link that refuses an existing name. The folder is synced
 * last, because the new name is an entry there. The sync function is process-wide state that
 * setFileSync swaps.
 */
#include "core/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlune {

namespace fs = std::filesystem;

namespace {

// Atomic, so setFileSync can swap the function while another thread is inside syncFile.
std::atomic<FileSync> g_fileSync{&::fsync};

// With read, "/a/b" and ENOENT this gives "Could not read /a/b: No such file or directory."
std::string describe(FileErrorKind kind, const fs::path& path, int errorNumber)
{
    const char* verb = "";
    switch (kind) {
    case FileErrorKind::createFolder: verb = "Could not create the folder "; break;
    case FileErrorKind::write: verb = "Could not write "; break;
    case FileErrorKind::read: verb = "Could not read "; break;
    }
    return std::string(verb) + path.string() + ": " + std::strerror(errorNumber) + ".";
}

// Closes a descriptor on scope exit unless released.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Leaves -1 behind, so the destructor does not close a descriptor the caller now owns.
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// A bare "notes.txt" has an empty parent, and open("") fails, so the current folder is named as
// ".".
fs::path folderOf(const fs::path& path)
{
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

void fsyncFolder(const fs::path& folder)
{
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Some file systems refuse fsync on folders; the rename itself has happened, so only report
    // failures that mean the data may not reach the disk.
    if (dir.fd >= 0 && ::fsync(dir.fd) != 0 && errno != EINVAL && errno != EROFS)
        throw FileError(FileErrorKind::write, folder, errno);
}

// write may accept fewer bytes than asked: of 10 bytes it may take 4, then p moves on by 4 and the
// loop offers the remaining 6. Empty data makes no call.
void writeAll(int fd, std::string_view data, const fs::path& path)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal arrived before any byte was taken, so the same range is offered again.
            if (errno == EINTR)
                continue;
            throw FileError(FileErrorKind::write, path, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A fully written and synced temporary file beside `path`, removed on destruction unless it was
// moved into place.
class TemporaryFile {
public:
    TemporaryFile(const fs::path& path, std::string_view data)
    {
        const fs::path folder = folderOf(path);
        createPrivateDirectories(folder);
        // For "/d/a.txt" the template is "/d/.a.txt.tmp-XXXXXX". It sits in the target's folder
        // because rename cannot cross file systems, and in a mutable string because mkostemp
        // replaces the X's in place.
        std::string name = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
        // mkostemp opens with O_EXCL and mode 0600.
        Fd fd{::mkostemp(name.data(), O_CLOEXEC)};
        if (fd.fd < 0)
            throw FileError(FileErrorKind::write, path, errno);
        // A throwing constructor runs no destructor, so the name is removed here on failure.
        try {
            writeAll(fd.fd, data, path);
            // The data must be on disk before the name changes; otherwise a crash could leave the
            // target's name on a file whose contents were never stored.
            if (syncFile(fd.fd) != 0)
                throw FileError(FileErrorKind::write, path, errno);
            // Closed by hand because close can report a late write error, which the destructor of
            // Fd would drop. Releasing first prevents a second close.
            if (::close(fd.release()) != 0)
                throw FileError(FileErrorKind::write, path, errno);
        } catch (...) {
            ::unlink(name.c_str());
            throw;
        }
        // Set only once everything succeeded; an empty m_path means there is nothing to remove.
        m_path = name;
    }
    ~TemporaryFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    // Two copies would both unlink the same name.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const fs::path& path() const { return m_path; }
    // For use after a successful rename, when the temporary name is gone.
    void forget() { m_path.clear(); }

private:
    fs::path m_path;
};

} // namespace

FileError::FileError(FileErrorKind kind, const fs::path& path, int errorNumber)
    : TypedError(kind, describe(kind, path, errorNumber)), m_path(path), m_errorNumber(errorNumber)
{
}

void createPrivateDirectories(const fs::path& dir)
{
    if (dir.empty())
        return;
    fs::path current;
    // Works on the normalised path, so "a/b/../c" creates "a" and "a/c" but not "b". A trailing
    // slash yields an empty last part, which is skipped below.
    for (const auto& part : dir.lexically_normal()) {
        current /= part;
        if (part.empty() || part == "/" || part == "." || part == "..")
            continue;
        // Creating first and looking afterwards leaves no gap in which another process making the
        // same folder would cause a failure.
        if (::mkdir(current.c_str(), 0700) == 0)
            continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        // EEXIST at this point means the name is taken by something that does not resolve to a
        // folder, so "Not a directory" is the more useful reason.
        throw FileError(FileErrorKind::createFolder, current, err == EEXIST ? ENOTDIR : err);
    }
}

void writeFileAtomically(const fs::path& path, std::string_view data)
{
    TemporaryFile temp(path, data);
    if (::rename(temp.path().c_str(), path.c_str()) != 0)
        throw FileError(FileErrorKind::write, path, errno);
    temp.forget();
    fsyncFolder(folderOf(path));
}

bool createFileAtomically(const fs::path& path, std::string_view data)
{
    // Cheap early answer; the real guarantee is the no-replace rename or link below.
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing file.
    if (::lstat(path.c_str(), &st) == 0)
        return false;

    TemporaryFile temp(path, data);
    // If the name appeared after the lstat above, this fails with EEXIST and the destructor of
    // temp removes the unused file.
    if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        temp.forget();
        fsyncFolder(folderOf(path));
        return true;
    }
    if (errno == EEXIST)
        return false;
    // EINVAL comes from a file system without the flag and ENOSYS from a kernel without the call;
    // both go on to link.
    if (errno != EINVAL && errno != ENOSYS)
        throw FileError(FileErrorKind::write, path, errno);

    // File systems without RENAME_NOREPLACE: link(2) fails when the name exists, which gives the
    // same guarantee; the temporary name is then removed.
    if (::link(temp.path().c_str(), path.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        throw FileError(FileErrorKind::write, path, errno);
    }
    // No forget() here: after link both names refer to the same file, and the destructor of temp
    // removes just the temporary one.
    fsyncFolder(folderOf(path));
    return true;
}

std::string readFile(const fs::path& path)
{
    Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0)
        throw FileError(FileErrorKind::read, path, errno);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        throw FileError(FileErrorKind::read, path, errno);
    // Opening a folder read-only succeeds, so it is refused here by name of the real reason.
    if (S_ISDIR(st.st_mode))
        throw FileError(FileErrorKind::read, path, EISDIR);
    std::string out;
    // The size is merely a hint for the allocation. The loop reads until end of file, so a file
    // that grows, or one that reports size 0 as in /proc, is still read through.
    if (st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(FileErrorKind::read, path, errno);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

int syncFile(int fd)
{
    return g_fileSync.load()(fd);
}

FileSync setFileSync(FileSync sync)
{
    // Null selects ::fsync, so the stored pointer is never null and syncFile can call it
    // unchecked.
    return g_fileSync.exchange(sync ? sync : &::fsync);
}

} // namespace parlune
