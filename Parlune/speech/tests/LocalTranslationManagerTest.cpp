// The manager over an injected loader: the operation gate's order, loading and reloading, failed
// loads, cancellation, and the progress of a download made for a translation.

#include "Parlune/speech/LocalTranslationManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace parlune::speech;
using parlune::CancellationToken;
using parlune::models::LocalTranslationModel;
using parlune::models::ModelDownload;

namespace {

// A loader that records its calls, can be held at a barrier, and fails while told to.
struct FakeLoader {
    // Guards the log and the run counter, and holdRuns while a run may be waiting. Tests set
    // holdRuns without it only when no translation is running.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log; // "load compact4B", "run Hallo", …
    bool failLoads = false;
    bool holdRuns = false;
    // Counts runs that are inside the barrier. A test waits for 1 to know that a translation has
    // loaded its model and holds the gate.
    int runsWaiting = 0;

    void note(std::string entry)
    {
        std::lock_guard hold(lock);
        log.push_back(std::move(entry));
        changed.notify_all();
    }
    // The condition runs with the lock held, so it reads the fields directly; calling entries or
    // note from it would lock the mutex twice. A timeout records a failure but returns only from
    // this helper, not from the test.
    void waitFor(const std::function<bool()>& condition)
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), condition));
    }
    void release()
    {
        std::lock_guard hold(lock);
        holdRuns = false;
        changed.notify_all();
    }
    std::vector<std::string> entries()
    {
        std::lock_guard hold(lock);
        return log;
    }

    TranslationLoader loader()
    {
        return [this](LocalTranslationModel model, const std::optional<std::filesystem::path>& folder,
                      const CancellationToken&, const ModelDownload::ProgressHandler& progress) -> TranslateOperation {
            // Logged before the load can fail, so failed attempts appear in the log as well.
            note("load " + std::string(parlune::models::toString(model)) + (folder ? " " + folder->string() : ""));
            if (progress)
                progress({parlune::models::ModelCache::Model::translation(model),
                          ModelDownload::ProgressUpdate::Phase::downloading, 0.5, std::nullopt, std::nullopt});
            if (failLoads)
                throw std::runtime_error("no model");
            // The operation outlives this call, so it copies the model. It also keeps a pointer to
            // the fake, which is why each test declares the fake before the manager.
            return [this, model](const LocalTranslationRequest& request, const CancellationToken& cancellation) {
                {
                    // This scope gives up the lock before note takes it again.
                    std::unique_lock hold(lock);
                    ++runsWaiting;
                    changed.notify_all();
                    while (holdRuns && !cancellation.isCancelled()) // cancelling does not notify
                        changed.wait_for(hold, std::chrono::milliseconds(5));
                    --runsWaiting;
                }
                // Logged after the barrier and before the cancellation check, so a held run is
                // missing from the log, while a cancelled one still leaves its entry.
                note("run " + request.text);
                cancellation.throwIfCancelled();
                return request.text + " (" + request.targetLanguage + ", " +
                       std::string(parlune::models::toString(model)) + ")";
            };
        };
    }
};

TEST(LocalTranslationManager, SameLanguageReturnsTheTextUntouchedWithoutLoading)
{
    FakeLoader fake;
    LocalTranslationManager manager(fake.loader());
    // Region differences do not matter here: en-US to en is one language, and even the surrounding
    // spaces come back.
    EXPECT_EQ(manager.translate("  Hello  ", "en-US", "en"), std::optional<std::string>("  Hello  "));
    EXPECT_TRUE(fake.entries().empty());
    EXPECT_FALSE(manager.loadedModel());
}

TEST(LocalTranslationManager, LoadsOnceKeepsTheModelAndSwitchesSizesOnRequest)
{
    FakeLoader fake;
    LocalTranslationManager manager(fake.loader());
    EXPECT_EQ(manager.translate("Hallo", "de", "en"), std::optional<std::string>("Hallo (en, compact4B)"));
    EXPECT_EQ(manager.translate("Tag", "de", "en"), std::optional<std::string>("Tag (en, compact4B)"));

    // load expects its caller to hold the gate, whereas translate takes it by itself. The release
    // has to come before the next translate, which would otherwise wait for this same thread.
    manager.acquireOperation();
    // The size alone decides whether a model is loaded already. The new folder is ignored, and no
    // entry for /models/a shows up in the log.
    manager.load(LocalTranslationModel::compact4B, std::filesystem::path("/models/a"), {}); // already loaded
    manager.load(LocalTranslationModel::quality12B, std::filesystem::path("/models/b"), {});
    manager.releaseOperation();
    EXPECT_EQ(manager.translate("Nacht", "de", "en"), std::optional<std::string>("Nacht (en, quality12B)"));
    EXPECT_EQ(fake.entries(), (std::vector<std::string>{"load compact4B", "run Hallo", "run Tag",
                                                        "load quality12B /models/b", "run Nacht"}));
}

TEST(LocalTranslationManager, AFailedLoadLeavesNothingLoadedAndTheNextTranslationTriesAgain)
{
    FakeLoader fake;
    LocalTranslationManager manager(fake.loader());
    manager.acquireOperation();
    manager.load(LocalTranslationModel::compact4B, std::nullopt, {});
    fake.failLoads = true;
    EXPECT_THROW(manager.load(LocalTranslationModel::quality12B, std::nullopt, {}), std::runtime_error);
    manager.releaseOperation();
    EXPECT_FALSE(manager.loadedModel()); // the compact model was dropped before the failed load
    // The selection moves to the requested size even though its load failed, so the next
    // translation tries that size and not the compact one.
    EXPECT_EQ(manager.selectedModel(), LocalTranslationModel::quality12B);

    EXPECT_THROW(manager.translate("Hallo", "de", "en"), std::runtime_error);
    fake.failLoads = false;
    EXPECT_EQ(manager.translate("Hallo", "de", "en"), std::optional<std::string>("Hallo (en, quality12B)"));
    // The four loads are the compact one, the failed explicit one, the failed one inside translate
    // and the one that succeeds.
    EXPECT_EQ(fake.entries(), (std::vector<std::string>{"load compact4B", "load quality12B", "load quality12B",
                                                        "load quality12B", "run Hallo"}));
}

TEST(LocalTranslationManager, CallersPassTheGateInArrivalOrder)
{
    FakeLoader fake;
    LocalTranslationManager manager(fake.loader());
    fake.holdRuns = true;
    auto first = std::async(std::launch::async, [&] { return *manager.translate("eins", "de", "en"); });
    // Starting the next caller before this point could let it reach the gate first.
    fake.waitFor([&] { return fake.runsWaiting == 1; });

    // Then a second translation, then a load from model preparation, each queued behind the first.
    auto second = std::async(std::launch::async, [&] { return *manager.translate("zwei", "de", "en"); });
    // Queuing at the gate gives no signal to wait for, so a pause lets the second caller arrive
    // before the third.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto preparation = std::async(std::launch::async, [&] {
        manager.acquireOperation();
        fake.note("prepare");
        manager.load(LocalTranslationModel::quality12B, std::nullopt, {});
        manager.releaseOperation();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first run is still at the barrier and so not logged. A second run or the preparation
    // getting past the gate would add an entry here.
    EXPECT_EQ(fake.entries(), std::vector<std::string>{"load compact4B"});

    fake.release();
    EXPECT_EQ(first.get(), "eins (en, compact4B)");
    EXPECT_EQ(second.get(), "zwei (en, compact4B)");
    preparation.get();
    // The preparation comes last, so the second translation still uses the compact model, and the
    // switch to the larger one happens after it.
    EXPECT_EQ(fake.entries(),
              (std::vector<std::string>{"load compact4B", "run eins", "run zwei", "prepare", "load quality12B"}));
}

TEST(LocalTranslationManager, CancellationEndsTheRunningTranslationAndReleasesTheGate)
{
    FakeLoader fake;
    LocalTranslationManager manager(fake.loader());
    fake.holdRuns = true;
    CancellationToken cancellation;
    auto running = std::async(std::launch::async, [&] { return manager.translate("eins", "de", "en", cancellation); });
    fake.waitFor([&] { return fake.runsWaiting == 1; });
    // The held run checks the token at least every 5 ms, leaves the barrier and throws, and the
    // exception reaches the test through the future.
    cancellation.cancel();
    EXPECT_THROW(running.get(), parlune::CancelledError);

    // The cancelled run has ended by now, so no other thread reads this flag. The next translation
    // only gets through if the exception released the gate.
    fake.holdRuns = false;
    EXPECT_EQ(manager.translate("zwei", "de", "en"), std::optional<std::string>("zwei (en, compact4B)"));

    manager.acquireOperation();
    // The token stays cancelled, so this load stops before it drops the compact model, unlike a
    // load that fails in the loader.
    EXPECT_THROW(manager.load(LocalTranslationModel::quality12B, std::nullopt, cancellation), parlune::CancelledError);
    manager.releaseOperation();
    EXPECT_EQ(manager.loadedModel(), LocalTranslationModel::compact4B); // a cancelled load starts nothing
}

TEST(LocalTranslationManager, ADownloadForATranslationReportsItsProgress)
{
    FakeLoader fake;
    std::vector<ModelDownload::ProgressUpdate> updates;
    LocalTranslationManager manager(fake.loader(),
                                    [&](const ModelDownload::ProgressUpdate& u) { updates.push_back(u); });
    manager.translate("Hallo", "de", "en");
    // The fake loader reports once for each load. The check is fatal because the lines below read
    // the first element.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].model, parlune::models::ModelCache::Model::translation(LocalTranslationModel::compact4B));
    EXPECT_EQ(updates[0].fractionCompleted, 0.5);
}

} // namespace
