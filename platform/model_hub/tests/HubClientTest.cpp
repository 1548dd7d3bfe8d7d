/*
 * Runs the real client against an in-process hub and checks what ends up in the destination
 * folder, in the cache and in the hub's request counters. The fixture publishes one repository,
 * and each call to client() builds a new client over the same cache folder, so only what is on
 * disk carries over between downloads. Tests alter single files on the hub to provoke failures,
 * delays and damage, then compare error kinds and look for leftovers. Some tests also use a second
 * thread or a progress handler to observe a transfer while it runs.
 */
#include "platform/model_hub/HubClient.h"
#include "core/Hash.h"
#include "platform/model_hub/HubError.h"
#include "platform/model_hub/testing/FakeHub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace parlune::hub;
using parlune::CancellationToken;
using parlune::CancelledError;
using parlune::hub::testing::FakeHub;

namespace {

const std::string commit = "1111111111111111111111111111111111111111";
const std::string repoText = "owner/model";

// Binary mode keeps the bytes exact; a file that cannot be opened reads as an empty string, which
// then fails the comparison with non-empty content.
std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Turns a thrown HubError into its kind so it can be compared. Other exception types pass through
// and fail the test. When nothing is thrown the failure is recorded first, and the returned
// fileSystem is just a filler that no test here expects.
HubErrorKind kindOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const HubError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no HubError thrown";
    return HubErrorKind::fileSystem;
}

// No file of the form *.incomplete or *.link may survive a download, whatever its outcome.
bool hasTemporaryFiles(const fs::path& root)
{
    if (!fs::exists(root))
        return false;
    // The iterator does not descend into linked directories by default, so the walk stays below
    // root.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".incomplete") || name.ends_with(".link"))
            return true;
    }
    return false;
}

class HubClientTest : public ::testing::Test {
protected:
    // The proxy exclusion keeps loopback requests from being sent to a proxy set in the
    // developer's environment.
    void SetUp() override
    {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        root = fs::temp_directory_path() / ("hub-client-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // The first three files match the patterns in options(), one of them in a subfolder;
        // README.md and image.png match neither and must stay behind.
        files = {{"config.json", R"({"model_type":"x"})"},
                 {"model.safetensors", std::string(200000, 'w')},
                 {"sub/tokenizer.json", R"({"model":{}})"},
                 {"README.md", "# readme"},
                 {"image.png", "png"}};
        hub.addRepository(repoText, commit, files);
    }
    void TearDown() override { fs::remove_all(root); }

    HubClient client(std::optional<std::string> token = std::nullopt)
    {
        return HubClient(HubCache(root / "cache"), HubClientConfiguration{hub.endpoint(), token});
    }

    SnapshotOptions options()
    {
        SnapshotOptions o;
        o.patterns = {"*.safetensors", "*.json"};
        return o;
    }

    fs::path root;
    std::map<std::string, std::string> files;
    // The fixture is rebuilt for each test, so download counts and recorded tokens start from
    // nothing.
    FakeHub hub;
    HubRepoId repo{"owner", "model"};
};

} // namespace

TEST_F(HubClientTest, SnapshotPlacesRealCopiesAndFillsTheCacheLayout)
{
    std::vector<HubProgress> reports;
    std::mutex mutex;
    auto o = options();
    // Reports can arrive on a thread other than the test's, hence the lock. The checks further
    // down read the vector without it, which relies on no report arriving after snapshotDownload
    // has returned.
    o.progress = [&](const HubProgress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    };
    const auto listing = client().snapshotDownload(repo, "main", root / "dest", o);
    EXPECT_EQ(listing.commit, commit);

    for (const char* name : {"config.json", "model.safetensors", "sub/tokenizer.json"}) {
        const auto copy = root / "dest" / name;
        // symlink_status looks at the entry itself; plain status would follow a link into the
        // cache and let it pass as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << name << " must be a real file";
        EXPECT_EQ(readAll(copy), files[name]);
        const auto link = root / "cache/models--owner--model/snapshots" / commit / name;
        EXPECT_TRUE(fs::is_symlink(link)) << name;
        EXPECT_EQ(readAll(link), files[name]);
    }
    // Only the owner may read, write or enter the destination, that is mode 0700.
    EXPECT_EQ(fs::status(root / "dest").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(root / "dest/README.md"));
    EXPECT_FALSE(fs::exists(root / "dest/image.png"));
    EXPECT_EQ(hub.downloadCount(repoText, "README.md"), 0);
    EXPECT_EQ(HubCache(root / "cache").resolveRevision(repo, "main"), commit);
    EXPECT_TRUE(HubCache(root / "cache").cachedFile(repo, "main", "config.json"));
    EXPECT_FALSE(hasTemporaryFiles(root));

    ASSERT_FALSE(reports.empty());
    // Progress may repeat a value but must not go backwards.
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].completedUnitCount, reports[i - 1].completedUnitCount);
    EXPECT_EQ(reports.back().completedUnitCount, reports.back().totalUnitCount);
    // The total covers only the selected files: 18 + 200000 + 12 = 200030 bytes.
    EXPECT_EQ(reports.back().totalUnitCount,
              std::int64_t(files["config.json"].size() + files["model.safetensors"].size() +
                           files["sub/tokenizer.json"].size()));

    // The cache already holds every blob: a second snapshot lists again but downloads nothing.
    client().snapshotDownload(repo, "main", root / "dest2", options());
    // Still 1 after two snapshots, so the copy in dest2 came from the cached blob.
    EXPECT_EQ(hub.downloadCount(repoText, "model.safetensors"), 1);
    EXPECT_EQ(readAll(root / "dest2/model.safetensors"), files["model.safetensors"]);
}

TEST_F(HubClientTest, FailuresMapToTheirKindsAndLeaveNoPartialFiles)
{
    struct Case {
        const char* name;
        FakeHub::FileBehaviour behaviour;
        HubErrorKind expected;
    };
    const Case cases[] = {
        {"server error", {.failStatus = 500}, HubErrorKind::httpStatus},
        {"refused", {.failStatus = 403}, HubErrorKind::unauthorized},
        {"connection cut", {.cutOff = true}, HubErrorKind::network},
        {"corrupt body", {.corrupt = true}, HubErrorKind::integrity},
    };
    // Each case gets a new destination, while the cache is shared between them; a large blob kept
    // by one failed case would let the next succeed without downloading.
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.setBehaviour(repoText, "model.safetensors", c.behaviour);
        const auto dest = root / ("dest" + std::to_string(run++));
        EXPECT_EQ(kindOf([&] { client().snapshotDownload(repo, "main", dest, options()); }), c.expected);
        // A large-file blob is named by the SHA-256 of its content, so this is where the model
        // would sit had the bad download been accepted.
        EXPECT_FALSE(
            fs::exists(root / "cache/models--owner--model/blobs" / parlune::sha256Hex(files["model.safetensors"])));
        EXPECT_FALSE(hasTemporaryFiles(root));
    }
    // The fake answers by branch or commit; asked for a commit it does not hold, the hub says 404.
    EXPECT_EQ(kindOf([&] { client().snapshotDownload(repo, std::string(40, 'e'), root / "d", options()); }),
              HubErrorKind::notFound);
    EXPECT_EQ(kindOf([&] { client().snapshotDownload(repo, "no-such-branch", root / "d", options()); }),
              HubErrorKind::notFound);
    EXPECT_EQ(kindOf([&] {
                  client().snapshotDownload(HubRepoId{"owner", "missing"}, "main", root / "d", options());
              }),
              HubErrorKind::notFound);
}

TEST_F(HubClientTest, SizesThatAddUpPastAnyRealSizeAreABadListing)
{
    // Each size alone is a valid 64-bit size; their sum is not.
    hub.setBehaviour(repoText, "config.json", {.listedSize = std::numeric_limits<std::int64_t>::max()});
    // The first size already takes the whole signed 64-bit range, so adding even 1 would overflow;
    // the client has to notice before it adds.
    hub.setBehaviour(repoText, "image.png", {.listedSize = 1});
    EXPECT_EQ(kindOf([&] { client().listFiles(repo, "main"); }), HubErrorKind::badListing);
    EXPECT_EQ(kindOf([&] { client().snapshotDownload(repo, "main", root / "dest", options()); }),
              HubErrorKind::badListing);
}

TEST_F(HubClientTest, ACachedBlobIsReusedOnlyWhenItsBytesMatchItsName)
{
    client().snapshotDownload(repo, "main", root / "dest", options());
    const auto blobs = root / "cache/models--owner--model/blobs";
    // Same size, one byte changed: large-file blobs are named by SHA-256, the others by git blob id.
    for (const auto& name : {std::string("model.safetensors"), std::string("config.json")}) {
        SCOPED_TRACE(name);
        fs::path blob;
        // Searching by content finds the blob under either naming scheme without working out its
        // name here.
        for (const auto& entry : fs::directory_iterator(blobs))
            if (readAll(entry.path()) == files[name])
                blob = entry.path();
        ASSERT_FALSE(blob.empty());
        std::string damaged = files[name];
        // Flipping the lowest bit turns the middle 'w' of the model into 'v'. The length is
        // unchanged, so a size comparison alone would accept the blob.
        damaged[damaged.size() / 2] ^= 1;
        std::ofstream(blob, std::ios::binary | std::ios::trunc) << damaged;
        const auto dest = root / ("again-" + name);
        client().snapshotDownload(repo, "main", dest, options());
        EXPECT_EQ(readAll(dest / name), files[name]);
        EXPECT_EQ(readAll(blob), files[name]) << "the damaged blob is replaced";
        // One download filled the cache and the second replaced the damaged blob.
        EXPECT_EQ(hub.downloadCount(repoText, name), 2);
    }
}

TEST_F(HubClientTest, PathsFromTheHubNeverLeaveTheDestination)
{
    // With dest/inner as the destination, the escaping path would land in dest/escaped.json, still
    // below root where the test can look for it and clean it up.
    hub.addRepository("owner/evil", commit, {{"../escaped.json", "{}"}, {"config.json", "{}"}});
    EXPECT_EQ(kindOf([&] {
                  client().snapshotDownload(HubRepoId{"owner", "evil"}, "main", root / "dest/inner", options());
              }),
              HubErrorKind::unsafePath);
    EXPECT_FALSE(fs::exists(root / "dest/escaped.json"));
    // The harmless file was not requested either: one unsafe path rejects the snapshot before this
    // transfer starts.
    EXPECT_EQ(hub.downloadCount("owner/evil", "config.json"), 0);

    // A link planted in the destination is not followed.
    fs::create_directories(root / "outside");
    fs::create_directories(root / "planted");
    // The repository holds sub/tokenizer.json, so following this link would write into outside.
    fs::create_directory_symlink(root / "outside", root / "planted/sub");
    EXPECT_EQ(kindOf([&] { client().snapshotDownload(repo, "main", root / "planted", options()); }),
              HubErrorKind::unsafePath);
    EXPECT_FALSE(fs::exists(root / "outside/tokenizer.json"));
}

TEST_F(HubClientTest, TokenIsSentOnlyWhenConfigured)
{
    // The request without a token must come first, because the hub remembers the authorizations it
    // has seen.
    client().listFiles(repo, "main");
    EXPECT_FALSE(hub.sawToken("secret-token"));
    client("secret-token").listFiles(repo, "main");
    EXPECT_TRUE(hub.sawToken("secret-token"));
}

TEST_F(HubClientTest, CancellationStopsATransferInFlight)
{
    hub.setBehaviour(repoText, "model.safetensors", {.delayMilliseconds = 20000});
    CancellationToken token;
    auto o = options();
    o.cancellation = token;
    // Waiting for the hub to count the request makes the cancel arrive after the transfer has
    // begun, not before. The copy stored in the options has to share its state with this token for
    // the cancel to reach the client.
    std::thread canceller([&] {
        while (hub.downloadCount(repoText, "model.safetensors") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        token.cancel();
    });
    EXPECT_THROW(client().snapshotDownload(repo, "main", root / "dest", o), CancelledError);
    // EXPECT_THROW also catches exceptions of other types, so the join is reached either way;
    // destroying a thread that is still joinable would end the process.
    canceller.join();
    EXPECT_FALSE(fs::exists(root / "dest/model.safetensors"));
    EXPECT_FALSE(hasTemporaryFiles(root));
}

TEST_F(HubClientTest, ASlowProgressHandlerDoesNotHoldUpTransfers)
{
    // The handler blocks on its first call until every file has been requested; if reports ran on
    // the transfers, the remaining files would never be fetched and the wait would run out.
    bool sawAllRequested = false;
    bool first = true;
    auto o = options();
    // With a single transfer slot, a handler running on the transfer would block every file after
    // it.
    o.maxConcurrentFiles = 1;
    o.progress = [&](const HubProgress&) {
        if (!first)
            return;
        first = false;
        // The deadline turns a deadlock into an ordinary test failure after 20 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (hub.downloadCount(repoText, "config.json") > 0 &&
                hub.downloadCount(repoText, "model.safetensors") > 0 &&
                hub.downloadCount(repoText, "sub/tokenizer.json") > 0) {
                sawAllRequested = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    client().snapshotDownload(repo, "main", root / "dest", o);
    EXPECT_TRUE(sawAllRequested);
}
