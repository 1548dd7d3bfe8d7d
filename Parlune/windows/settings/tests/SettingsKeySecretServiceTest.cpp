// The settings window's key field against a real Secret Service (run inside
// platform/keychain/tests/with-secret-service.sh), with OPENAI_API_KEY set: what the field shows,
// what a change stores, and a keyring that refuses. No key may reach a file or a log, and the
// environment's key never reaches the field.

// Before any Qt header: GLib's headers use `signals` as a name.
#include <libsecret/secret.h>

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "Parlune/windows/settings/SettingsController.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/TaskWaiting.h"
#include "core/AtomicFile.h"
#include "platform/keychain/SecretServiceKeychain.h"

using namespace parlune;
using parlune::session::AppViewModel;
using parlune::windows::settings::SettingsController;

namespace {

const QString environmentKey = QStringLiteral("sk-env-7777777777");
const QString typedKey = QStringLiteral("sk-proj-typed-0123456789");
const QString refusedKey = QStringLiteral("sk-proj-refused-9876543210");

QStringList capturedMessages;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    capturedMessages << message;
}

bool lockLoginCollection()
{
    QProcess lock;
    lock.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    return lock.waitForFinished(10000) && lock.exitStatus() == QProcess::NormalExit && lock.exitCode() == 0;
}

std::optional<std::string> keyringItem()
{
    return keychain::SecretServiceKeychain().readString("openAIAPIKey");
}

// A window's controller over the store, with its first read of the keyring finished.
std::unique_ptr<SettingsController> openWindow(AppViewModel& model)
{
    auto controller = std::make_unique<SettingsController>();
    controller->setAppViewModel(&model);
    QCoro::waitFor(model.settings().storedOpenAIAPIKey()); // queued behind the controller's read
    QTest::qWait(20);
    return controller;
}

} // namespace

class SettingsKeySecretServiceTest : public QObject {
    Q_OBJECT

    std::filesystem::path m_scratch;
    std::unique_ptr<testing::ConsoleCapture> m_console;

private slots:
    void initTestCase()
    {
        const QByteArray scratch = qgetenv("PARLUNE_TEST_SCRATCH");
        QVERIFY2(!scratch.isEmpty(), "run through with-secret-service.sh");
        m_scratch = scratch.toStdString();
        qputenv("OPENAI_API_KEY", environmentKey.toUtf8());
        qInstallMessageHandler(captureMessage);
        m_console = std::make_unique<testing::ConsoleCapture>();
    }

    void keyFlow()
    {
        auto settings = AppSettings::create(AppSettings::productionEnvironment());
        AppViewModel::Dependencies d;
        d.settings = settings.get();
        d.transcriptsDirectoryOverride = m_scratch / "transcripts";
        AppViewModel model(std::move(d));

        // The environment's key is used but never shown.
        auto window = openWindow(model);
        QCOMPARE(QCoro::waitFor(settings->openAIAPIKey()), environmentKey);
        QVERIFY(window->openAIAPIKey().isEmpty());

        QSignalSpy committed(window.get(), &SettingsController::apiKeyCommitted);
        window->writeOpenAIAPIKey(QStringLiteral("  ") + typedKey + QStringLiteral("\n"));
        QVERIFY(committed.wait(10000));
        QVERIFY(window->apiKeyError().isEmpty());
        QCOMPARE(keyringItem(), std::optional<std::string>(typedKey.toStdString()));
        QCOMPARE(QCoro::waitFor(settings->openAIAPIKey()), typedKey);

        // Opened again, the window reads the keyring's item.
        window = openWindow(model);
        QCOMPARE(window->openAIAPIKey(), typedKey);

        // Cleared: the item goes, the application falls back to the environment, the field stays empty.
        QSignalSpy cleared(window.get(), &SettingsController::apiKeyCommitted);
        window->writeOpenAIAPIKey(QStringLiteral(" \t"));
        QVERIFY(cleared.wait(10000));
        QCOMPARE(keyringItem(), std::nullopt);
        QCOMPARE(QCoro::waitFor(settings->openAIAPIKey()), environmentKey);
        window = openWindow(model);
        QVERIFY(window->openAIAPIKey().isEmpty());

        // A locked keyring refuses: the error shows under the field without the key.
        QSignalSpy stored(window.get(), &SettingsController::apiKeyCommitted);
        window->writeOpenAIAPIKey(typedKey);
        QVERIFY(stored.wait(10000));
        QVERIFY(lockLoginCollection());
        secret_service_disconnect();
        QSignalSpy refused(window.get(), &SettingsController::apiKeyCommitted);
        window->writeOpenAIAPIKey(refusedKey);
        QVERIFY(refused.wait(10000));
        QVERIFY(!window->apiKeyError().isEmpty());
        QVERIFY(!window->apiKeyError().contains(refusedKey));
        QCOMPARE(window->openAIAPIKey(), refusedKey); // the field keeps what was typed

        // Opened over the locked keyring: no key shown, the field closed to edits, the reason under
        // it; recording uses the environment's key, not an empty one.
        auto locked = std::make_unique<SettingsController>();
        locked->setAppViewModel(&model);
        QTRY_VERIFY_WITH_TIMEOUT(!locked->apiKeyError().isEmpty(), 10000);
        QVERIFY2(locked->apiKeyError().startsWith(QStringLiteral("The keyring is locked. ")),
                 qPrintable(locked->apiKeyError()));
        QVERIFY(!locked->apiKeyKnown());
        QVERIFY(locked->openAIAPIKey().isEmpty());
        QCOMPARE(QCoro::waitFor(settings->openAIAPIKey()), environmentKey);
        settings->preferences().flush();
    }

    void keysNeverReachFilesOrLogs()
    {
        for (const QString& key : {environmentKey, typedKey, refusedKey}) {
            const std::string needle = key.toStdString();
            for (const auto& entry : std::filesystem::recursive_directory_iterator(m_scratch)) {
                // The keyring's own files included: it keeps its secrets encrypted.
                if (entry.is_regular_file())
                    QVERIFY2(readFile(entry.path()).find(needle) == std::string::npos, entry.path().c_str());
            }
            QVERIFY(!capturedMessages.join('\n').contains(key));
            QVERIFY(m_console->text().find(needle) == std::string::npos);
        }
    }

    void cleanupTestCase()
    {
        m_console.reset();
        qInstallMessageHandler(nullptr);
    }
};

QTEST_GUILESS_MAIN(SettingsKeySecretServiceTest)
#include "SettingsKeySecretServiceTest.moc"
