#include "Parlune/context/FileReading.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Parlune/context/tests/TemporaryFolder.h"
#include "core/Hash.h"

namespace fs = std::filesystem;
using namespace parlune::context;
using parlune::CancellationToken;

namespace {

class FileReading : public ::testing::Test {
protected:
    TemporaryFolder tmp;
    ContextMemory memory;

    void SetUp() override { memory.folderPath = tmp.path().string(); }

    fs::path write(const std::string& relative, const std::string& bytes)
    {
        const auto p = tmp.path() / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::optional<ContextFileInput> read(const std::string& relative, const CancellationToken& token = {})
    {
        return readContextFileInput({relative, 0, std::nullopt, {}}, memory, token);
    }
    StoreErrorKind failure(const std::string& relative)
    {
        try {
            read(relative);
        } catch (const StoreError& e) {
            return e.kind();
        }
        ADD_FAILURE() << relative << " did not fail";
        return StoreErrorKind::incompleteScan;
    }
};

std::string text(std::size_t n, char fill = 'a')
{
    return std::string(n, fill);
}

TEST_F(FileReading, HeadLimitAndFingerprint)
{
    write("five.txt", "hello");
    const auto five = read("five.txt");
    ASSERT_TRUE(five);
    // SHA-256 of "context-file-v1\n5\nhello", computed independently.
    EXPECT_EQ(five->fingerprint, "2d92fde273ce6651dfa6832974d2a1221b6bf87910666f976eb651b4d7f0d3e9");
    EXPECT_EQ(five->source.byteCount, 5);
    EXPECT_EQ(five->source.relativePath, "five.txt");

    // A file that fits the head is identified by its bytes alone: touching it changes nothing.
    const auto exact = write("exact.md", text(excerptHeadBytes));
    const auto before = read("exact.md");
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->excerpt.isTruncated);
    EXPECT_EQ(before->excerpt.text.size(), excerptHeadBytes);
    EXPECT_EQ(before->fingerprint, parlune::sha256Hex("context-file-v1\n262144\n" + text(excerptHeadBytes)));
    const timespec times[2] = {{1000, 5}, {1000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, exact.c_str(), times, 0), 0);
    EXPECT_EQ(read("exact.md")->fingerprint, before->fingerprint);
    EXPECT_DOUBLE_EQ(*read("exact.md")->source.modifiedAt, 1000 - unixSecondsAt2001 + 5e-9);

    // One byte more: cut, with a tail that overlaps the head, and the time stamps count.
    const auto longer = write("longer.md", text(excerptHeadBytes) + "b");
    const auto cut = read("longer.md");
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->excerpt.isTruncated);
    EXPECT_EQ(cut->excerpt.text, text(excerptHeadBytes));
    struct stat st {};
    ASSERT_EQ(::stat(longer.c_str(), &st), 0);
    const std::string header = "context-file-v1\n262145\n" + std::to_string(st.st_mtim.tv_sec) + ":" +
                               std::to_string(st.st_mtim.tv_nsec) + "\n" + std::to_string(st.st_ctim.tv_sec) + ":" +
                               std::to_string(st.st_ctim.tv_nsec) + "\n";
    EXPECT_EQ(cut->fingerprint, parlune::sha256Hex(header + text(excerptHeadBytes) + text(excerptTailBytes - 1) + "b"));
    ASSERT_EQ(::utimensat(AT_FDCWD, longer.c_str(), times, 0), 0);
    EXPECT_NE(read("longer.md")->fingerprint, cut->fingerprint);
}

TEST_F(FileReading, JudgesTheText)
{
    write("word.md", "  word\n\n   \n\t");
    EXPECT_EQ(read("word.md")->excerpt.text, "word");

    // A two-byte character cut by the head limit is dropped; a bad byte elsewhere is not forgiven.
    std::string cutChar = text(excerptHeadBytes - 1) + "\xc3\xa9" + text(300000 - excerptHeadBytes - 1);
    write("cut.md", cutChar);
    const auto cut = read("cut.md");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->excerpt.text.size(), excerptHeadBytes - 1);
    cutChar[1000] = '\xff';
    write("bad.md", cutChar);
    EXPECT_FALSE(read("bad.md"));

    // A zero byte in the head or the tail refuses the file; one between them is never read.
    write("nul-head.md", "abc" + std::string(1, '\0') + "def");
    EXPECT_FALSE(read("nul-head.md"));
    std::string between = text(400000);
    between[300000] = '\0';
    write("nul-between.md", between);
    EXPECT_TRUE(read("nul-between.md"));
    between[399999] = '\0';
    write("nul-tail.md", between);
    EXPECT_FALSE(read("nul-tail.md"));

    // Secrets in the head or the tail, empty and blank files.
    write("key-head.md", "notes\n-----BEGIN PRIVATE KEY-----\n");
    write("key-tail.md", text(excerptHeadBytes + 10) + "\npassword=abcdefghijklmnop\n");
    write("empty.md", "");
    write("blank.md", " \n\n");
    for (const char* name : {"key-head.md", "key-tail.md", "empty.md", "blank.md"})
        EXPECT_FALSE(read(name)) << name;
}

TEST_F(FileReading, AppliesTheSelectionRulesAgain)
{
    for (const char* path : {".hidden/a.md", "docs/.a.md", "node_modules/a.md", "Build/a.md", "my.secret.md",
                             "photo.png", "../a.md", "a//b.md", "package-lock.json"}) {
        write(std::string(path) == "../a.md" || std::string(path) == "a//b.md" ? "x.md" : path, "text");
        EXPECT_FALSE(read(path)) << path;
    }
    write("build/a.md", "text"); // an excluded name is fine as the file's own name
    write("docs/build.md", "text");
    EXPECT_TRUE(read("docs/build.md"));
}

TEST_F(FileReading, NeverFollowsLinksNorOpensSpecialFiles)
{
    TemporaryFolder outside;
    std::ofstream(outside.path() / "real.md") << "outside";
    fs::create_directory_symlink(outside.path(), tmp.path() / "linked");
    fs::create_symlink(outside.path() / "real.md", tmp.path() / "link.md");
    write("inner/ok.md", "inside");
    fs::create_directory_symlink(tmp.path() / "inner", tmp.path() / "alias");
    ASSERT_EQ(::mkfifo((tmp.path() / "pipe.md").c_str(), 0600), 0);

    for (const char* path : {"linked/real.md", "link.md", "alias/ok.md", "pipe.md"})
        EXPECT_FALSE(read(path)) << path; // the pipe would block a reader: it is never opened
    EXPECT_EQ(read("inner/ok.md")->excerpt.text, "inside");
    EXPECT_EQ(failure("missing.md"), StoreErrorKind::unreadableFile);
    EXPECT_EQ(failure("nofolder/missing.md"), StoreErrorKind::unreadableFile);

    // A folder reached through a link is not opened either.
    memory.folderPath = (tmp.path() / "alias").string();
    EXPECT_EQ(failure("ok.md"), StoreErrorKind::unreadableFolder);
}

TEST_F(FileReading, FolderMustStillBeTheBookmarkedOne)
{
    const fs::path folder = tmp.path() / "notes";
    write("notes/a.md", "first");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    memory.folderPath = "/nowhere";
    memory.bookmarkData = makeFolderBookmark(folder.string(), st.st_dev, st.st_ino);
    EXPECT_EQ(read("a.md")->excerpt.text, "first");

    fs::rename(folder, tmp.path() / "moved");
    write("notes/a.md", "impostor");
    EXPECT_EQ(failure("a.md"), StoreErrorKind::unreadableFolder);
    memory.bookmarkData = "garbage";
    EXPECT_EQ(failure("a.md"), StoreErrorKind::unreadableFolder);
}

TEST_F(FileReading, HonoursCancellationAndRunsOnTheStore)
{
    write("a.md", "text");
    CancellationToken token;
    token.cancel();
    EXPECT_THROW(read("a.md", token), parlune::CancelledError);

    ContextMemoryStore store(tmp.path() / "store");
    const auto input = store.readInput({"a.md", 0, std::nullopt, {}}, memory).get();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->excerpt.text, "text");
}

TEST(ExcerptDecoding, ForgivesOnlyACutFinalCharacter)
{
    struct Case {
        std::string bytes;
        bool cut;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"abc", false, "abc"},
        {"ab\xc3", false, std::nullopt},
        {"ab\xc3", true, "ab"},
        {"ab\xe2\x82", true, "ab"},
        {"ab\xe2", true, "ab"},
        {"ab\xf0\x9f\x98", true, "ab"},
        {"ab\xc3\xa9", true, "ab\xc3\xa9"},
        {"ab\xc1", true, std::nullopt},         // never a lead byte
        {"ab\xc3\xa9\xa9", true, std::nullopt}, // a stray continuation
        {"a\xff"
         "b\xc3",
         true, std::nullopt},
        {"", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeExcerptText(c.bytes, c.cut), c.expected) << c.bytes;
}

} // namespace

namespace {

fs::path g_rewritten;
std::size_t g_rewriteSize = 0;
void rewriteDuringRead(const std::string&)
{
    if (g_rewritten.empty())
        return;
    std::ofstream(g_rewritten, std::ios::binary | std::ios::trunc) << std::string(g_rewriteSize, 'b');
    g_rewritten.clear();
}

} // namespace

// A file rewritten while it is read is refused or read in its new version, never as a mix of both.
TEST_F(FileReading, AFileRewrittenDuringTheReadIsNeverAMix)
{
    const std::size_t size = excerptHeadBytes + 100000;
    for (const std::size_t newSize : {size, size + 10, std::size_t(5000)}) {
        const auto file = write("notes.md", text(size));
        g_rewritten = file;
        g_rewriteSize = newSize;
        const AfterHeadRead previous = setAfterHeadRead(&rewriteDuringRead);
        std::optional<ContextFileInput> got;
        bool refused = false;
        try {
            got = read("notes.md");
        } catch (const StoreError& e) {
            refused = e.kind() == StoreErrorKind::unreadableFile;
        }
        setAfterHeadRead(previous);
        EXPECT_TRUE(g_rewritten.empty()) << newSize;
        if (refused)
            continue;
        ASSERT_TRUE(got) << newSize;
        const auto clean = read("notes.md");
        ASSERT_TRUE(clean);
        EXPECT_EQ(got->fingerprint, clean->fingerprint) << newSize;
        EXPECT_EQ(got->excerpt.text, clean->excerpt.text) << newSize;
    }
}
