// Runs inside platform/keychain/tests/with-secret-service.sh: private XDG folders, a private session
// bus and an unlocked gnome-keyring. The store is built exactly as the application builds it.

// Before any Qt header: GLib's headers use `signals` as a name.
#include <libsecret/secret.h>

#include <QProcess>
#include <QCoroTask>
#include <QTest>

#include <fstream>

#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/TaskWaiting.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/AtomicFile.h"
#include "core/Paths.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/PreferenceMigration.h"
#include "Parlune/settings/PreferenceDomain.h"

using namespace parlune;

namespace {

// The three keys share no common text, so a hit in the leak search near the end points to one key
// and one route.
const std::string legacyKey = "sk-legacy-0123456789abcdef";
const std::string newKey = "sk-proj-new-fedcba9876543210";
const std::string environmentKey = "sk-env-5555555555";

// Nothing empties this list during the run, so the leak check sees the messages of every slot
// before it.
QStringList capturedMessages;

// While installed it takes the place of the handler that prints, so Qt messages of any severity
// end up in the list instead of on the console.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    capturedMessages << message;
}

// Every file under `root` whose bytes contain `needle`.
QStringList filesContaining(const std::filesystem::path& root, const std::string& needle)
{
    QStringList found;
    // The iterator throws if `root` cannot be opened, so a wrong folder ends in an error and not
    // in an empty result.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // The walk also yields directories and can meet sockets, which have no contents to read.
        if (!entry.is_regular_file())
            continue;
        // The search compares raw bytes, so a key inside a binary file is found too, while one
        // held in encrypted form does not match.
        if (readFile(entry.path()).find(needle) != std::string::npos)
            found << QString::fromStdString(entry.path().string());
    }
    return found;
}

// Locks the private keyring the way a screen locker would, over the session bus.
bool lockLoginCollection()
{
    QProcess lock;
    // With --print-reply dbus-send waits for the answer, so an error reply shows up as a nonzero
    // exit code. Without it the command would end once the message was sent.
    lock.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    // A command that cannot start, runs longer than ten seconds, crashes or gets an error reply
    // gives false. The exit code means something only after a normal exit, hence the order of the
    // checks.
    return lock.waitForFinished(10000) && lock.exitStatus() == QProcess::NormalExit && lock.exitCode() == 0;
}

} // namespace

// Drives the settings against a real Secret Service. QtTest runs the slots in the order of their
// declaration, and they share one keyring and one preferences folder, so each slot starts from
// what the earlier ones left. The leak check therefore has to follow the slots that use the three
// keys, and the locking slot has to stay at the end.
class AppSettingsSecretServiceTest : public QObject {
    Q_OBJECT

    std::filesystem::path m_scratch;
    std::unique_ptr<parlune::testing::ConsoleCapture> m_console;

private slots:
    // Both captures start here, before a slot has handled a key, so the leak check covers the
    // whole run. If the scratch folder is not set, the check fails and QtTest runs none of the
    // slots.
    void initTestCase()
    {
        const QByteArray scratch = qgetenv("PARLUNE_TEST_SCRATCH");
        QVERIFY2(!scratch.isEmpty(), "run through with-secret-service.sh");
        m_scratch = scratch.toStdString();
        qInstallMessageHandler(captureMessage);
        m_console = std::make_unique<parlune::testing::ConsoleCapture>();
    }

    // The old file has to be on disk before the store is created, because creation is what carries
    // its settings over. The old engine name in it must come out as the local model.
    void earlierPlainKeyMovesIntoTheSecretService()
    {
        // The earlier product's preferences, key in the clear.
        writeFileAtomically(paths::configHome() / "com.quorvane.app.json",
                            R"({"openAIAPIKey": ")" + legacyKey +
                                R"(", "overlayOpacity": 0.6, "transcriptionEngine": "localWhisper"})");

        auto settings = AppSettings::create(AppSettings::productionEnvironment());
        QCOMPARE(QCoro::waitFor(settings->openAIAPIKey()).toStdString(), legacyKey);
        QCOMPARE(settings->overlayOpacity(), 0.6);
        QCOMPARE(settings->transcriptionEngine(), TranscriptionEngine::localModel);

        // A second client asks the service itself, so the check does not rest on anything the
        // settings object may hold in memory.
        keychain::SecretServiceKeychain direct;
        QCOMPARE(direct.readString("openAIAPIKey"), std::optional<std::string>(legacyKey));
        // Preference changes can still be pending, so they are flushed before the file is read
        // back.
        settings->preferences().flush();
        const std::string earlier = readFile(paths::configHome() / "com.quorvane.app.json");
        QVERIFY2(earlier.find("openAIAPIKey") == std::string::npos, earlier.c_str());
        // Only the key is taken out of the old file; its other settings stay there.
        QVERIFY(earlier.find("overlayOpacity") != std::string::npos);
    }

    void saveReadUpdateDeleteThroughTheStore()
    {
        // The constructor is used directly, without the migration that create() performs. The
        // second argument says that on-device speech is unavailable.
        AppSettings settings(PreferenceFile::forDomain(applicationIdentifier), false);
        keychain::SecretServiceKeychain direct;

        // The trailing newline separates the two accessors: openAIAPIKey() gives the trimmed key,
        // storedOpenAIAPIKey() the text exactly as it was saved.
        QCoro::waitFor(settings.setOpenAIAPIKey(QString::fromStdString(newKey + "\n")));
        QCOMPARE(QCoro::waitFor(settings.openAIAPIKey()).toStdString(), newKey);
        QCOMPARE(QCoro::waitFor(settings.storedOpenAIAPIKey()), std::optional(QString::fromStdString(newKey + "\n")));
        QCOMPARE(direct.readString("openAIAPIKey"), std::optional(newKey + "\n"));

        QCoro::waitFor(settings.setOpenAIAPIKey(QStringLiteral("sk-updated")));
        QCOMPARE(QCoro::waitFor(settings.openAIAPIKey()), QStringLiteral("sk-updated"));

        // Saving a text of nothing but whitespace deletes the item instead of storing a blank one.
        QCoro::waitFor(settings.setOpenAIAPIKey(QStringLiteral(" \n")));
        QCOMPARE(direct.readString("openAIAPIKey"), std::nullopt);
        // This holds only while OPENAI_API_KEY is unset; otherwise the fallback tested next would
        // supply a key.
        QCOMPARE(QCoro::waitFor(settings.openAIAPIKey()), QString());
        QCoro::waitFor(settings.setOpenAIAPIKey(QString())); // deleting a missing item succeeds
    }

    void environmentFillsInWhenTheKeychainHasNoKey()
    {
        qputenv("OPENAI_API_KEY", QByteArray::fromStdString("  " + environmentKey + "\n"));
        AppSettings settings(PreferenceFile::forDomain(applicationIdentifier), false);
        QCOMPARE(QCoro::waitFor(settings.openAIAPIKey()).toStdString(), environmentKey);

        QCoro::waitFor(settings.setOpenAIAPIKey(QStringLiteral("   ")));
        // The item is written past the settings object, whose own setter would delete it instead
        // of storing blanks.
        keychain::SecretServiceKeychain().saveString("\t \n", "openAIAPIKey"); // a blank item is no key
        QCOMPARE(QCoro::waitFor(settings.openAIAPIKey()).toStdString(), environmentKey);
        QCOMPARE(QCoro::waitFor(settings.storedOpenAIAPIKey()), std::optional<QString>(QStringLiteral("\t \n")));

        // A real stored key wins over the variable, which is still set at this point.
        QCoro::waitFor(settings.setOpenAIAPIKey(QString::fromStdString(newKey)));
        QCOMPARE(QCoro::waitFor(settings.openAIAPIKey()).toStdString(), newKey);
        // Later slots build their own stores and must not pick up this key.
        qunsetenv("OPENAI_API_KEY");
    }

    void keysNeverReachPreferencesFilesOrLogs()
    {
        // Put every pending preference write on disk first.
        PreferenceFile::forDomain(applicationIdentifier)->flush();
        for (const std::string& key : {legacyKey, newKey, environmentKey}) {
            const QStringList files = filesContaining(m_scratch, key);
            // On failure the message lists the files and leaves the key itself out of the test
            // log.
            QVERIFY2(files.isEmpty(), qPrintable(files.join(", ")));
            QVERIFY(!capturedMessages.join('\n').contains(QString::fromStdString(key)));
            QVERIFY(m_console->text().find(key) == std::string::npos);
        }
        // The search above would also pass if nothing had been written, so this makes sure a
        // preferences file exists.
        QVERIFY(std::filesystem::exists(paths::configHome() / "com.parlune.app.json"));
    }

    // Runs last: nothing here can answer the unlock prompt, so the keyring stays locked.
    void clearingTheKeyInALockedKeyringReportsTheFailure()
    {
        AppSettings settings(PreferenceFile::forDomain(applicationIdentifier), false);
        // An item has to exist before the keyring is locked, since deleting a missing one counts
        // as success and would hide the failure wanted here.
        QCoro::waitFor(settings.setOpenAIAPIKey(QString::fromStdString(newKey)));
        QVERIFY(lockLoginCollection());
        secret_service_disconnect(); // as the next launch would meet the keyring: locked

        // An empty key asks for deletion, which the locked keyring must refuse with an error that
        // reaches the caller.
        const auto error = parlune::testing::errorOf<keychain::KeychainError>(settings.setOpenAIAPIKey(QString()));
        QVERIFY2(error, "clearing the key in a locked keyring was reported as done");
        QCOMPARE(error->status(), keychain::status::interactionNotAllowed);
    }

    void cleanupTestCase()
    {
        m_console.reset();
        // A null handler brings back Qt's default one.
        qInstallMessageHandler(nullptr);
    }
};

// Gives the test a QCoreApplication, whose event loop the waiting needs, without requiring a
// display.
QTEST_GUILESS_MAIN(AppSettingsSecretServiceTest)
#include "AppSettingsSecretServiceTest.moc"
