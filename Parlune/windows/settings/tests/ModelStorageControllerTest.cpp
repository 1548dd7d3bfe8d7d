// The model storage section over a temporary cache: the figures it shows before, after and between
// scans, and the changes that make it measure again.

#include <QSignalSpy>
#include <QTest>

#include <fstream>

#include "Parlune/windows/settings/ModelStorageController.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/TemporaryFolder.h"

using namespace parlune;
using parlune::models::ModelStorageInventory;
using parlune::session::AppViewModel;
using parlune::windows::settings::ModelStorageController;

namespace {

// Drives the storage controller as its window would: give it folders, attach a view model, make it
// active, then refresh or change a setting. A scan begins inside the call that causes it, so the
// scanning flag and the start count can be checked at once. Its result arrives through the event
// loop, which runs while a test waits on the finished signal. This path, below the cache root, is
// where a file has to lie to be counted in the "speech" row.
const char* speechFolder = "parlune/mlx-community_nemotron-3.5-asr-streaming-0.6b-8bit/main";

struct Harness {
    testing::TemporaryFolder folder{"storage"};
    // Declared before the view model, which keeps a raw pointer to it; members are destroyed in
    // reverse order, so the settings outlive both the model and the controller.
    AppSettings settings{std::make_shared<InMemoryPreferences>(), false};
    std::unique_ptr<AppViewModel> vm;
    ModelStorageController storage;

    Harness()
    {
        AppViewModel::Dependencies d;
        d.settings = &settings;
        d.preparation = testing::readyModelPreparation(folder.path() / "models");
        d.transcriptsDirectoryOverride = folder.path() / "Transcripts";
        vm = std::make_unique<AppViewModel>(std::move(d));
        storage.setFolders(cache(), folder.path() / "legacy");
        storage.setAppViewModel(vm.get());
    }
    // Nothing in the harness creates this folder, so the first scan meets a cache without files.
    std::filesystem::path cache() const { return folder.path() / "cache"; }
    void write(const std::filesystem::path& path, std::size_t size) const
    {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the full size
        // is on disk before a scan starts.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    }
    // An unknown id gives an empty map, whose texts read as empty strings and fail the comparison
    // instead of crashing.
    QVariantMap row(const QString& id) const
    {
        for (const QVariant& entry : storage.entries())
            if (entry.toMap().value("id").toString() == id)
                return entry.toMap();
        return {};
    }
};

} // namespace

class ModelStorageControllerTest : public QObject {
    Q_OBJECT

private slots:
    // Units are decimal: 2200000000 bytes are 2.2 GB and 1500 bytes are 1.5 kB. Zero bytes means
    // "No files" when the measurement was complete; a partial one can state just a lower bound.
    void sizeTexts_data()
    {
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << qint64(0) << false << "No files";
        QTest::newRow("nothing measured") << qint64(0) << true << "At least 0 bytes";
        QTest::newRow("measured") << qint64(2200000000) << false << "2.2 GB";
        QTest::newRow("lower bound") << qint64(1500) << true << "At least 1.5 kB";
    }
    void sizeTexts()
    {
        QFETCH(qint64, stored);
        QFETCH(bool, partial);
        QFETCH(QString, text);
        ModelStorageInventory::Entry entry;
        entry.storedBytes = stored;
        entry.isPartialMeasurement = partial;
        QCOMPARE(ModelStorageController::storedSizeText(entry), text);
    }

    void figuresOfTheCache()
    {
        Harness h;
        auto& s = h.storage;
        QSignalSpy finished(&s, &ModelStorageController::scanFinished);
        // Nothing is measured before the section shows.
        QCOMPARE(s.totalText(), QStringLiteral("Checking…"));
        QVERIFY(s.entries().isEmpty());
        QVERIFY(!s.isScanning());

        s.setActive(true);
        QVERIFY(s.isScanning());
        QVERIFY(finished.wait(5000));
        QVERIFY(!s.isScanning());
        QCOMPARE(s.totalText(), QStringLiteral("0 bytes"));
        // The rows are listed even when nothing is stored.
        QCOMPARE(s.entries().size(), 5);
        for (const QVariant& entry : s.entries()) {
            QCOMPARE(entry.toMap().value("sizeText").toString(), QStringLiteral("No files"));
            QVERIFY(entry.toMap().value("downloadText").toString().startsWith(QStringLiteral("Full download ≈ ")));
        }
        QVERIFY(!s.isPartial());

        h.write(h.cache() / speechFolder / "model.safetensors", 2000000);
        s.refresh();
        QVERIFY(s.isScanning());
        QCOMPARE(s.totalText(), QStringLiteral("0 bytes")); // the previous figures stay while it measures
        QVERIFY(finished.wait(5000));
        QCOMPARE(s.totalText(), QStringLiteral("2.0 MB"));
        QCOMPARE(h.row("speech").value("sizeText").toString(), QStringLiteral("2.0 MB"));
        // A file in one model's folder must not be counted for another.
        QCOMPARE(h.row("speakers").value("sizeText").toString(), QStringLiteral("No files"));
    }

    void measuresAgainWhenItsKeyChanges()
    {
        Harness h;
        auto& s = h.storage;
        QSignalSpy started(&s, &ModelStorageController::scanStarted);
        QSignalSpy finished(&s, &ModelStorageController::scanFinished);
        s.refresh(); // off screen: nothing runs
        QCOMPARE(started.count(), 0);
        s.setActive(true);
        QCOMPARE(started.count(), 1);
        s.refresh(); // the button is disabled while a scan runs
        QCOMPARE(started.count(), 1);
        QVERIFY(finished.wait(5000));

        s.refresh();
        QCOMPARE(started.count(), 2);
        QVERIFY(finished.wait(5000));
        h.settings.setLocalModelTranslationModel(LocalTranslationModel::quality12B);
        QCOMPARE(started.count(), 3);
        h.settings.setLocalModelTranslationModel(LocalTranslationModel::quality12B);
        // Storing the value already held starts no scan.
        QCOMPARE(started.count(), 3);
        // A newer scan replaces the running one; only the newest publishes.
        h.settings.setLocalModelTranslationModel(LocalTranslationModel::compact4B);
        QCOMPARE(started.count(), 4);
        QVERIFY(finished.wait(5000));
        // Leaves time for a late finish from the replaced scan, which would raise the count: four
        // starts must give three finishes.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 3);

        // A model preparation measures again as it starts and as it ends.
        QVERIFY(!h.vm->isLocalModelLoading());
        auto preparing = h.vm->prepareLocalModels();
        QTRY_VERIFY_WITH_TIMEOUT(!h.vm->isLocalModelLoading(), 5000);
        // Four scans so far, plus one at the start and one at the end of the preparation.
        QCOMPARE(started.count(), 6);

        // Collapsed stays collapsed across rescans.
        s.setShowsDetails(false);
        // The scan from the end of the preparation may still be running, and this call is then
        // ignored; a finish follows in both cases.
        s.refresh();
        QVERIFY(finished.wait(5000));
        QVERIFY(!s.showsDetails());
    }
};

QTEST_GUILESS_MAIN(ModelStorageControllerTest)
#include "ModelStorageControllerTest.moc"
