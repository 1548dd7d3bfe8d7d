#include "Parlune/context/ContextLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Parlune/context/tests/TemporaryFolder.h"
#include "core/AtomicFile.h"

namespace fs = std::filesystem;
using namespace parlune::context;

namespace {

unsigned modeOf(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

void writeText(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

ContextMemory sampleMemory()
{
    ContextMemory m;
    m.id = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    m.name = "Notes";
    m.folderPath = "/home/ana/Notes";
    m.bookmarkData = std::string("\x01\x02\xff", 3);
    m.summary = "a.md\nAbout a.";
    m.sources = {{"a.md", 12, 1.5, {}}, {"sub/b.txt", 3, std::nullopt, {}}};
    m.updatedAt = 0;
    m.report = {2, 1, 4, 0, 0, false, false, {}};
    m.fileSummaries = {{m.sources[0], std::string(64, 'f'), "About a.", 2.25, true, {}}};
    ContextIndexState s;
    s.status = ContextIndexStatus::completed;
    s.totalFiles = 2;
    s.completedFiles = 2;
    s.reusedFiles = 1;
    s.updatedAt = 3;
    m.indexState = s;
    return m;
}

// The stored form, byte for byte: key order, indentation, escaped slashes, Base64, upper-case id.
TEST(ContextLibraryFile, EncodesTheDocumentByteForByte)
{
    const std::string expected = R"({
  "memories": [
    {
      "bookmarkData": "AQL\/",
      "fileSummaries": [
        {
          "fingerprint": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
          "isTruncated": true,
          "source": {
            "byteCount": 12,
            "modifiedAt": 1.5,
            "relativePath": "a.md"
          },
          "summary": "About a.",
          "updatedAt": 2.25
        }
      ],
      "folderPath": "\/home\/ana\/Notes",
      "id": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",
      "indexState": {
        "completedFiles": 2,
        "failedFiles": 0,
        "reusedFiles": 1,
        "skippedFiles": 0,
        "status": "completed",
        "totalFiles": 2,
        "updatedAt": 3.0
      },
      "isEnabled": true,
      "name": "Notes",
      "report": {
        "bookmarkUnavailable": false,
        "includedFiles": 1,
        "limitReached": false,
        "skippedEntries": 4,
        "truncatedFiles": 0,
        "unreadableFiles": 0,
        "visitedEntries": 2
      },
      "sources": [
        {
          "byteCount": 12,
          "modifiedAt": 1.5,
          "relativePath": "a.md"
        },
        {
          "byteCount": 3,
          "relativePath": "sub\/b.txt"
        }
      ],
      "summary": "a.md\nAbout a.",
      "updatedAt": 0.0
    }
  ],
  "version": 2
})";
    EXPECT_EQ(encodeLibrary({sampleMemory()}), expected);
    EXPECT_EQ(encodeLibrary({}), "{\n  \"memories\": [],\n  \"version\": 2\n}");
}

TEST(ContextLibraryFile, RoundTripsEveryField)
{
    ContextMemory m = sampleMemory();
    m.name = "Café ∕ notes";
    m.indexState->currentPath = "sub/b.txt";
    m.indexState->errorMessage = "boom";
    const auto back = decodeLibrary(encodeLibrary({m})).memories;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, m.id);
    EXPECT_EQ(back[0].name, m.name);
    EXPECT_EQ(back[0].folderPath, m.folderPath);
    EXPECT_EQ(back[0].bookmarkData, m.bookmarkData);
    EXPECT_EQ(back[0].summary, m.summary);
    EXPECT_EQ(back[0].sources, m.sources);
    EXPECT_EQ(back[0].fileSummaries, m.fileSummaries);
    EXPECT_EQ(back[0].report, m.report);
    EXPECT_EQ(back[0].indexState, m.indexState);
    EXPECT_EQ(back[0].updatedAt, m.updatedAt);
}

std::string memoryJson(const std::string& extra, const std::string& id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3")
{
    return R"({"id":")" + id + R"(","name":"N","folderPath":"/f","summary":"","sources":[],"updatedAt":1,
      "isEnabled":true,"report":{"visitedEntries":0,"includedFiles":0,"skippedEntries":0,"truncatedFiles":0,
      "unreadableFiles":0,"limitReached":false,"bookmarkUnavailable":false})" +
           extra + "}";
}

std::string library(int version, const std::string& memories)
{
    return R"({"version":)" + std::to_string(version) + R"(,"memories":[)" + memories + "]}";
}

// An unknown key of a memory holding arrays nested `levels` deep.
std::string nestedUnknown(int levels)
{
    return library(2, memoryJson(R"(,"deep":)" + std::string(static_cast<std::size_t>(levels), '[') +
                                 std::string(static_cast<std::size_t>(levels), ']')));
}

TEST(ContextLibraryFile, ReadsOlderAndSparseDocuments)
{
    // Version 1 memories have neither file summaries nor state; nulls read as absent.
    auto v1 = decodeLibrary(library(1, memoryJson(R"(,"bookmarkData":null,"indexState":null,"fileSummaries":null)")));
    ASSERT_EQ(v1.memories.size(), 1u);
    EXPECT_TRUE(v1.memories[0].fileSummaries.empty());
    EXPECT_FALSE(v1.memories[0].indexState);
    EXPECT_FALSE(v1.memories[0].bookmarkData);

    const std::string state = R"(,"indexState":{"status":"paused","totalFiles":1,"completedFiles":0,"reusedFiles":0,
      "failedFiles":0,"skippedFiles":0,"updatedAt":2,"currentPath":null,"errorMessage":null},
      "sources":[{"relativePath":"a.md","byteCount":1,"modifiedAt":null}])";
    auto nulls = decodeLibrary(library(2, memoryJson(state)));
    const auto& m = nulls.memories.at(0);
    EXPECT_FALSE(m.indexState->currentPath);
    EXPECT_FALSE(m.indexState->errorMessage);
    EXPECT_FALSE(m.sources.at(0).modifiedAt);
    const std::string again = encodeLibrary(nulls.memories);
    for (const char* key : {"currentPath", "errorMessage", "modifiedAt", "bookmarkData", "null"})
        EXPECT_EQ(again.find(key), std::string::npos) << key;
    // Either case of the id's digits is accepted.
    EXPECT_NO_THROW(decodeLibrary(library(2, memoryJson("", "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"))));
}

TEST(ContextLibraryFile, RefusesDocumentsItCannotTrust)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<StoreErrorKind> kind; // none: the reader's own error
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"malformed", "{\"version\":2,", {}},
        {"no version", R"({"memories":[]})", {}},
        {"version as text", R"({"version":"2","memories":[]})", {}},
        {"missing name", library(2, R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"})"), {}},
        {"bad id", library(2, memoryJson("", "not-a-uuid-0000-0000-000000000000")), {}},
        {"bad base64", library(2, memoryJson(R"(,"bookmarkData":"A=B=")")), {}},
        {"bad status",
         library(2, memoryJson(R"(,"indexState":{"status":"running","totalFiles":1,"completedFiles":0,
           "reusedFiles":0,"failedFiles":0,"skippedFiles":0,"updatedAt":2})")),
         {}},
        {"report incomplete",
         library(2, R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","name":"N","folderPath":"/f",
           "summary":"","sources":[],"updatedAt":1,"isEnabled":true,"report":{"visitedEntries":0}})"),
         {}},
        {"version 3", library(3, memoryJson("")), StoreErrorKind::unsupportedVersion},
        {"version 0", library(0, memoryJson("")), StoreErrorKind::invalidVersion},
        {"version -1", library(-1, ""), StoreErrorKind::invalidVersion},
        // Numbers beyond a 64-bit integer are no integers, rather than converted out of range.
        {"version 1e300", R"({"version":1e300,"memories":[]})", {}},
        {"version -1e300", R"({"version":-1e300,"memories":[]})", {}},
        {"version 2.5", R"({"version":2.5,"memories":[]})", {}},
        {"a count of 2^64 - 1",
         library(2, memoryJson(R"(,"sources":[{"relativePath":"a.md",
           "byteCount":18446744073709551615}])")),
         {}},
        // A newer document that no longer decodes fails with the reader's error, not the version's.
        {"version 3, undecodable", library(3, R"({"id":5})"), {}},
        // Copying and writing what was read recurse: a deep file must be refused, not overflow the stack.
        {"nested 100 000 levels", nestedUnknown(100'000), {}},
        {"nested 62 levels in a memory", nestedUnknown(62), {}},
    };
    for (const auto& c : cases) {
        try {
            decodeLibrary(c.text);
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const StoreError& e) {
            EXPECT_EQ(std::optional(e.kind()), c.kind) << c.name << ": " << e.what();
        } catch (const parlune::Error& e) {
            EXPECT_FALSE(c.kind) << c.name << ": " << e.what();
        }
    }
    EXPECT_STREQ(StoreError::unsupportedVersion().what(),
                 "This context library was saved by a newer version of Parlune.");
}

TEST(ContextLibraryFile, KeepsKeysItDoesNotKnow)
{
    const std::string text =
        library(2, memoryJson(R"(,"colour":"blue","sources":[{"relativePath":"a","byteCount":1,"tags":[1,2]}])"));
    auto withTop = text;
    withTop.insert(1, R"("future":{"x":1},)");
    const auto decoded = decodeLibrary(withTop);
    const auto again = nlohmann::json::parse(encodeLibrary(decoded.memories, decoded.unknownKeys));
    EXPECT_EQ(again["future"]["x"], 1);
    EXPECT_EQ(again["memories"][0]["colour"], "blue");
    EXPECT_EQ(again["memories"][0]["sources"][0]["tags"], nlohmann::json({1, 2}));
}

TEST(ContextLibraryFile, SavesUnknownValuesWithoutGrowingThem)
{
    // The deepest document accepted: the top object, the memory list, a memory, then 61 arrays.
    const std::string deepest = nestedUnknown(61);
    const auto decoded = decodeLibrary(deepest);
    EXPECT_EQ(decoded.memories.at(0).unknownKeys.object.at("deep").dump().size(), 122u);

    // A wide and deep value saved again and again keeps its size: indenting it at each level would
    // make the saved file grow with the square of its depth.
    std::string value = "1";
    for (int i = 0; i < 25; ++i)
        value = R"({"a/b":[)" + value + R"(,2,"x"],"e":{}})";
    std::string text = library(2, memoryJson(R"(,"deep":)" + value));
    text.insert(1, R"("future":)" + value + ",");
    const std::string first = encodeLibrary(decodeLibrary(text).memories, decodeLibrary(text).unknownKeys);
    const auto again = decodeLibrary(first);
    EXPECT_EQ(encodeLibrary(again.memories, again.unknownKeys), first);
    // Both values are written as they were read, with only their slashes escaped.
    EXPECT_LT(first.size(), 2 * (value.size() + 25) + 600) << first.size();
    EXPECT_EQ(again.unknownKeys.at("future"), nlohmann::json::parse(value));
    EXPECT_EQ(again.memories.at(0).unknownKeys.object.at("deep"), nlohmann::json::parse(value));
}

TEST(ContextLibraryRecords, CompareTextsByCanonicalEquivalence)
{
    ContextSource composed{"caf\xc3\xa9.md", 1, std::nullopt, {}};
    ContextSource decomposed{"cafe\xcc\x81.md", 1, std::nullopt, {}};
    EXPECT_EQ(composed, decomposed);
    decomposed.modifiedAt = 0;
    EXPECT_NE(composed, decomposed);
}

TEST(ContextLibraryRecords, Base64AndIdentifiers)
{
    for (std::string bytes :
         {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x10\x80", 4)})
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm8=Zm8=", "Zm\n8="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    const Uuid a = Uuid::random(), b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(Uuid::parse(a.toString()), a);
    EXPECT_EQ(a.toString()[14], '4');
}

class ContextStore : public ::testing::Test {
protected:
    TemporaryFolder tmp;
    fs::path dir = tmp.path() / "data" / "Quorvane" / "ContextMemory";
};

TEST_F(ContextStore, MissingLibraryLoadsEmptyAndSavesPrivately)
{
    ContextMemoryStore store(dir);
    const auto result = loadLibraryForUse(store);
    EXPECT_TRUE(result.loaded);
    EXPECT_TRUE(result.memories.empty());
    EXPECT_EQ(result.message, "");
    EXPECT_FALSE(fs::exists(dir)); // loading creates nothing

    store.save({}).get();
    EXPECT_EQ(parlune::readFile(store.libraryPath()), "{\n  \"memories\": [],\n  \"version\": 2\n}");
    EXPECT_EQ(modeOf(store.libraryPath()), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir.parent_path()), 0700u);
    store.save({sampleMemory()}).get();
    EXPECT_EQ(ContextMemoryStore(dir).load().get().size(), 1u);
}

TEST_F(ContextStore, UnreadableLibraryIsNeverOverwritten)
{
    fs::create_directories(dir);
    const auto path = dir / "contexts.json";
    for (const std::string& bad : {std::string(""), std::string("{"), nestedUnknown(100'000), library(3, "")}) {
        writeText(path, bad);
        ContextMemoryStore store(dir);
        const auto result = loadLibraryForUse(store);
        EXPECT_FALSE(result.loaded);
        EXPECT_EQ(result.message.rfind("Could not read saved context: ", 0), 0u) << result.message;
        try {
            store.save({sampleMemory()}).get();
            ADD_FAILURE() << "saved over an unread library";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreErrorKind::notLoaded);
        }
        EXPECT_EQ(parlune::readFile(path), bad);
    }
    ContextMemoryStore store(dir);
    EXPECT_EQ(loadLibraryForUse(store).message,
              "Could not read saved context: This context library was saved by a newer version of Parlune. The "
              "context library " +
                  (dir / "contexts.json").string() +
                  " was left unchanged. Move that file elsewhere to start an empty library; its folders can then "
                  "be added again.");
}

TEST_F(ContextStore, RepairsInterruptedRunsAndRewritesOnlyThen)
{
    fs::create_directories(dir);
    const auto path = dir / "contexts.json";
    ContextMemory running = sampleMemory();
    running.indexState->status = ContextIndexStatus::indexing;
    running.indexState->currentPath = "a.md";
    running.indexState->errorMessage = "kept";
    ContextMemory failedFirst = sampleMemory();
    failedFirst.name = "First";
    failedFirst.indexState->status = ContextIndexStatus::failed;
    ContextMemory failedSecond = failedFirst;
    failedSecond.name = "Second";
    failedSecond.indexState->errorMessage = "Second's reason";
    writeText(path, encodeLibrary({running, failedFirst, failedSecond}));

    ContextMemoryStore store(dir);
    const auto result = loadLibraryForUse(store);
    ASSERT_TRUE(result.loaded);
    const auto& repaired = *result.memories[0].indexState;
    EXPECT_EQ(repaired.status, ContextIndexStatus::paused);
    EXPECT_FALSE(repaired.currentPath);
    EXPECT_EQ(repaired.errorMessage, "kept");
    EXPECT_EQ(repaired.updatedAt, running.indexState->updatedAt);
    EXPECT_EQ(result.message, "The last indexing attempt for First needs attention. Saved summaries remain "
                              "available; Resume retries unfinished files. ");
    const std::string rewritten = parlune::readFile(path);
    EXPECT_EQ(rewritten, encodeLibrary(result.memories));

    // Nothing to repair: the file is not rewritten (its foreign layout stays).
    const std::string compact = library(2, memoryJson(""));
    writeText(path, compact);
    ContextMemoryStore second(dir);
    EXPECT_TRUE(loadLibraryForUse(second).loaded);
    EXPECT_EQ(parlune::readFile(path), compact);
}

// A library that cannot be read is never overwritten; the message names the file and what to do, and
// once the file is moved away the same store reads an empty library and saves again.
TEST_F(ContextStore, AnUnreadableLibraryNamesItsFileAndRecoversOnceMovedAway)
{
    fs::create_directories(dir);
    const fs::path path = dir / "contexts.json";
    writeText(path, "{\"version\":2,");
    ContextMemoryStore store(dir);
    const auto failed = loadLibraryForUse(store);
    EXPECT_FALSE(failed.loaded);
    EXPECT_NE(failed.message.find(path.string()), std::string::npos) << failed.message;
    EXPECT_NE(failed.message.find("Move that file elsewhere to start an empty library"), std::string::npos)
        << failed.message;
    EXPECT_THROW(store.saveNow({sampleMemory()}), StoreError);
    EXPECT_EQ(parlune::readFile(path), "{\"version\":2,");

    fs::rename(path, dir / "contexts.json.broken");
    const auto recovered = loadLibraryForUse(store);
    EXPECT_TRUE(recovered.loaded);
    EXPECT_EQ(recovered.message, "");
    store.saveNow({sampleMemory()});
    EXPECT_EQ(store.loadNow().size(), std::size_t(1));
}

// Runs this test binary again, limited to `test`, as the unprivileged user 65534 (setpriv): the exit
// status of that run, or nothing when it cannot be started there (no setpriv, the binary out of
// that user's reach).
std::optional<int> runAsUnprivilegedUser(const std::string& test)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto run = [&](const std::vector<std::string>& extra) -> std::optional<int> {
        std::vector<std::string> words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child < 0)
            return std::nullopt;
        if (child == 0) {
            ::setenv("PARLUNE_UNPRIVILEGED_RUN", "1", 1);
            ::execvp("setpriv", argv.data());
            ::_exit(127);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return std::nullopt;
        return WEXITSTATUS(status);
    };
    if (run({"--gtest_list_tests", "--gtest_filter=" + test}) != 0)
        return std::nullopt;
    return run({"--gtest_brief=1", "--gtest_filter=" + test});
}

TEST_F(ContextStore, RepairThatCannotBeSavedLeavesTheLibraryUnloaded)
{
    // Root writes into read-only folders: as root, the test runs as an unprivileged user instead.
    if (::geteuid() == 0 && !std::getenv("PARLUNE_UNPRIVILEGED_RUN")) {
        const auto status = runAsUnprivilegedUser("ContextStore.RepairThatCannotBeSavedLeavesTheLibraryUnloaded");
        if (!status)
            GTEST_SKIP() << "root writes into read-only folders, and no unprivileged user could run the test";
        EXPECT_EQ(*status, 0) << "the test failed as an unprivileged user";
        return;
    }
    fs::create_directories(dir);
    ContextMemory running = sampleMemory();
    running.indexState->status = ContextIndexStatus::indexing;
    writeText(dir / "contexts.json", encodeLibrary({running}));
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    ContextMemoryStore store(dir);
    const auto result = loadLibraryForUse(store);
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_FALSE(result.loaded);
    EXPECT_EQ(result.message.rfind("Could not read saved context: ", 0), 0u);
    EXPECT_EQ(result.memories.at(0).indexState->status, ContextIndexStatus::paused);
}

} // namespace
