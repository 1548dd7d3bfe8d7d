// The local-model preparation status: the progress and size texts, and over the session on fakes the
// size line for the current selections (a size for older ones never shows), the lines while the
// models are prepared, the file sizes as shown, and the view itself offscreen in both states (saved
// as screenshots when PARLUNE_SCREENSHOT_DIR names a folder).

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include "Parlune/windows/common/ByteCountText.h"
#include "Parlune/windows/common/ModelPreparationStatus.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/SessionHarness.h"
#include "ParluneQmlPlugins.h"

using namespace parlune;
using parlune::windows::common::ModelPreparationStatus;
using Model = parlune::models::ModelCache::Model;
using Update = parlune::models::ModelDownload::ProgressUpdate;
using Phase = Update::Phase;

// Lets the data table below carry a Phase column; the macro has to stand at global scope, outside
// the namespace that follows.
Q_DECLARE_METATYPE(Phase)

namespace {

// The folder must already exist, since save() creates none; a failed save does not fail the test.
void saveScreenshot(const QImage& image, const QString& name)
{
    const QString folder = qEnvironmentVariable("PARLUNE_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Holds a fake operation until the test lets it finish.
class Gate : public QObject {
    Q_OBJECT
signals:
    void released();
};

// Replaces the session's model lookup and, on request, its download with fakes that can wait on a
// Gate. Tests set `holdLookups`, `missing` and downloadOnRelease() before build(), then let the
// waiting work go in the order they want to examine.
struct Harness : testing::SessionHarness {
    ModelPreparationStatus status;
    std::vector<std::unique_ptr<Gate>> lookupGates; // one per held lookup, in order
    // How many gates releaseAll() has passed, counted from the front; release() does not move it.
    std::size_t released = 0;
    Gate downloadGate;
    bool holdLookups = false;
    int lookups = 0;
    std::vector<Model> missing; // the answer of every lookup
    models::ModelPreparationServices::ProgressHandler progress;

    Harness() : SessionHarness("preparation-status")
    {
        // The lambda only forwards to a member coroutine, so what survives a wait is the harness
        // pointer and the copied requirements, not the lambda's own captures.
        dependencies.preparation.missingModels = [this](models::ModelRequirements requirements) {
            return lookup(requirements);
        };
    }
    QCoro::Task<std::vector<Model>> lookup(models::ModelRequirements requirements)
    {
        // Counted before the wait, so a test can see that a question was asked while its answer is
        // still held.
        ++lookups;
        if (holdLookups) {
            // Each gate has its own allocation, so its address stays valid for the waiting
            // coroutine when the vector grows.
            lookupGates.push_back(std::make_unique<Gate>());
            auto waiting = qCoro(lookupGates.back().get(), &Gate::released);
            co_await waiting;
        }
        // `missing` is read after the wait, so a held lookup answers with the list as it is on
        // release. Only models the selections require are returned: with speech and speakers
        // missing but speech alone required, the answer is speech.
        std::vector<Model> found;
        for (const Model& model : requirements.models())
            if (std::find(missing.begin(), missing.end(), model) != missing.end())
                found.push_back(model);
        co_return found;
    }
    // Preparation that downloads (nothing is on disk) and waits for the test.
    void downloadOnRelease()
    {
        dependencies.preparation.cachedLocalModelDirectories = [](models::ModelRequirements) {
            // This coroutine captures nothing, so it does not matter that the temporary lambda is
            // gone once the call returns.
            return []() -> QCoro::Task<std::optional<models::CachedModelDirectories>> { co_return std::nullopt; }();
        };
        dependencies.preparation.downloadLocalModelDirectories =
            [this](models::ModelRequirements, models::ModelPreparationServices::ProgressHandler handler,
                   CancellationToken) {
                // Kept so the test can send progress reports itself; until this runs, `progress`
                // is empty and must not be called.
                progress = std::move(handler);
                return download();
            };
    }
    QCoro::Task<models::CachedModelDirectories> download()
    {
        // The gate remembers nothing: a release emitted before this wait begins would be lost, so
        // tests first wait until `progress` is set.
        auto released = qCoro(&downloadGate, &Gate::released);
        co_await released;
        co_return models::CachedModelDirectories{folder.path() / "speech", std::nullopt, std::nullopt};
    }
    // Destroys the view model while the gates, the progress handler and the fakes' other state
    // still exist; left to the base class, it would go after them.
    ~Harness() { vm.reset(); }
    // Lets one held lookup finish, or every one not yet let go.
    void release(std::size_t lookup) { emit lookupGates.at(lookup)->released(); }
    // Starts after the gates earlier calls have passed, so a second call frees just the lookups
    // added since. Calling it with none waiting does nothing.
    void releaseAll()
    {
        for (; released < lookupGates.size(); ++released)
            release(released);
    }
    void build()
    {
        // The base class has to build first, because the status is attached to the preparation
        // object of the view model.
        SessionHarness::build();
        status.setPreparation(&vm->localModels());
    }
};

} // namespace

class ModelPreparationStatusTest : public QObject {
    Q_OBJECT

private slots:
    void progressTexts_data()
    {
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<bool>("speech"); // else the 12B translation model
        QTest::addColumn<QString>("text");
        QTest::newRow("checking") << Phase::checkingCache << true << "Checking Nemotron speech\u2026";
        QTest::newRow("downloading") << Phase::downloading << false << "Downloading TranslateGemma 12B\u2026";
        QTest::newRow("validating") << Phase::validating << true << "Verifying Nemotron speech\u2026";
        QTest::newRow("retrying") << Phase::retrying << true << "Retrying Nemotron speech download\u2026";
        QTest::newRow("ready") << Phase::ready << false << "TranslateGemma 12B files ready";
    }

    void progressTexts()
    {
        QFETCH(Phase, phase);
        QFETCH(bool, speech);
        Update update{speech ? Model::speech() : Model::translation(LocalTranslationModel::quality12B), phase,
                      std::nullopt, std::nullopt, std::nullopt};
        QTEST(windows::common::preparationProgressText(update), "text");
    }

    void progressDetailNeedsBothCounts()
    {
        // Units are decimal: 319200000 bytes are 319.2 million, shown as 319 MB. The percentage
        // comes from the fraction, not from the two counts.
        Update update{Model::speech(), Phase::downloading, 0.42, 319200000, 760000000};
        QCOMPARE(windows::common::preparationBytesText(update), QStringLiteral("319 MB of 760 MB"));
        QCOMPARE(windows::common::preparationPercentText(update), QStringLiteral("42%"));
        update.totalBytes.reset();
        QCOMPARE(windows::common::preparationBytesText(update), QString());
        update.fractionCompleted.reset();
        QCOMPARE(windows::common::preparationPercentText(update), QString());
    }

    void byteCounts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 bytes";
        QTest::newRow("one") << qint64(1) << "1 byte";
        // 1530 bytes are 1.53 thousand, rounded to a whole 2 kB; a decimal place appears from
        // gigabytes on.
        QTest::newRow("kilobytes") << qint64(1530) << "2 kB";
        QTest::newRow("megabytes") << qint64(760000000) << "760 MB";
        QTest::newRow("one decimal") << qint64(2200000000) << "2.2 GB";
        // 999.6 million bytes would round to 1000 MB, so the text moves up to 1.0 GB instead.
        QTest::newRow("rounds up a unit") << qint64(999600000) << "1.0 GB";
    }

    void byteCounts()
    {
        QFETCH(qint64, bytes);
        QTEST(windows::common::byteCountText(bytes), "text");
    }

    void downloadEstimates()
    {
        const std::vector<Model> large{Model::translation(LocalTranslationModel::quality12B)};
        QCOMPARE(windows::common::downloadEstimateText(large),
                 QStringLiteral("Download: about 6.7 GB for missing models"));
        QCOMPARE(windows::common::downloadEstimateHelp(large),
                 QStringLiteral("Full model estimates for TranslateGemma 12B. Existing complete models are reused; "
                                "unfinished downloads may need fewer bytes."));
        // The estimates are added up: speech alone reads 760 MB in the tests below, and with the
        // speaker model the total reaches 1.0 GB. The help text names the models in list order.
        const std::vector<Model> speechAndSpeakers{Model::speech(), Model::speakers()};
        QCOMPARE(windows::common::downloadEstimateText(speechAndSpeakers),
                 QStringLiteral("Download: about 1.0 GB for missing models"));
        QVERIFY(windows::common::downloadEstimateHelp(speechAndSpeakers)
                    .startsWith(QStringLiteral("Full model estimates for Nemotron speech, Sortformer speakers.")));
    }

    void sizeLineFollowsTheSelections()
    {
        Harness h;
        h.holdLookups = true;
        h.missing = {Model::speech()};
        h.build();
        // The lookup is held, so this state cannot pass before it is checked.
        QCOMPARE(h.status.planText(), QStringLiteral("Checking download size\u2026"));
        h.releaseAll();
        QTRY_COMPARE(h.status.planText(), QStringLiteral("Download: about 760 MB for missing models"));
        QCOMPARE(h.status.planSymbol(), QStringLiteral("arrow.down.circle"));
        QVERIFY(h.status.planHelp().contains(QStringLiteral("Nemotron speech")));
        QCOMPARE(h.status.statusText(), h.vm->localModelStatus());

        // With every required model complete.
        h.missing.clear();
        // Flipping the stored value guarantees a real change whatever the default is. The earlier
        // 760 MB answer must give way to the checking text at once, before the new lookup is let
        // go.
        h.vm->setSpeakerDiarizationEnabled(!h.settings->speakerDiarizationEnabled());
        QCOMPARE(h.status.planText(), QStringLiteral("Checking download size\u2026"));
        h.releaseAll();
        QTRY_COMPARE(h.status.planText(), QStringLiteral("Already downloaded \u2014 no download needed"));
        QCOMPARE(h.status.planSymbol(), QStringLiteral("checkmark.circle"));
        QCOMPARE(h.status.planHelp(), QString());

        // No local model needed: no size line at all.
        h.vm->setTranscriptionEngine(TranscriptionEngine::cloudLive);
        h.vm->setTranslationMethod(TranslationMethod::onDevice);
        // The two setters above may each have asked for a size, so whatever is waiting is released
        // without counting it.
        h.releaseAll();
        // The texts are compared once a plan for the present selections exists, so their emptiness
        // is the answer itself and not a passing state.
        QTRY_VERIFY(h.status.hasCurrentPlan());
        QCOMPARE(h.status.planText(), QString());
        QCOMPARE(h.status.planSymbol(), QString());
    }

    void aSizeForOlderSelectionsIsNeverShown()
    {
        Harness h;
        h.holdLookups = true;
        h.missing = {Model::speech(), Model::translation(LocalTranslationModel::compact4B)};
        h.build();
        QCOMPARE(h.lookups, 1);
        h.vm->setTranslationMethod(TranslationMethod::localModel); // asks again while the first waits
        QVERIFY(h.lookups >= 2);
        // Answers every lookup except the first, so the newest selections get their size while the
        // oldest question is still open.
        for (std::size_t later = 1; later < h.lookupGates.size(); ++later)
            h.release(later);
        QTRY_VERIFY(h.status.hasCurrentPlan());
        QCOMPARE(h.status.planText(), QStringLiteral("Download: about 3.0 GB for missing models"));
        h.release(0); // the speech-only answer for the earlier selections comes last and is dropped
        // The text should not change, so there is nothing to poll for; the short wait gives the
        // late answer time to arrive and do harm.
        QTest::qWait(20);
        QCOMPARE(h.status.planText(), QStringLiteral("Download: about 3.0 GB for missing models"));
    }

    void linesWhileTheModelsArePrepared()
    {
        Harness h;
        h.downloadOnRelease();
        h.build();
        h.vm->prepareLocalModels();
        // Loading can begin before the fake download is reached, so both are awaited; the reports
        // below need the handler.
        QTRY_VERIFY(h.vm->isLocalModelLoading() && h.progress);
        QVERIFY(h.status.preparing());
        QCOMPARE(h.status.planText(), QString());
        QCOMPARE(h.status.statusText(), QString());
        // The session may already have made a report of its own by now, so this state is checked
        // only when it is there to see.
        if (!h.vm->localModelDownloadProgress()) {
            // No report yet: the session's status above an indeterminate bar.
            QCOMPARE(h.status.progressText(), h.vm->localModelStatus());
            QVERIFY(h.status.progressIndeterminate());
        }

        // A report without a fraction names the model and phase but leaves the bar indeterminate
        // and the detail line hidden.
        h.progress(Update{Model::speech(), Phase::downloading, std::nullopt, std::nullopt, std::nullopt});
        QTRY_VERIFY(h.vm->localModelDownloadProgress());
        QCOMPARE(h.status.progressText(), QStringLiteral("Downloading Nemotron speech\u2026"));
        QVERIFY(h.status.progressIndeterminate());
        QVERIFY(!h.status.showsDetail());

        h.progress(Update{Model::speech(), Phase::downloading, 0.5, 380000000, 760000000});
        // Polls for the new value, since a report from the step before is already in place; 380 of
        // 760 million bytes matches the fraction 0.5.
        QTRY_COMPARE(h.status.progressValue(), 0.5);
        QVERIFY(!h.status.progressIndeterminate());
        QVERIFY(h.status.showsDetail());
        QCOMPARE(h.status.bytesText(), QStringLiteral("380 MB of 760 MB"));
        QCOMPARE(h.status.percentText(), QStringLiteral("50%"));

        emit h.downloadGate.released();
        QTRY_VERIFY(!h.vm->isLocalModelLoading());
        QVERIFY(!h.status.preparing());
        QTRY_VERIFY(h.status.hasCurrentPlan()); // computed again once preparation ended
    }

    void theViewShowsTheSizeThenTheProgress()
    {
        Harness h;
        // The speaker model is listed as missing too, but the starting selections do not require
        // it, so the lookup leaves it out and the view shows 760 MB rather than 1.0 GB.
        h.missing = {Model::speech(), Model::speakers()};
        h.downloadOnRelease();
        h.build();
        testing::QmlHarness qml;
        auto root = qml.create(QUrl(QStringLiteral("qrc:/Parlune/windows/common/LocalModelPreparationStatusView.qml")),
                               {{QStringLiteral("preparation"), QVariant::fromValue(&h.vm->localModels())}});
        QVERIFY2(root, qPrintable(qml.warnings().join(QLatin1Char('\n'))));
        auto* item = qobject_cast<QQuickItem*>(root.get());
        QQuickWindow window;
        window.resize(348, 120);
        // This sets the visual parent only, which the item needs to be drawn in the window; `root`
        // still owns it.
        item->setParentItem(window.contentItem());
        item->setWidth(348);
        window.show();
        // Gives an empty string for a label that is absent or hidden, so comparing with an empty
        // string checks that the line is not on screen.
        const auto text = [&](const char* name) {
            auto* label = item->findChild<QQuickItem*>(QLatin1String(name));
            return label && label->isVisible() ? label->property("text").toString() : QString();
        };
        // Only the end is compared, so the label may put something in front of the size text.
        QTRY_VERIFY2(text("preparationPlan").endsWith(QStringLiteral("Download: about 760 MB for missing models")),
                     qPrintable(text("preparationPlan")));
        saveScreenshot(window.grabWindow(), QStringLiteral("preparation-idle"));

        h.vm->prepareLocalModels();
        QTRY_VERIFY(h.progress);
        h.progress(Update{Model::speech(), Phase::downloading, 0.42, 319200000, 760000000});
        QTRY_COMPARE(text("preparationProgress"), QStringLiteral("Downloading Nemotron speech\u2026"));
        QCOMPARE(text("preparationPlan"), QString());
        saveScreenshot(window.grabWindow(), QStringLiteral("preparation-downloading"));
        emit h.downloadGate.released();
        QTRY_VERIFY(!h.vm->isLocalModelLoading());
        // Checked last, so QML warnings raised while the view changed state also fail the test,
        // not just those from loading.
        QVERIFY2(qml.warnings().isEmpty(), qPrintable(qml.warnings().join(QLatin1Char('\n'))));
    }
};

// Gate and the test class are declared with Q_OBJECT in a source file, so the moc output is
// included here, after both definitions.
QTEST_MAIN(ModelPreparationStatusTest)
#include "ModelPreparationStatusTest.moc"
