#include "Parlune/context/FolderScan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Parlune/context/FileReading.h"
#include "Parlune/context/IndexProgress.h"
#include "Parlune/context/tests/TemporaryFolder.h"

namespace fs = std::filesystem;
using namespace parlune::context;

namespace {

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FolderScan : public ::testing::Test {
protected:
    TemporaryFolder tmp;
    fs::path root = tmp.path() / "Notes";

    void SetUp() override { fs::create_directories(root); }

    void write(const std::string& relative, const std::string& bytes = "text")
    {
        const auto p = root / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::vector<std::string> paths(const ContextFolderManifest& m)
    {
        std::vector<std::string> out;
        for (const auto& s : m.sources)
            out.push_back(s.relativePath);
        return out;
    }
    StoreErrorKind failure(const std::string& path)
    {
        try {
            scanContextFolder(path);
        } catch (const StoreError& e) {
            return e.kind();
        }
        ADD_FAILURE() << path << " scanned";
        return StoreErrorKind::notLoaded;
    }
};

TEST_F(FolderScan, EmptyFolder)
{
    const auto m = scanContextFolder(root.string());
    EXPECT_TRUE(m.sources.empty());
    EXPECT_EQ(m.report, ContextIndexReport{});
    EXPECT_EQ(m.name, "Notes");
    EXPECT_EQ(m.folderPath, fs::canonical(root).string());
}

TEST_F(FolderScan, OrdersByPriorityThenScalarValues)
{
    for (const char* name : {"b.py", "alpha.md", "Zeta.md", "README.md", "docs/README", "docs/x.txt", "LICENSE"})
        write(name);
    const auto m = scanContextFolder(root.string());
    EXPECT_EQ(paths(m), (std::vector<std::string>{"README.md", "docs/README", "Zeta.md", "alpha.md", "docs/x.txt",
                                                  "LICENSE", "b.py"}));
    EXPECT_EQ(m.sources[0].byteCount, 4);
    EXPECT_TRUE(m.sources[0].modifiedAt);
}

TEST_F(FolderScan, SkipsWhatMustNotBecomeContext)
{
    write("keep.md");
    write("builder/keep.md");
    write("empty.md", "");   // skipped: no bytes
    write("photo.png");      // skipped: not text
    write("my.secret.md");   // skipped: sensitive
    write(".git/config.md"); // skipped once, never entered
    write("Build/out.md");   // skipped once
    write("node_modules/x/a.js");
    write("Tool.app/readme.md"); // a package
    fs::create_directory_symlink(root / "builder", root / "alias");
    fs::create_symlink(root / "keep.md", root / "link.md");
    fs::create_directory_symlink("..", root / "builder" / "up"); // a cycle through a link
    ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);

    const auto m = scanContextFolder(root.string());
    EXPECT_EQ(paths(m), (std::vector<std::string>{"builder/keep.md", "keep.md"}));
    ContextIndexReport expected;
    expected.visitedEntries = 14; // 13 at the top and in builder/, plus builder/up
    expected.includedFiles = 2;
    expected.skippedEntries = 11;
    EXPECT_EQ(m.report, expected);
}

TEST_F(FolderScan, StopsAtItsLimits)
{
    for (int i = 0; i < 5; ++i)
        write("f" + std::to_string(i) + ".md", "12345");
    write("a/b/deep.md");
    struct Case {
        const char* name;
        ScanLimits limits;
        std::size_t sources;
    };
    const std::vector<Case> cases = {
        {"files", {1000, 2, 32, 1 << 20}, 2},
        {"entries", {3, 1000, 32, 1 << 20}, 1}, // a, a/b, a/b/deep.md
        {"depth", {1000, 1000, 1, 1 << 20}, 5},
        {"bytes", {1000, 1000, 32, 12}, 2}, // deep.md (4) and one of five bytes; the next passes 12
    };
    for (const auto& c : cases) {
        const auto m = scanContextFolder(root.string(), {}, c.limits);
        EXPECT_TRUE(m.report.limitReached) << c.name;
        EXPECT_EQ(m.sources.size(), c.sources) << c.name;
        EXPECT_EQ(m.report.includedFiles, static_cast<std::int64_t>(c.sources)) << c.name;
    }
    EXPECT_FALSE(scanContextFolder(root.string()).report.limitReached);
}

TEST_F(FolderScan, RefusesWhatIsNotAFolderOfDocuments)
{
    write("file.md");
    EXPECT_EQ(failure((root / "file.md").string()), StoreErrorKind::notDirectory);
    EXPECT_EQ(failure("Notes"), StoreErrorKind::notDirectory);
    EXPECT_EQ(failure((root / "missing").string()), StoreErrorKind::unreadableFolder);
    EXPECT_EQ(failure("/"), StoreErrorKind::folderTooBroad);
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    ::setenv("HOME", root.c_str(), 1);
    const auto home = failure(root.string() + "/.");
    oldHome ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
    EXPECT_EQ(home, StoreErrorKind::folderTooBroad);

    parlune::CancellationToken token;
    token.cancel();
    EXPECT_THROW(scanContextFolder(root.string(), token), parlune::CancelledError);
}

// A folder that cannot be opened and one that lists its names but cannot be entered (r--) are both
// skipped and reported; the failures are made at the scan's file-system seam, so they happen for root
// too. A failure to read an entry's details in a folder that was entered still fails the scan, so a
// refresh keeps the context it has.
TEST_F(FolderScan, FoldersThatCannotBeOpenedOrEnteredAreReportedAndSkipped)
{
    write("ok.md");
    write("closed/hidden.md");
    write("listed/hidden.md");
    write("z.md");
    ScanFileSystem fileSystem = ScanFileSystem::system();
    const auto real = fileSystem;
    int listedFd = -1;
    fileSystem.openFolderAt = [&](int folderFd, const char* name) {
        if (std::string_view(name) == "closed") {
            errno = EACCES;
            return -1;
        }
        const int fd = real.openFolderAt(folderFd, name);
        if (std::string_view(name) == "listed")
            listedFd = fd;
        return fd;
    };
    fileSystem.statAt = [&](int folderFd, const char* name, struct stat* status) {
        if (folderFd == listedFd) { // no search permission: nothing inside can be looked up
            errno = EACCES;
            return -1;
        }
        return real.statAt(folderFd, name, status);
    };
    const auto m = scanContextFolder(root.string(), {}, {}, fileSystem);
    EXPECT_EQ(paths(m), (std::vector<std::string>{"ok.md", "z.md"}));
    EXPECT_EQ(m.report.unreadableFolders, 2);
    EXPECT_EQ(m.report.unreadableFiles, 0);
    EXPECT_FALSE(m.report.limitReached);

    fileSystem.statAt = [&](int folderFd, const char* name, struct stat* status) {
        if (std::string_view(name) == "hidden.md") {
            errno = EIO;
            return -1;
        }
        return real.statAt(folderFd, name, status);
    };
    try {
        scanContextFolder(root.string(), {}, {}, fileSystem);
        ADD_FAILURE() << "scanned without the details of listed/hidden.md";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreErrorKind::incompleteScan);
    }
}

// The real permissions, where they apply (not as root).
TEST_F(FolderScan, UnreadableAndUnenterableSubfoldersBySystemPermissions)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder; the seam test above covers it";
    write("ok.md");
    write("locked/hidden.md");
    write("listed/hidden.md");
    fs::permissions(root / "locked", fs::perms::none);
    fs::permissions(root / "listed", fs::perms::owner_read);
    const auto m = scanContextFolder(root.string());
    fs::permissions(root / "locked", fs::perms::owner_all);
    fs::permissions(root / "listed", fs::perms::owner_all);
    EXPECT_EQ(paths(m), std::vector<std::string>{"ok.md"});
    EXPECT_EQ(m.report.unreadableFolders, 2);
}

// Names that are not UTF-8 cannot be stored in the library: they are skipped with their reason, and
// the rest of the folder is indexed and saved.
TEST_F(FolderScan, NamesThatAreNotUtf8AreSkipped)
{
    write("ok.md");
    write("bad\xff.md");
    write("sub\xfe/inner.md");
    write("sub/kept.md");
    const auto m = scanContextFolder(root.string());
    EXPECT_EQ(paths(m), (std::vector<std::string>{"ok.md", "sub/kept.md"}));
    EXPECT_EQ(m.report.invalidNames, 2);
    EXPECT_NE(summaryText(m.report).find("2 entries skipped: name not UTF-8"), std::string::npos);

    ContextMemoryStore store(tmp.path() / "store");
    EXPECT_TRUE(store.loadNow().empty());
    ContextMemory memory;
    memory.id = Uuid::random();
    memory.name = m.name;
    memory.folderPath = m.folderPath;
    memory.sources = m.sources;
    memory.report = m.report;
    store.saveNow({memory});
    const auto loaded = store.loadNow();
    ASSERT_EQ(loaded.size(), std::size_t(1));
    EXPECT_EQ(loaded.front().sources.size(), std::size_t(2));
    EXPECT_EQ(loaded.front().report, m.report);
}

// A folder whose own path is not UTF-8 (the folder or one above it) cannot be kept in the library:
// it is refused at Add in words, and a save of such text says so in words too, leaving the file as it was.
TEST_F(FolderScan, AFolderWhosePathIsNotUtf8IsRefusedInWords)
{
    for (const std::string& folder : {std::string("caf\xe9"), std::string("caf\xe9/Notes")}) {
        SCOPED_TRACE(folder);
        fs::create_directories(tmp.path() / folder);
        std::ofstream(tmp.path() / folder / "a.md") << "text";
        try {
            scanContextFolder((tmp.path() / folder).string());
            ADD_FAILURE() << "scanned";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreErrorKind::folderPathNotText);
            EXPECT_NE(std::string(e.what()).find("not UTF-8 text"), std::string::npos) << e.what();
        }
    }

    ContextMemoryStore store(tmp.path() / "store");
    EXPECT_TRUE(store.loadNow().empty());
    ContextMemory memory;
    memory.id = Uuid::random();
    memory.name = "Notes";
    memory.folderPath = root.string();
    store.saveNow({memory});
    const std::string saved = readAll(store.libraryPath());
    memory.folderPath = (tmp.path() / "caf\xe9").string();
    try {
        store.saveNow({memory});
        ADD_FAILURE() << "saved";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreErrorKind::unsavableText);
        EXPECT_EQ(std::string(e.what()).find("json"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readAll(store.libraryPath()), saved);
}

// The byte bound counts what indexing reads of a file (its excerpt), so a huge file costs only that;
// a file that no longer fits is skipped with its reason and the files after it are still taken.
TEST_F(FolderScan, TheByteBoundCountsWhatIsRead)
{
    write("a.md");
    write("huge.md");
    fs::resize_file(root / "huge.md", 5LL * 1024 * 1024 * 1024); // sparse: no disk is used
    write("z.md");
    const auto m = scanContextFolder(root.string());
    EXPECT_EQ(paths(m), (std::vector<std::string>{"a.md", "huge.md", "z.md"}));
    EXPECT_FALSE(m.report.limitReached);
    EXPECT_EQ(m.sources[1].byteCount, 5LL * 1024 * 1024 * 1024);

    ScanLimits small;
    small.maxTotalBytes = static_cast<std::int64_t>(excerptHeadBytes); // less than huge.md's excerpt
    const auto bounded = scanContextFolder(root.string(), {}, small);
    EXPECT_EQ(paths(bounded), (std::vector<std::string>{"a.md", "z.md"}));
    EXPECT_EQ(bounded.report.oversizedFiles, 1);
    EXPECT_TRUE(bounded.report.limitReached);
}

TEST_F(FolderScan, DoesNotWalkABindMountOfItself)
{
    write("a.md");
    fs::create_directories(root / "loop");
    if (::mount(root.c_str(), (root / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no permission to bind-mount here";
    const auto m = scanContextFolder(root.string());
    ::umount2((root / "loop").c_str(), MNT_DETACH);
    EXPECT_EQ(paths(m), std::vector<std::string>{"a.md"});
    EXPECT_EQ(m.report.skippedEntries, 1);
}

TEST_F(FolderScan, RefreshFindsTheBookmarkedFolderOnly)
{
    write("a.md");
    ContextMemory memory;
    memory.folderPath = root.string();
    const auto first = refreshContextFolder(memory);
    EXPECT_EQ(paths(first), std::vector<std::string>{"a.md"});
    ASSERT_TRUE(first.bookmarkData);

    memory.folderPath = "/nowhere";
    memory.bookmarkData = first.bookmarkData;
    EXPECT_EQ(paths(refreshContextFolder(memory)), std::vector<std::string>{"a.md"});

    // Moved away and replaced by another folder of the same name: choose it again.
    fs::rename(root, tmp.path() / "Moved");
    write("b.md");
    try {
        refreshContextFolder(memory);
        ADD_FAILURE() << "scanned a replaced folder";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreErrorKind::unreadableFolder);
    }

    ContextMemoryStore store(tmp.path() / "store");
    EXPECT_EQ(paths(store.scanFolder(root.string()).get()), std::vector<std::string>{"b.md"});
}

} // namespace
