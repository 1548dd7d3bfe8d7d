/*
 * Exercises the atomic file functions on a real file system, inside a temporary folder made for
 * each test. The tests write or create files, then check contents, permission bits and the exact
 * set of names left in a folder, which reveals leftover temporaries. Failures are provoked through
 * a file-size limit, a substituted sync function, a folder in the way and a read-only folder. The
 * umask, the size limit, the signal handler and the sync function belong to the whole process, so
 * whatever a test changes is put back before it ends.
 */
#include "core/AtomicFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using parlune::FileError;

namespace {

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Under this mask, files and folders created with the usual default modes would come out
        // as 0644 and 0755. Finding 0600 and 0700 therefore shows that the private modes were
        // asked for.
        m_oldMask = ::umask(022);
        // The process id and the test name keep parallel runs and different tests apart. A folder
        // left by an earlier process with the same id is removed first.
        m_root = fs::temp_directory_path() / ("parlune-atomic-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override
    {
        std::error_code ec;
        // Removal needs write permission on the folder. The error codes keep a cleanup problem
        // from throwing.
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_root, ec);
        ::umask(m_oldMask);
    }

    static unsigned mode(const fs::path& p)
    {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
        return st.st_mode & 07777;
    }
    // Hidden entries are listed too, so a temporary file with a leading dot would also show up.
    static std::set<std::string> names(const fs::path& dir)
    {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir))
            out.insert(entry.path().filename().string());
        return out;
    }

    fs::path m_root;
    mode_t m_oldMask = 0;
};

} // namespace

TEST_F(AtomicFile, WritesPrivateFilesInPrivateFoldersAndReplacesWhole)
{
    const fs::path file = m_root / "a" / "b" / "note.md";
    parlune::writeFileAtomically(file, "first version, which is longer");
    EXPECT_EQ(parlune::readFile(file), "first version, which is longer");
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(m_root / "a"), 0700u);
    EXPECT_EQ(mode(m_root / "a" / "b"), 0700u);

    // The new text is shorter than the old, so overwriting in place without truncation would leave
    // a visible tail.
    parlune::writeFileAtomically(file, "second");
    EXPECT_EQ(parlune::readFile(file), "second");
    EXPECT_EQ(names(file.parent_path()), std::set<std::string>{"note.md"}); // no temporary left behind

    parlune::writeFileAtomically(file, "");
    EXPECT_EQ(parlune::readFile(file), "");
}

TEST_F(AtomicFile, ExistingFoldersKeepTheirModeAndFilesInTheWayAreErrors)
{
    fs::create_directory(m_root / "shared");
    // Set explicitly, so the starting mode does not depend on the umask.
    fs::permissions(m_root / "shared", fs::perms(0755));
    parlune::createPrivateDirectories(m_root / "shared" / "inner");
    EXPECT_EQ(mode(m_root / "shared"), 0755u);
    EXPECT_EQ(mode(m_root / "shared" / "inner"), 0700u);

    parlune::writeFileAtomically(m_root / "plain", "x");
    try {
        parlune::createPrivateDirectories(m_root / "plain" / "sub");
        FAIL() << "a file in the path must be an error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), parlune::FileErrorKind::createFolder);
        // ENOTDIR shows that the existing file was noticed as a non-folder in the path.
        EXPECT_EQ(e.errorNumber(), ENOTDIR);
    }
}

TEST_F(AtomicFile, FailedWriteLeavesTheOldFileIntact)
{
    const fs::path file = m_root / "transcript.md";
    parlune::writeFileAtomically(file, "old content");

    // The file-size limit makes the write itself fail part way, as a full disk would.
    const std::string big(1 << 20, 'n');
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. It must be ignored
    // before the limit is lowered, and then the write fails with EFBIG instead.
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
    // again. The content is 1048576 bytes against a limit of 4096, so it cannot fit.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The outcome is recorded and checked later, so that the limit and the handler are restored
    // even when nothing was thrown.
    bool threw = false;
    try {
        parlune::writeFileAtomically(file, big);
    } catch (const FileError& e) {
        threw = true;
        EXPECT_EQ(e.kind(), parlune::FileErrorKind::write);
        EXPECT_EQ(e.errorNumber(), EFBIG);
        EXPECT_NE(std::string(e.message()).find("transcript.md"), std::string::npos);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(parlune::readFile(file), "old content");
    EXPECT_EQ(names(m_root), std::set<std::string>{"transcript.md"});
}

TEST_F(AtomicFile, FailedSyncLeavesTheOldFileAndNoTemporary)
{
    const fs::path file = m_root / "transcript.md";
    parlune::writeFileAtomically(file, "old content");
    const parlune::FileSync previous = parlune::setFileSync([](int) {
        errno = EIO;
        return -1;
    });
    bool threw = false;
    try {
        parlune::writeFileAtomically(file, "new content");
    } catch (const FileError& e) {
        threw = true;
        EXPECT_EQ(e.errorNumber(), EIO);
    }
    // Restored before the checks, since later tests in this process would otherwise fail to sync.
    parlune::setFileSync(previous);
    EXPECT_TRUE(threw);
    EXPECT_EQ(parlune::readFile(file), "old content");
    EXPECT_EQ(names(m_root), std::set<std::string>{"transcript.md"});
}

TEST_F(AtomicFile, FailedRenameLeavesTargetAndNoTemporary)
{
    // A folder where the file should go: the rename fails after the data was written.
    fs::create_directory(m_root / "busy");
    parlune::writeFileAtomically(m_root / "busy" / "keep", "kept");
    EXPECT_THROW(parlune::writeFileAtomically(m_root / "busy", "data"), FileError);
    EXPECT_EQ(parlune::readFile(m_root / "busy" / "keep"), "kept");
    EXPECT_EQ(names(m_root), std::set<std::string>{"busy"});
}

TEST_F(AtomicFile, UnwritableFolderLeavesTheOldFileIntact)
{
    // Permission bits do not hold root back, so the write expected to fail would succeed.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders; the size-limit test covers the failure";
    const fs::path file = m_root / "ro" / "f";
    parlune::writeFileAtomically(file, "old");
    // 0500 lets the owner list and enter the folder but not create or rename entries in it.
    fs::permissions(m_root / "ro", fs::perms(0500));
    EXPECT_THROW(parlune::writeFileAtomically(file, "new"), FileError);
    // TearDown repairs only the root folder's mode, so this one must be made writable again here
    // for its content to be removed.
    fs::permissions(m_root / "ro", fs::perms(0700));
    EXPECT_EQ(parlune::readFile(file), "old");
}

TEST_F(AtomicFile, CreateNeverReplacesAnExistingFile)
{
    const fs::path file = m_root / "new" / "recording.md";
    EXPECT_TRUE(parlune::createFileAtomically(file, "mine"));
    EXPECT_EQ(mode(file), 0600u);
    // A taken name is reported by the return value, not by an exception, and the first content
    // must survive.
    EXPECT_FALSE(parlune::createFileAtomically(file, "theirs"));
    EXPECT_EQ(parlune::readFile(file), "mine");

    // A dangling symbolic link also holds the name.
    fs::create_symlink(m_root / "nowhere", m_root / "link");
    EXPECT_FALSE(parlune::createFileAtomically(m_root / "link", "x"));
    // The link's target must still be absent, which shows that nothing was written through the
    // link.
    EXPECT_FALSE(fs::exists(m_root / "nowhere"));
    EXPECT_EQ(names(file.parent_path()), std::set<std::string>{"recording.md"});
}

TEST_F(AtomicFile, ConcurrentCreatorsHaveExactlyOneWinner)
{
    const fs::path file = m_root / "race.md";
    constexpr int creators = 8;
    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < creators; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            if (parlune::createFileAtomically(file, "creator " + std::to_string(i))) {
                ++winners;
                winner = i;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(winners.load(), 1);
    // The content must belong to the thread that was told it won. Both values are read after the
    // joins, when no creator is still running.
    EXPECT_EQ(parlune::readFile(file), "creator " + std::to_string(winner.load()));
    // The losing creators must have removed any temporary files too.
    EXPECT_EQ(names(m_root), std::set<std::string>{"race.md"});
}

TEST_F(AtomicFile, ReadErrorsNameThePathAndReason)
{
    try {
        parlune::readFile(m_root / "absent.json");
        FAIL() << "reading a missing file must throw";
    } catch (const FileError& e) {
        EXPECT_EQ(e.errorNumber(), ENOENT);
        EXPECT_EQ(e.path(), m_root / "absent.json");
        EXPECT_NE(std::string(e.message()).find("absent.json"), std::string::npos);
    }
    // A folder exists but cannot be read as a file, which must be an error and not empty content.
    EXPECT_THROW(parlune::readFile(m_root), FileError);
}
