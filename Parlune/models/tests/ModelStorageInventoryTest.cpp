/*
 * Checks how the storage inventory measures a cache folder and a legacy folder, using real files
 * and links planted under a temporary folder. A test lays out its tree, takes a snapshot through
 * the fixture's scan, then reads the entries by id or in order. Expected sums are written out as
 * the sizes of the planted files, so each term stands for one file that must be counted. The cases
 * run from an empty tree through shared files, bad links and leftover folders to an unreadable
 * folder and a cancelled scan.
 */
#include "Parlune/models/ModelStorageInventory.h"
#include "Parlune/models/tests/ModelFixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace fs = std::filesystem;
using namespace parlune::models;
using namespace parlune::models::fixtures;

namespace {

// Paths relative to the cache root. The speech entry is expected to sum two of them: its folder
// under parlune/ and the hub folder below.
const char* speechFolder = "parlune/mlx-community_nemotron-3.5-asr-streaming-0.6b-8bit";
const char* speakersFolder = "parlune/mlx-community_diar_streaming_sortformer_4spk-v2.1-fp16";
const char* speechHubFolder = "models--mlx-community--nemotron-3.5-asr-streaming-0.6b-8bit";

class InventoryTest : public ::testing::Test {
protected:
    // Both roots are siblings under one temporary folder, which leaves room beside them for files
    // that lie outside either scanned root.
    fs::path c() const { return temp.path() / "cache"; }
    fs::path l() const { return temp.path() / "legacy"; }

    ModelStorageInventory::Snapshot scan(const parlune::CancellationToken& token = {})
    {
        return ModelStorageInventory::makeSnapshot(c(), l(), token);
    }

    // Copies the entries, so the map may outlive a temporary snapshot. Order is lost and a
    // repeated id would keep only its last entry.
    static std::map<std::string, ModelStorageInventory::Entry> byId(const ModelStorageInventory::Snapshot& s)
    {
        std::map<std::string, ModelStorageInventory::Entry> out;
        for (const auto& e : s.entries)
            out[e.id] = e;
        return out;
    }

    // Callers pass paths whose folders may not exist yet and leave their creation to writeFiles.
    void file(const fs::path& path, std::size_t size)
    {
        writeFiles(path.parent_path(), {{path.filename().string(), std::string(size, 'x')}});
    }

    TemporaryFolder temp;
};

} // namespace

TEST_F(InventoryTest, NothingDownloadedGivesFiveEmptyModelEntries)
{
    const auto snapshot = scan();
    std::vector<std::string> ids;
    for (const auto& e : snapshot.entries) {
        ids.push_back(e.id);
        EXPECT_EQ(e.storedBytes, 0);
        EXPECT_FALSE(e.isPartialMeasurement) << e.id;
    }
    // Order matters too: the checks below index into it, 2 being the 4B model and 3 the 12B one.
    EXPECT_EQ(ids, (std::vector<std::string>{"speech", "speakers", "translation-compact4B", "translation-quality12B",
                                             "notes"}));
    EXPECT_EQ(snapshot.entries[2].title, "TranslateGemma · 4B · 4-bit");
    EXPECT_EQ(snapshot.entries[3].estimatedDownloadBytes, 6700000000);
    EXPECT_EQ(snapshot.totalBytes, 0);
    EXPECT_FALSE(snapshot.isPartialMeasurement);
}

TEST_F(InventoryTest, EachFileIdentityCountsOncePerEntryAndOnceInTheTotal)
{
    const auto speech = c() / speechFolder / "main";
    file(speech / "model.safetensors", 1000);
    // A second name for the same file on disk, so it must add nothing: 1000 bytes, not 2000.
    fs::create_hard_link(speech / "model.safetensors", speech / "copy.safetensors");
    file(speech / ".hidden/extra.bin", 7);

    // The hub cache's snapshot links reach blobs of the same repository folder.
    const auto hub = c() / speechHubFolder;
    file(hub / "blobs/abc", 300);
    fs::create_directories(hub / "snapshots/0123");
    // A relative target resolves from the link's own folder, so this reaches hub/blobs/abc. The
    // 300 bytes are then met twice and counted once.
    fs::create_symlink("../../blobs/abc", hub / "snapshots/0123/config.json");

    // A link from the speakers folder into the speech folder: both entries show it.
    const auto speakers = c() / speakersFolder / "main";
    fs::create_directories(speakers);
    fs::create_symlink(speech / "model.safetensors", speakers / "model.safetensors");
    file(speakers / "config.json", 20);

    const auto entries = byId(scan());
    EXPECT_EQ(entries.at("speech").storedBytes, 1000 + 7 + 300);
    EXPECT_EQ(entries.at("speakers").storedBytes, 1000 + 20);
    EXPECT_FALSE(entries.at("speech").isPartialMeasurement);
    EXPECT_FALSE(entries.at("speakers").isPartialMeasurement);
    // The total is not the sum of the entries: 1307 and 1020 make 2327, but the shared 1000 bytes
    // count once, which gives 1327.
    EXPECT_EQ(scan().totalBytes, 1000 + 7 + 300 + 20);
}

TEST_F(InventoryTest, LinksOutOfScopeDanglingOrLoopingMakeTheEntryPartial)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"out of scope",
         [this](const fs::path& folder) {
             file(temp.path() / "elsewhere/big.bin", 5000);
             fs::create_symlink(temp.path() / "elsewhere/big.bin", folder / "link.bin");
         }},
        {"dangling", [](const fs::path& folder) { fs::create_symlink(folder / "gone", folder / "link.bin"); }},
        {"looping",
         [](const fs::path& folder) {
             // The first link dangles until the second exists; then each points to the other and
             // resolving either never reaches a file.
             fs::create_symlink(folder / "b", folder / "a");
             fs::create_symlink(folder / "a", folder / "b");
         }},
        {"folder cycle", [](const fs::path& folder) { fs::create_directory_symlink(folder, folder / "self"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the links of the previous case. The loop variable c hides the fixture's c(),
        // hence the spelled-out path here and this->c() below.
        fs::remove_all(temp.path() / "cache");
        const auto folder = this->c() / speechFolder / "main";
        file(folder / "model.safetensors", 100);
        c.plant(folder);
        const auto snapshot = scan();
        const auto speech = byId(snapshot).at("speech");
        // Only the real file counts; the 5000 bytes outside the roots must not show up.
        EXPECT_EQ(speech.storedBytes, 100);
        const bool partial = std::string(c.what) != "folder cycle";
        EXPECT_EQ(speech.isPartialMeasurement, partial) << "a link back into a visited folder is no fault";
        EXPECT_EQ(snapshot.isPartialMeasurement, partial);
        // One partial entry marks the whole snapshot partial but leaves the other entries alone.
        EXPECT_FALSE(byId(snapshot).at("speakers").isPartialMeasurement);
    }
}

TEST_F(InventoryTest, EarlierEngineFilesAppearOnlyWhenPresent)
{
    EXPECT_FALSE(byId(scan()).contains("previous-whisper"));
    file(l() / "ggml-small-encoder.mlmodelc/weights/weight.bin", 400);
    file(l() / "ggml-small-encoder.mlmodelc/model.mil", 50);
    file(l() / "ggml-large.bin", 999); // not one of the four sizes
    const auto entries = byId(scan());
    ASSERT_TRUE(entries.contains("previous-whisper"));
    // 400 and 50 from inside the encoder folder; the 999 bytes of the large file stay out.
    EXPECT_EQ(entries.at("previous-whisper").storedBytes, 450);
    EXPECT_EQ(entries.at("previous-whisper").estimatedDownloadBytes, 0);
}

TEST_F(InventoryTest, StagingFoldersShowAsTemporaryDownloads)
{
    file(c() / "parlune/.preparing-1234/model.safetensors", 640);
    file(c() / "parlune/.preparing-retry-5678/blobs/x", 60);
    file(c() / "parlune/other/file", 5);
    file(l() / ".coreml-abc/x.bin", 4);
    auto entries = byId(scan());
    ASSERT_TRUE(entries.contains("temporary-downloads"));
    // Both staging name forms and the legacy root's .coreml- folder add up to 704; the 5 bytes
    // under parlune/other are left out.
    EXPECT_EQ(entries.at("temporary-downloads").storedBytes, 640 + 60 + 4);
    EXPECT_FALSE(entries.at("temporary-downloads").isPartialMeasurement);

    // A staging folder behind a link is not followed.
    fs::remove_all(c() / "parlune");
    file(temp.path() / "real-parlune/.preparing-1/model.safetensors", 10);
    fs::create_directory_symlink(temp.path() / "real-parlune", c() / "parlune");
    // Takes the legacy root's 4 bytes away, so the link is all that is left to report: an entry
    // with 0 bytes, marked partial.
    fs::remove_all(l());
    entries = byId(scan());
    ASSERT_TRUE(entries.contains("temporary-downloads"));
    EXPECT_EQ(entries.at("temporary-downloads").storedBytes, 0);
    EXPECT_TRUE(entries.at("temporary-downloads").isPartialMeasurement);

    // One that cannot be listed (here: not a folder at all) is partial too.
    fs::remove(c() / "parlune");
    // The removal above took the link and not its target. A regular file cannot be listed as a
    // folder even by root.
    file(c() / "parlune", 1);
    entries = byId(scan());
    ASSERT_TRUE(entries.contains("temporary-downloads"));
    EXPECT_TRUE(entries.at("temporary-downloads").isPartialMeasurement);
}

TEST_F(InventoryTest, UnreadableFolderMakesItsEntryPartial)
{
    if (::geteuid() == 0)
        GTEST_SKIP()
            << "permissions do not stop root from listing a folder; the unlistable staging case covers listing errors";
    const auto folder = c() / speechFolder / "main";
    file(folder / "locked/model.safetensors", 100);
    fs::permissions(folder / "locked", fs::perms::none);
    const auto speech = byId(scan()).at("speech");
    // Restored before the check, because a folder without permissions could not be emptied when
    // the test's files are removed.
    fs::permissions(folder / "locked", fs::perms::owner_all);
    EXPECT_TRUE(speech.isPartialMeasurement);
}

TEST_F(InventoryTest, CancelledScanReturnsPartial)
{
    file(c() / speechFolder / "main/model.safetensors", 100);
    parlune::CancellationToken token;
    // Cancelled before the scan starts, so timing plays no part. Even entries with nothing on disk
    // must then be partial, unlike in a completed scan.
    token.cancel();
    const auto snapshot = scan(token);
    EXPECT_TRUE(snapshot.isPartialMeasurement);
    for (const auto& e : snapshot.entries)
        EXPECT_TRUE(e.isPartialMeasurement) << e.id;
}
