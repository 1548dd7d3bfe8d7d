/*
 * Runs model preparation against a fake hub that serves generated repositories, with the cache in
 * a temporary folder. The fixture points HF_ENDPOINT at that hub before each test, so the download
 * code finds it through the environment. A test then shapes how the weights file is served
 * (truncated, failing, cut off or delayed), calls prepare, and compares the folder on disk, the
 * request counts kept by the hub and the phases gathered by a recorder. The closing tests turn to
 * the progress relay, the folder installation and the download plan.
 */
#include "Parlune/models/ModelDownload.h"
#include "Parlune/models/tests/ModelFixtures.h"
#include "platform/model_hub/HubError.h"
#include "platform/model_hub/testing/FakeHub.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace parlune::models;
using namespace parlune::models::fixtures;
using Model = ModelCache::Model;
using Phase = ModelDownload::ProgressUpdate::Phase;
using parlune::CancellationToken;
using parlune::CancelledError;
using parlune::hub::HubCache;
using parlune::hub::HubError;
using parlune::hub::testing::FakeHub;

namespace {

// Becomes the commit of the speech repository, and so the name of the snapshot folder that the hub
// snapshot test expects.
const std::string branchCommit = "2222222222222222222222222222222222222222";
const Model speech = Model::speech();
const Model compact = Model::translation(LocalTranslationModel::compact4B);

// Keeps the updates in arrival order so that a test can compare them after prepare has returned.
// The mutex allows the handler to be called from a thread other than the test's own.
class Recorder {
public:
    // The handler captures this, so the recorder has to outlive the last call to it. Tests
    // therefore declare it before they call prepare.
    ModelDownload::ProgressHandler handler()
    {
        return [this](const ModelDownload::ProgressUpdate& u) {
            std::lock_guard lock(m_mutex);
            m_updates.push_back(u);
        };
    }
    // The phases with consecutive fraction reports folded into their "downloading" report.
    std::vector<Phase> phases() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Phase> out;
        for (const auto& u : m_updates) {
            // Fraction reports are dropped, which relies on a plain downloading report coming
            // before them: downloading, 0.3, 1.0, validating becomes downloading, validating.
            if (u.fractionCompleted)
                continue;
            out.push_back(u.phase);
        }
        return out;
    }
    // Also asserts while it collects: fractions may occur only in the downloading phase, and no
    // update may carry byte counts. A violation fails the calling test without stopping it.
    std::vector<double> fractions() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<double> out;
        for (const auto& u : m_updates) {
            if (u.fractionCompleted) {
                EXPECT_EQ(u.phase, Phase::downloading);
                out.push_back(*u.fractionCompleted);
            }
            EXPECT_FALSE(u.completedBytes || u.totalBytes);
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ModelDownload::ProgressUpdate> m_updates;
};

class DownloadTest : public ::testing::Test {
protected:
    // Has to run before prepare, which learns the hub's address from the environment. Clearing
    // HF_TOKEN keeps a developer's own token out of the requests, and no_proxy keeps a configured
    // proxy away from loopback traffic. The variables outlive the test, and the next SetUp
    // overwrites them for its own hub.
    void SetUp() override
    {
        ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
        ::unsetenv("HF_TOKEN");
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        auto speechFiles = modelFiles(speech);
        // An extra file outside the model's patterns, there to show that it is neither requested
        // nor installed.
        speechFiles["README.md"] = "not downloaded";
        hub.addRepository(speech.repositoryID(), branchCommit, speechFiles);
        // Registered at the revision that the model itself names, whereas speech is registered at
        // branchCommit.
        hub.addRepository(compact.repositoryID(), compact.revision(), modelFiles(compact), "");
    }

    // Each call builds a new object over the same directory, so a second prepare in a test finds
    // what the first one left on disk.
    HubCache cache() const { return HubCache(temp.path() / "hub"); }
    fs::path ownRoot() const { return ModelCache::ownLayoutRoot(cache()); }

    // Names left under C/parlune other than installed model folders.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        // A directory iterator throws on a missing folder, and a run that installs nothing may
        // never create the root.
        if (!fs::exists(ownRoot()))
            return out;
        for (const auto& entry : fs::directory_iterator(ownRoot())) {
            const auto name = entry.path().filename().string();
            // Only names with a leading dot count, so an installed model does not make the list
            // non-empty.
            if (name.starts_with("."))
                out.push_back(name);
        }
        return out;
    }

    TemporaryFolder temp;
    FakeHub hub;
};

} // namespace

TEST_F(DownloadTest, FreshDownloadIsValidatedAndInstalled)
{
    Recorder recorder;
    const auto folder = ModelDownload::prepare(speech, cache(), recorder.handler());
    EXPECT_EQ(folder, ModelCache::ownLayoutFolder(speech, cache()));
    EXPECT_TRUE(ModelCache::isComplete(folder, speech));
    EXPECT_FALSE(fs::exists(folder / "README.md")) << "only the model's file patterns are fetched";
    // The hub's counter shows that the file was never requested, which its absence from the folder
    // alone would not prove.
    EXPECT_EQ(hub.downloadCount(speech.repositoryID(), "README.md"), 0);
    EXPECT_TRUE(leftovers().empty());
    // Private like the hub cache they come from.
    for (const fs::path& made : {ownRoot(), folder.parent_path(), folder})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    EXPECT_EQ(recorder.phases(),
              (std::vector<Phase>{Phase::checkingCache, Phase::downloading, Phase::validating, Phase::ready}));
    const auto fractions = recorder.fractions();
    // Stops the test here on an empty list, because fractions.back() below would be undefined.
    ASSERT_FALSE(fractions.empty());
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        EXPECT_GE(fractions[i], 0.0);
        EXPECT_LE(fractions[i], 1.0);
        // Progress may stand still but not fall. The first entry has no predecessor to compare
        // with.
        if (i > 0) {
            EXPECT_GE(fractions[i], fractions[i - 1]);
        }
    }
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // Now complete on disk: found again without the network.
    Recorder again;
    EXPECT_EQ(ModelDownload::prepare(speech, cache(), again.handler()), folder);
    EXPECT_EQ(again.phases(), (std::vector<Phase>{Phase::checkingCache, Phase::ready}));
    // The count is still the 1 from the first prepare, so the second call made no listing request.
    EXPECT_EQ(hub.listingCount(speech.repositoryID()), 1);
}

TEST_F(DownloadTest, CompleteHubSnapshotIsReturnedWithoutWritingAnything)
{
    // Downloads through the hub client directly, so that a full snapshot exists in the hub cache
    // while the own layout root has not been created.
    parlune::hub::HubClient(cache()).snapshotDownload(*parlune::hub::HubRepoId::parse(speech.repositoryID()), "main",
                                                      temp.path() / "scratch", {});
    Recorder recorder;
    const auto folder = ModelDownload::prepare(speech, cache(), recorder.handler());
    // The snapshot is used in place. Its folder is named after branchCommit, the commit behind
    // "main" on the fake hub.
    EXPECT_EQ(folder, cache().directory() / "models--mlx-community--nemotron-3.5-asr-streaming-0.6b-8bit/snapshots" /
                          branchCommit);
    EXPECT_EQ(recorder.phases(), (std::vector<Phase>{Phase::checkingCache, Phase::ready}));
    EXPECT_FALSE(fs::exists(ownRoot()));
    // This one listing belongs to the explicit snapshot download above, so prepare added none.
    EXPECT_EQ(hub.listingCount(speech.repositoryID()), 1);
}

TEST_F(DownloadTest, TruncatedFirstDownloadIsRetriedOnceWithAPrivateCache)
{
    // Only the first serve is short. That download ends without an error, validation then rejects
    // the folder, and the second attempt gets the whole file.
    hub.setBehaviour(speech.repositoryID(), "model.safetensors", {.truncatedServes = 1});
    Recorder recorder;
    const auto folder = ModelDownload::prepare(speech, cache(), recorder.handler());
    EXPECT_TRUE(ModelCache::isComplete(folder, speech));
    // One request per attempt. The retry has to reach the hub again instead of being answered with
    // the truncated copy in the shared cache, hence the private one.
    EXPECT_EQ(hub.downloadCount(speech.repositoryID(), "model.safetensors"), 2);
    EXPECT_EQ(recorder.phases(),
              (std::vector<Phase>{Phase::checkingCache, Phase::downloading, Phase::validating, Phase::retrying,
                                  Phase::downloading, Phase::validating, Phase::ready}));
    EXPECT_TRUE(leftovers().empty()) << "staging and private cache folders are removed";
}

TEST_F(DownloadTest, TwoIncompleteDownloadsEndInIncompleteModel)
{
    // Two short serves spoil the first attempt and its single retry. A third serve would be
    // complete, so the exception and the count of 2 below also show that no third attempt is made.
    hub.setBehaviour(compact.repositoryID(), "model.safetensors", {.truncatedServes = 2});
    try {
        ModelDownload::prepare(compact, cache()); // without a progress handler
        FAIL() << "expected incompleteModel";
    } catch (const ModelDownload::DownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownload::DownloadErrorKind::incompleteModel);
        EXPECT_STREQ(e.what(), "The downloaded files for mlx-community/translategemma-4b-it-4bit are incomplete. "
                               "Please prepare the model again.");
    }
    EXPECT_EQ(hub.downloadCount(compact.repositoryID(), "model.safetensors"), 2);
    // Checked first because is_empty throws on a missing path. Unlike leftovers(), is_empty also
    // notices names without a leading dot.
    ASSERT_TRUE(fs::exists(ownRoot()));
    EXPECT_TRUE(fs::is_empty(ownRoot())) << "no staging, private cache or target folder is left";
}

// A HubError ends the run at once, while a download that finishes but fails validation gets one
// retry.
TEST_F(DownloadTest, DownloadErrorsAreNotRetried)
{
    for (const auto& behaviour : {FakeHub::FileBehaviour{.failStatus = 500}, FakeHub::FileBehaviour{.cutOff = true}}) {
        // A new hub in each round starts its counters at zero, and HF_ENDPOINT has to be moved to
        // it from the fixture's hub. Both rounds share one cache folder, so the first must leave
        // nothing there that the second could use.
        FakeHub local;
        ::setenv("HF_ENDPOINT", local.endpoint().c_str(), 1);
        local.addRepository(speech.repositoryID(), branchCommit, modelFiles(speech));
        local.setBehaviour(speech.repositoryID(), "model.safetensors", behaviour);
        Recorder recorder;
        EXPECT_THROW(ModelDownload::prepare(speech, cache(), recorder.handler()), HubError);
        EXPECT_EQ(local.listingCount(speech.repositoryID()), 1);
        EXPECT_EQ(local.downloadCount(speech.repositoryID(), "model.safetensors"), 1);
        // The list stops at downloading: neither validating nor retrying may follow a transfer
        // error.
        EXPECT_EQ(recorder.phases(), (std::vector<Phase>{Phase::checkingCache, Phase::downloading}));
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(fs::exists(ModelCache::ownLayoutFolder(speech, cache())));
    }
}

TEST_F(DownloadTest, InvalidInstalledTargetIsSwappedOut)
{
    const auto target = ModelCache::ownLayoutFolder(speech, cache());
    // The target exists but is invalid, with a wrong model_type and no weights, so prepare has to
    // download instead of returning it. The file stale.bin reveals whether the old folder was
    // replaced as a whole or merely written over.
    writeFiles(target, {{"config.json", R"({"model_type":"broken"})"}, {"stale.bin", "old"}});
    const auto folder = ModelDownload::prepare(speech, cache());
    EXPECT_EQ(folder, target);
    EXPECT_TRUE(ModelCache::isComplete(target, speech));
    EXPECT_FALSE(fs::exists(target / "stale.bin"));
    EXPECT_TRUE(leftovers().empty()) << "the previous contents are deleted with the staging folder";
}

TEST_F(DownloadTest, TargetCompletedMeanwhileIsKept)
{
    // Holds the weights back long enough for the other thread to complete the target while prepare
    // is still downloading.
    hub.setBehaviour(speech.repositoryID(), "model.safetensors", {.delayMilliseconds = 1500});
    const auto target = ModelCache::ownLayoutFolder(speech, cache());
    std::thread other([&] {
        // A non-zero count means that prepare has already found no usable folder and begun to
        // fetch, so its first cache check cannot see the files written next.
        while (hub.downloadCount(speech.repositoryID(), "model.safetensors") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto files = modelFiles(speech);
        // Marks the folder as the other thread's. Had prepare put its own download in its place,
        // this file would be gone.
        files["installed-by-other.txt"] = "x";
        writeFiles(target, files);
    });
    const auto folder = ModelDownload::prepare(speech, cache());
    other.join();
    EXPECT_EQ(folder, target);
    EXPECT_TRUE(fs::exists(target / "installed-by-other.txt"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, CancellationLeavesNothingBehind)
{
    // The delay is far longer than the test should run, so the exception has to come from the
    // token and not from a finished download.
    hub.setBehaviour(speech.repositoryID(), "model.safetensors", {.delayMilliseconds = 20000});
    CancellationToken token;
    std::thread canceller([&] {
        // Waits for the request to arrive, so that the cancellation hits a running transfer and
        // not the cache check.
        while (hub.downloadCount(speech.repositoryID(), "model.safetensors") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        token.cancel();
    });
    EXPECT_THROW(ModelDownload::prepare(speech, cache(), {}, token), CancelledError);
    canceller.join();
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(ModelCache::ownLayoutFolder(speech, cache())));

    // A token cancelled beforehand stops prepare ahead of its first report, so not even
    // checkingCache is recorded.
    CancellationToken already;
    already.cancel();
    Recorder recorder;
    EXPECT_THROW(ModelDownload::prepare(speech, cache(), recorder.handler(), already), CancelledError);
    EXPECT_TRUE(recorder.phases().empty());
}

TEST(ProgressRelay, ForwardsClampedFractionsUntilDeactivated)
{
    std::vector<ModelDownload::ProgressUpdate> updates;
    ModelDownload::ProgressRelay relay(speech, [&](const auto& u) { updates.push_back(u); }, {});
    relay.report({5, 0});   // no total: nothing
    relay.report({12, 10}); // 1.2
    relay.report({-1, 10}); // -0.1
    relay.report({4, 10});
    relay.deactivate();
    relay.report({5, 10});
    // Five reports give three updates, since the one without a total and the one after deactivate
    // are dropped. 1.2 is clamped to 1.0 and -0.1 to 0.0, while 4 of 10 stays 0.4. The relay does
    // not enforce rising values: here 0.0 follows 1.0.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0], (ModelDownload::ProgressUpdate{speech, Phase::downloading, 1.0, std::nullopt, std::nullopt}));
    EXPECT_EQ(*updates[1].fractionCompleted, 0.0);
    EXPECT_DOUBLE_EQ(*updates[2].fractionCompleted, 0.4);

    CancellationToken cancelled;
    cancelled.cancel();
    // Writes to the same vector as the first relay, so a size that stays at 3 means nothing came
    // through.
    ModelDownload::ProgressRelay quiet(
        speech, [&](const auto& u) { updates.push_back(u); }, cancelled);
    quiet.report({4, 10});
    EXPECT_EQ(updates.size(), 3u) << "no reports once the task is cancelled";
}

TEST(InstallModelDirectory, ExchangesOrFallsBackWithoutLosingTheTarget)
{
    TemporaryFolder temp;
    const auto staging = temp.path() / "staging";
    const auto target = temp.path() / "target";
    // Gives each folder one file with a distinct name, so that every case can tell whose contents
    // ended up where.
    const auto reset = [&] {
        fs::remove_all(staging);
        fs::remove_all(target);
        writeFiles(staging, {{"new", "1"}});
        writeFiles(target, {{"old", "1"}});
    };

    reset();
    ModelDownload::installModelDirectory(staging, target);
    EXPECT_TRUE(fs::exists(target / "new"));
    EXPECT_TRUE(fs::exists(staging / "old")) << "the exchange leaves the previous folder at the staging path";

    reset();
    // EINVAL from the exchange function selects the fallback, which must end in the same state as
    // a real exchange: new contents at the target, old ones at the staging path.
    ModelDownload::installModelDirectory(staging, target, [](const fs::path&, const fs::path&) { return EINVAL; });
    EXPECT_TRUE(fs::exists(target / "new"));
    EXPECT_TRUE(fs::exists(staging / "old"));
    // Just staging and target may remain, so the fallback must clear away any helper folder it
    // puts beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);

    reset();
    // EIO does not select the fallback, unlike EINVAL. It reaches the caller as a system_error.
    EXPECT_THROW(
        ModelDownload::installModelDirectory(staging, target, [](const fs::path&, const fs::path&) { return EIO; }),
        std::system_error);
    EXPECT_TRUE(fs::exists(target / "old")) << "a refused exchange leaves the target as it was";

    // Without a target there is nothing to exchange, so the staging folder moves into place and
    // its old path disappears.
    fs::remove_all(target);
    ModelDownload::installModelDirectory(staging, target);
    EXPECT_TRUE(fs::exists(target / "new"));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(DownloadTest, PlanListsTheRequiredModelsWithoutACompleteFolder)
{
    const ModelRequirements requirements{true, true, true, LocalTranslationModel::compact4B};
    EXPECT_EQ(ModelDownloadPlan(requirements, cache()).missingModels,
              (std::vector<Model>{speech, Model::speakers(), compact}));
    ModelDownload::prepare(compact, cache());
    // Only the installed model drops out, and the other two keep their order.
    EXPECT_EQ(ModelDownloadPlan(requirements, cache()).missingModels, (std::vector<Model>{speech, Model::speakers()}));
    // Nothing is missing here because the needed model was installed above, whereas the default
    // requirements below come out empty without any installation.
    EXPECT_TRUE(
        ModelDownloadPlan({false, false, true, LocalTranslationModel::compact4B}, cache()).missingModels.empty());
    EXPECT_TRUE(ModelDownloadPlan({}, cache()).missingModels.empty());
}
