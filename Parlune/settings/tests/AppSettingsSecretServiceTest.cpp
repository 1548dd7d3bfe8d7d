// Runs inside platform/keychain/tests/with-secret-service.sh: private XDG folders, a private session
// bus and an unlocked gnome-keyring. The store is built exactly as the application builds it.

#include <QTest>

#include <fstream>

#include "Parlune/settings/tests/TestSupport.h"
#include "core/AtomicFile.h"
#include "core/Paths.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/PreferenceMigration.h"
#include "Parlune/settings/UserDefaults.h"

using namespace parlune;

namespace {

const std::string legacyKey = "sk-legacy-0123456789abcdef";
const std::string newKey = "sk-proj-new-fedcba9876543210";
const std::string environmentKey = "sk-env-5555555555";

QStringList capturedMessages;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    capturedMessages << message;
}

// Every file under `root` whose bytes contain `needle`.
QStringList filesContaining(const std::filesystem::path& root, const std::string& needle)
{
    QStringList found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        if (readFile(entry.path()).find(needle) != std::string::npos)
            found << QString::fromStdString(entry.path().string());
    }
    return found;
}

} // namespace

class AppSettingsSecretServiceTest : public QObject {
    Q_OBJECT

    std::filesystem::path m_scratch;
    std::unique_ptr<testsupport::StderrCapture> m_stderr;

private slots:
    void initTestCase()
    {
        const QByteArray scratch = qgetenv("PARLUNE_TEST_SCRATCH");
        QVERIFY2(!scratch.isEmpty(), "run through with-secret-service.sh");
        m_scratch = scratch.toStdString();
        qInstallMessageHandler(captureMessage);
        m_stderr = std::make_unique<testsupport::StderrCapture>();
    }

    void earlierPlainKeyMovesIntoTheSecretService()
    {
        // The earlier product's preferences, key in the clear.
        writeFileAtomically(paths::configHome() / "com.quorvane.app.json",
                            R"({"openAIAPIKey": ")" + legacyKey +
                                R"(", "overlayOpacity": 0.6, "transcriptionEngine": "localWhisper"})");

        auto settings = AppSettings::create(AppSettings::productionEnvironment());
        QCOMPARE(settings->openAIAPIKey().result().toStdString(), legacyKey);
        QCOMPARE(settings->overlayOpacity(), 0.6);
        QCOMPARE(settings->transcriptionEngine(), TranscriptionEngine::localMLX);

        keychain::SecretServiceKeychain direct;
        QCOMPARE(direct.readString("openAIAPIKey"), std::optional<std::string>(legacyKey));
        settings->userDefaults().flush();
        const std::string earlier = readFile(paths::configHome() / "com.quorvane.app.json");
        QVERIFY2(earlier.find("openAIAPIKey") == std::string::npos, earlier.c_str());
        QVERIFY(earlier.find("overlayOpacity") != std::string::npos);
    }

    void saveReadUpdateDeleteThroughTheStore()
    {
        AppSettings settings(FileUserDefaults::forDomain(applicationIdentifier), false);
        keychain::SecretServiceKeychain direct;

        settings.setOpenAIAPIKey(QString::fromStdString(newKey + "\n")).waitForFinished();
        QCOMPARE(settings.openAIAPIKey().result().toStdString(), newKey);
        QCOMPARE(settings.storedOpenAIAPIKey().result(), std::optional(QString::fromStdString(newKey + "\n")));
        QCOMPARE(direct.readString("openAIAPIKey"), std::optional(newKey + "\n"));

        settings.setOpenAIAPIKey(QStringLiteral("sk-updated")).waitForFinished();
        QCOMPARE(settings.openAIAPIKey().result(), QStringLiteral("sk-updated"));

        settings.setOpenAIAPIKey(QStringLiteral(" \n")).waitForFinished();
        QCOMPARE(direct.readString("openAIAPIKey"), std::nullopt);
        QCOMPARE(settings.openAIAPIKey().result(), QString());
        settings.setOpenAIAPIKey(QString()).waitForFinished(); // deleting a missing item succeeds
    }

    void environmentFillsInWhenTheKeychainHasNoKey()
    {
        qputenv("OPENAI_API_KEY", QByteArray::fromStdString("  " + environmentKey + "\n"));
        AppSettings settings(FileUserDefaults::forDomain(applicationIdentifier), false);
        QCOMPARE(settings.openAIAPIKey().result().toStdString(), environmentKey);

        settings.setOpenAIAPIKey(QStringLiteral("   ")).waitForFinished();
        keychain::SecretServiceKeychain().saveString("\t \n", "openAIAPIKey"); // a blank item is no key
        QCOMPARE(settings.openAIAPIKey().result().toStdString(), environmentKey);
        QCOMPARE(settings.storedOpenAIAPIKey().result(), std::optional<QString>(QStringLiteral("\t \n")));

        settings.setOpenAIAPIKey(QString::fromStdString(newKey)).waitForFinished();
        QCOMPARE(settings.openAIAPIKey().result().toStdString(), newKey);
        qunsetenv("OPENAI_API_KEY");
    }

    void keysNeverReachPreferencesFilesOrLogs()
    {
        // Put every pending preference write on disk first.
        FileUserDefaults::forDomain(applicationIdentifier)->flush();
        for (const std::string& key : {legacyKey, newKey, environmentKey}) {
            const QStringList files = filesContaining(m_scratch, key);
            QVERIFY2(files.isEmpty(), qPrintable(files.join(", ")));
            QVERIFY(!capturedMessages.join('\n').contains(QString::fromStdString(key)));
            QVERIFY(m_stderr->text().find(key) == std::string::npos);
        }
        QVERIFY(std::filesystem::exists(paths::configHome() / "com.parlune.app.json"));
    }

    void cleanupTestCase()
    {
        m_stderr.reset();
        qInstallMessageHandler(nullptr);
        keychain::SecretServiceKeychain().deleteItem("openAIAPIKey");
    }
};

QTEST_GUILESS_MAIN(AppSettingsSecretServiceTest)
#include "AppSettingsSecretServiceTest.moc"
