/*
 * Exercises the model services the application is built with: downloading, looking up and listing
 * missing models, and loading speech and translation. The services come from a speech runtime, a
 * translation manager and an environment, and a test passes null for a part it does not use.
 * Downloads supplies an environment that records requests instead of fetching, with a temporary
 * folder as the cache root, while FakeTranslationManager stands in for the translation model. The
 * services return coroutine tasks, which the tests drive to their end with QCoro::waitFor, or
 * through failureOf when a failure is expected.
 */
#include "Parlune/app/ProductionServices.h"

#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/models/LocalTranslationManagerInterface.h"
#include "Parlune/models/TranslationOperationGate.h"
#include "Parlune/models/tests/ModelFixtures.h"
#include "Parlune/testing/TaskWaiting.h"

#include <QCoroTask>
#include <QTest>
#include <QThread>

#include <mutex>
#include <stdexcept>

using namespace parlune::models;
using parlune::CancellationToken;
using parlune::CancelledError;
namespace hub = parlune::hub;
namespace capture = parlune::capture;
namespace speech = parlune::speech;
using Model = ModelCache::Model;

namespace {

// Runs a task to its end and hands back its exception as a value, so a test can go on to check the
// type and the state left behind. The task is moved in, as it has a single owner, and T may be
// void.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    return QCoro::waitFor(parlune::testing::settle(std::move(task))).error;
}

// A translation manager behind the real gate; a load fails on request.
class FakeTranslationManager : public LocalTranslationManagerInterface {
public:
    void acquireOperation() override { m_gate.acquireOperation(); }
    void releaseOperation() override { m_gate.releaseOperation(); }
    void load(LocalTranslationModel model, const std::optional<std::filesystem::path>&,
              const CancellationToken& cancellation) override
    {
        // Noted before the failure check, so the token is recorded even for a load that throws.
        // "loaded" changes only when the load succeeds.
        sawCancelled = cancellation.isCancelled();
        if (failLoad)
            throw std::runtime_error("cannot load");
        loaded = model;
    }
    std::optional<std::string> translate(const std::string& text, const std::string&, const std::string&) override
    {
        // Taking the gate and giving it straight back makes this call a probe: it can only return
        // if no earlier load still holds the gate.
        m_gate.acquireOperation();
        m_gate.releaseOperation();
        return text + "!";
    }
    bool failLoad = false;
    bool sawCancelled = false;
    std::optional<LocalTranslationModel> loaded;

private:
    TranslationOperationGate m_gate;
};

// The record of what the services asked for. It must outlive the services built from its
// environment, because the prepare closure keeps a pointer to it.
struct Downloads {
    std::mutex mutex;
    std::vector<Model> prepared;
    std::vector<Model> progressed;
    std::optional<Model> failOn;
    std::vector<bool> sawCancelled; // per prepared model: whether the token it got was cancelled

    ModelPreparationServices::Environment environment(const std::filesystem::path& root)
    {
        ModelPreparationServices::Environment e;
        // The cache is made anew at each call from a copied path, so it holds no state between
        // lookups.
        e.cache = [root] { return hub::HubCache(root); };
        e.prepare = [this, root](const Model& model, const hub::HubCache&,
                                 const ModelDownload::ProgressHandler& progress,
                                 const CancellationToken& cancellation) {
            // Held until the function returns, the progress call included, so a progress handler
            // that locked this mutex would deadlock.
            std::lock_guard lock(mutex);
            // Recorded before the failure check, so this list also counts requests that fail,
            // while "prepared" holds only those that succeed.
            sawCancelled.push_back(cancellation.isCancelled());
            if (failOn && *failOn == model)
                throw std::runtime_error("download failed");
            prepared.push_back(model);
            ModelDownload::ProgressUpdate update;
            update.model = model;
            update.phase = ModelDownload::ProgressUpdate::Phase::ready;
            progress(update);
            // The number is the count after the push above: the first success returns folder-1,
            // the second folder-2. This fake creates nothing on disk.
            return root / ("folder-" + std::to_string(prepared.size()));
        };
        return e;
    }
};

} // namespace

class ModelPreparationServicesTest : public QObject {
    Q_OBJECT

private slots:
    void downloadsRequiredModelsInOrderForwardingProgress()
    {
        fixtures::TemporaryFolder root;
        Downloads downloads;
        auto services =
            parlune::app::productionModelPreparationServices(nullptr, nullptr, downloads.environment(root.path()));

        // Speakers are not asked for, so the result must have no folder for them.
        ModelRequirements requirements;
        requirements.speech = true;
        requirements.translation = true;
        requirements.translationModel = LocalTranslationModel::quality12B;
        const auto result = QCoro::waitFor(services.downloadLocalModelDirectories(
            requirements,
            [&](const auto& update) {
                downloads.progressed.push_back(update.model); // called under the fake's lock
            },
            {}));
        // The translation entry must carry the variant that was asked for, here quality12B. The
        // same list is compared with the progress updates, which shows they arrive in the order of
        // the downloads.
        const std::vector<Model> expected = {Model::speech(), Model::translation(LocalTranslationModel::quality12B)};
        QCOMPARE(downloads.prepared.size(), expected.size());
        QVERIFY(downloads.prepared == expected);
        QVERIFY(downloads.progressed == expected);
        // The folder numbers tie each result to its own download: speech came first and got
        // folder-1, translation got folder-2.
        QCOMPARE(result.speech, std::optional(root.path() / "folder-1"));
        QVERIFY(!result.speakers);
        QCOMPARE(result.translation, std::optional(root.path() / "folder-2"));

        // Nothing required: an empty result and no download.
        downloads.prepared.clear();
        QVERIFY(QCoro::waitFor(services.downloadLocalModelDirectories({}, {}, {})) == CachedModelDirectories{});
        QVERIFY(downloads.prepared.empty());
    }

    void aFailedDownloadReturnsNoFolders()
    {
        fixtures::TemporaryFolder root;
        Downloads downloads;
        downloads.failOn = Model::speakers();
        auto services =
            parlune::app::productionModelPreparationServices(nullptr, nullptr, downloads.environment(root.path()));
        // The positions are speech, speakers, translation and the translation model. Speech
        // downloads first, then speakers fails.
        ModelRequirements requirements{true, true, false, LocalTranslationModel::compact4B};
        auto error = failureOf(services.downloadLocalModelDirectories(requirements, [](const auto&) {}, {}));
        QVERIFY(error);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, std::rethrow_exception(error));
        // Speech was already prepared when speakers failed. The call still throws as a whole and
        // returns no partial result.
        QCOMPARE(downloads.prepared.size(), std::size_t(1));
    }

    // The cancellation is the call's own: the download sees it, the call fails, and a later download
    // on the same record, with its own token, succeeds.
    void aCancelledDownloadLeavesLaterDownloadsAlone()
    {
        fixtures::TemporaryFolder root;
        Downloads downloads;
        auto services =
            parlune::app::productionModelPreparationServices(nullptr, nullptr, downloads.environment(root.path()));
        const ModelRequirements speech{true, false, false, {}};
        CancellationToken cancelled;
        // Cancelled before the call starts, so the outcome does not depend on timing.
        cancelled.cancel();
        auto error = failureOf(services.downloadLocalModelDirectories(
            speech, [](const auto&) {}, cancelled));
        QVERIFY(error);
        QVERIFY_THROWS_EXCEPTION(CancelledError, std::rethrow_exception(error));
        QVERIFY(downloads.sawCancelled == std::vector<bool>{true}); // prepared, then the cancellation is reported

        const auto result = QCoro::waitFor(services.downloadLocalModelDirectories(speech, [](const auto&) {}, {}));
        // The cancelled call had reached the fake and used up folder-1, so the first download to
        // succeed for the caller gets folder-2.
        QCOMPARE(result.speech, std::optional(root.path() / "folder-2"));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // argument in two.
        QVERIFY((downloads.sawCancelled == std::vector<bool>{true, false}));
    }

    void cacheLookupFindsCompleteFoldersOffTheMainThread()
    {
        fixtures::TemporaryFolder root;
        Downloads downloads;
        auto services =
            parlune::app::productionModelPreparationServices(nullptr, nullptr, downloads.environment(root.path()));
        ModelRequirements speech{true, false, false, {}};
        // With nothing on disk the lookup gives an empty optional, not a set of directories with
        // empty members.
        QVERIFY(!QCoro::waitFor(services.cachedLocalModelDirectories(speech)));

        // Computes where the cache expects this model, so the files written below land in the
        // place the lookup searches.
        const auto folder = ModelCache::ownLayoutFolder(Model::speech(), hub::HubCache(root.path()));
        fixtures::writeFiles(folder, fixtures::modelFiles(Model::speech()));
        const auto found = QCoro::waitFor(services.cachedLocalModelDirectories(speech));
        QVERIFY(found);
        QCOMPARE(found->speech, std::optional(folder));
    }

    void missingModelsAreThoseWithoutACompleteFolder()
    {
        fixtures::TemporaryFolder root;
        Downloads downloads;
        auto services =
            parlune::app::productionModelPreparationServices(nullptr, nullptr, downloads.environment(root.path()));
        ModelRequirements required{true, true, false, {}};
        // Both models are missing at first and are listed as speech, then speakers. Once the
        // speech files exist, the same services leave only speakers, so the answer follows the
        // disk and is not remembered.
        QCOMPARE(QCoro::waitFor(services.missingModels(required)),
                 (std::vector<Model>{Model::speech(), Model::speakers()}));
        fixtures::writeFiles(ModelCache::ownLayoutFolder(Model::speech(), hub::HubCache(root.path())),
                             fixtures::modelFiles(Model::speech()));
        QCOMPARE(QCoro::waitFor(services.missingModels(required)), std::vector<Model>{Model::speakers()});
    }

    void loadSpeechPassesTheRuntimesErrorOnTheMainThread()
    {
        // A real runtime with no loaders set. The directories passed below name no speech folder,
        // so the load has to fail with the runtime's own error.
        auto runtime = std::make_shared<speech::LocalSpeechRuntime>();
        auto services = parlune::app::productionModelPreparationServices(runtime, nullptr);
        auto* mainThread = QThread::currentThread();
        QThread* resumedOn = nullptr;
        // Wrapping the call in a coroutine lets the test note the thread on which co_await
        // resumes, and the rethrow passes the error on to failureOf. The lambda is kept in a
        // variable because its coroutine uses the captures through it: a temporary would be gone
        // before the task finished.
        auto call = [&]() -> QCoro::Task<> {
            try {
                co_await services.loadSpeech(false, CachedModelDirectories{}, {});
            } catch (...) {
                resumedOn = QThread::currentThread();
                throw;
            }
        };
        auto error = failureOf(call());
        QVERIFY_THROWS_EXCEPTION(speech::LocalSpeechRuntime::RuntimeError, std::rethrow_exception(error));
        QCOMPARE(resumedOn, mainThread);
        // The failure is also left in the runtime's status, as a fixed prefix followed by the
        // error's message.
        QCOMPARE(QString::fromStdString(runtime->status()),
                 QStringLiteral("Could not load the local models: Load the local speech model before recording."));
    }

    void aFailingTranslationLoadReleasesTheGate()
    {
        auto manager = std::make_shared<FakeTranslationManager>();
        auto services = parlune::app::productionModelPreparationServices(nullptr, manager);
        manager->failLoad = true;
        auto error = failureOf(services.loadTranslation(LocalTranslationModel::compact4B, std::nullopt, {}));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, std::rethrow_exception(error));
        QCOMPARE(manager->translate("hello", "en", "de"), std::optional<std::string>("hello!")); // would block if held

        // The same manager and services are used again, so this also shows that a failed load does
        // not spoil the next one.
        manager->failLoad = false;
        QCoro::waitFor(services.loadTranslation(LocalTranslationModel::quality12B, std::nullopt, {}));
        QCOMPARE(manager->loaded, std::optional(LocalTranslationModel::quality12B));
        QVERIFY(!manager->sawCancelled);
    }

    // The loads hand their caller's cancellation to the runtime and the translation manager.
    void loadsTakeTheCallersCancellation()
    {
        CancellationToken cancelled;
        cancelled.cancel();
        speech::LocalSpeechRuntime::Loaders loaders;
        // Throws a different type from the one expected below, so a load that got as far as
        // downloading would fail the test.
        loaders.download = [](const Model&, const CancellationToken&) -> std::filesystem::path {
            throw std::runtime_error("a cancelled load must not download");
        };
        auto runtime = std::make_shared<speech::LocalSpeechRuntime>(loaders);
        auto manager = std::make_shared<FakeTranslationManager>();
        auto services = parlune::app::productionModelPreparationServices(runtime, manager);

        auto error = failureOf(services.loadSpeech(false, std::nullopt, cancelled));
        QVERIFY_THROWS_EXCEPTION(CancelledError, std::rethrow_exception(error));
        // The fake only notes the token and finishes, so this wait ends without an exception. What
        // counts is that the cancelled token reached it.
        QCoro::waitFor(services.loadTranslation(LocalTranslationModel::compact4B, std::nullopt, cancelled));
        QVERIFY(manager->sawCancelled);
    }
};

// A QCoreApplication is enough here: its event loop lets the tasks resume on the main thread, and
// no window is opened.
QTEST_GUILESS_MAIN(ModelPreparationServicesTest)
#include "ModelPreparationServicesTest.moc"
