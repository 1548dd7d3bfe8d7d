// The capture-access model driven through fake operations.
#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>

#include "Parlune/capture/ScreenRecordingPermission.h"

using parlune::CancellationToken;
using parlune::capture::ScreenRecordingPermission;

namespace {

// Drives ScreenRecordingPermission through fake operations that count their calls and return an
// answer the test can change at any moment. An access request is a coroutine that suspends before
// it prompts; tests use that gap to change the answer, cancel, or issue a second request, and then
// wait for the task to finish. Emitting the signal declared here leads to a refresh that runs
// later from the event loop, so its effect must be waited for.
class Activation : public QObject {
    Q_OBJECT
signals:
    void activated();
};

// The operations capture this, so the fake must outlive the permission object built from them and
// must not move. Tests declare it first, which makes it the last to be destroyed.
struct FakeSystem {
    bool granted = false;
    int preflights = 0;
    int requests = 0;
    int settingsOpened = 0;
    Activation activation;

    ScreenRecordingPermission::Operations operations()
    {
        ScreenRecordingPermission::Operations ops;
        ops.preflight = [this] {
            ++preflights;
            return granted;
        };
        // Returns false even where the test grants access, so a granted state after a request can
        // only come from a later preflight.
        ops.request = [this] {
            ++requests;
            return false;
        };
        ops.openSystemSettings = [this] { ++settingsOpened; };
        // The connection is bound to context, so Qt removes it when that object is destroyed.
        ops.observeActivation = [this](QObject* context, std::function<void()> onActivated) {
            return QObject::connect(&activation, &Activation::activated, context, std::move(onActivated));
        };
        return ops;
    }
};

void run(QCoro::Task<> task)
{
    QCoro::waitFor(std::move(task));
}

} // namespace

class ScreenRecordingPermissionTest : public QObject {
    Q_OBJECT

private slots:
    void grantedAtLaunchNeverPrompts()
    {
        FakeSystem system;
        system.granted = true;
        ScreenRecordingPermission permission(system.operations());
        QVERIFY(permission.isGranted());
        QVERIFY(!permission.requiresRestart());
        QCOMPARE(permission.message(), ScreenRecordingPermission::grantedMessage);
        run(permission.requestAccess());
        // Existing access ends the request before the prompt, and it is not recorded as a request
        // either.
        QCOMPARE(system.requests, 0);
        QVERIFY(!permission.hasRequestedAccess());
        QVERIFY(!permission.requiresRestart());
        // The total covers the construction and the request together.
        QCOMPARE(system.preflights, 2);
    }

    void aRequestWithoutAccessEndsAskingForARestart_data()
    {
        QTest::addColumn<bool>("grantedByPrompt");
        QTest::newRow("declined") << false;
        QTest::newRow("allowed") << true;
    }
    void aRequestWithoutAccessEndsAskingForARestart()
    {
        QFETCH(bool, grantedByPrompt);
        FakeSystem system;
        ScreenRecordingPermission permission(system.operations());
        QCOMPARE(permission.message(), ScreenRecordingPermission::notRequestedMessage);
        QSignalSpy requesting(&permission, &ScreenRecordingPermission::isRequestingChanged);
        auto task = permission.requestAccess();
        QVERIFY(permission.isRequesting()); // suspended at the yield before the prompt
        // Changed while the request is suspended: construction has already read false, and
        // whatever is read after the prompt sees the new answer.
        system.granted = grantedByPrompt;
        QCoro::waitFor(std::move(task));
        QCOMPARE(system.requests, 1);
        QVERIFY(permission.hasRequestedAccess());
        // Holds for both rows: even when access is granted at the prompt, the running process
        // still asks for a restart.
        QVERIFY(permission.requiresRestart());
        QVERIFY(!permission.isRequesting());
        // One change to true and one back to false.
        QCOMPARE(requesting.count(), 2);
        QCOMPARE(permission.isGranted(), grantedByPrompt);
        QCOMPARE(permission.message(), ScreenRecordingPermission::restartMessage);
    }

    void aSecondRequestDuringTheYieldReturnsAtOnce()
    {
        FakeSystem system;
        ScreenRecordingPermission permission(system.operations());
        auto first = permission.requestAccess();
        auto second = permission.requestAccess();
        QCoro::waitFor(std::move(second));
        // The second task has ended without prompting while the first is still suspended; only
        // finishing the first brings up the one prompt.
        QCOMPARE(system.requests, 0);
        QCoro::waitFor(std::move(first));
        QCOMPARE(system.requests, 1);
    }

    void aCancelledRequestShowsNoPrompt()
    {
        FakeSystem system;
        ScreenRecordingPermission permission(system.operations());
        CancellationToken token;
        auto task = permission.requestAccess(token);
        // The token is cancelled during the suspension, so it has to be checked after the yield
        // and before the prompt.
        token.cancel();
        QCoro::waitFor(std::move(task));
        QCOMPARE(system.requests, 0);
        QVERIFY(!permission.isRequesting());
        QVERIFY(!permission.hasRequestedAccess());
        QVERIFY(!permission.requiresRestart());
        // A cancelled request leaves the state as if it had never been made, so a later one can
        // still prompt.
        QCOMPARE(permission.message(), ScreenRecordingPermission::notRequestedMessage);
    }

    void openingTheSettings_data()
    {
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<QString>("message");
        // Opening the settings without access asks for a restart at once, before anything is known
        // to have changed there; with access it changes nothing.
        QTest::newRow("without access") << false << true << ScreenRecordingPermission::restartMessage;
        QTest::newRow("with access") << true << false << ScreenRecordingPermission::grantedMessage;
    }
    void openingTheSettings()
    {
        QFETCH(bool, granted);
        QFETCH(bool, restart);
        QFETCH(QString, message);
        FakeSystem system;
        system.granted = granted;
        ScreenRecordingPermission permission(system.operations());
        permission.openSystemSettings();
        QCOMPARE(system.settingsOpened, 1);
        QCOMPARE(permission.requiresRestart(), restart);
        QCOMPARE(permission.message(), message);
    }

    void accessGrantedWhileRunningIsPickedUpOnActivation()
    {
        FakeSystem system;
        // Held by pointer so that the test can destroy it while the fake system, and with it the
        // signal, lives on.
        auto permission = std::make_unique<ScreenRecordingPermission>(system.operations());
        QSignalSpy granted(permission.get(), &ScreenRecordingPermission::isGrantedChanged);
        // Set after construction, so the object still holds the old answer until a refresh reads
        // it again.
        system.granted = true;
        emit system.activation.activated();
        QVERIFY(!permission->isGranted()); // the refresh runs as its own main-thread task
        QTRY_VERIFY(permission->isGranted());
        // Access gained during the run needs a restart, unlike access already present at launch.
        QVERIFY(permission->requiresRestart());
        QCOMPARE(permission->message(), ScreenRecordingPermission::restartMessage);
        QCOMPARE(granted.count(), 1);

        // Once the object is gone, activations reach nothing.
        const int preflights = system.preflights;
        permission.reset();
        emit system.activation.activated();
        // Runs any refresh that might still be queued; without this the unchanged count would
        // prove nothing.
        QCoreApplication::processEvents();
        QCOMPARE(system.preflights, preflights);
    }

    void refreshNotifiesOnlyOnChange()
    {
        FakeSystem system;
        ScreenRecordingPermission permission(system.operations());
        QSignalSpy message(&permission, &ScreenRecordingPermission::messageChanged);
        QSignalSpy granted(&permission, &ScreenRecordingPermission::isGrantedChanged);
        // Construction has already read false, so both refreshes find the same answer and must
        // stay quiet.
        permission.refresh();
        permission.refresh();
        QCOMPARE(message.count(), 0);
        QCOMPARE(granted.count(), 0);
    }

    void linuxNeedsNoGrant()
    {
        // Built without fake operations, so this exercises the defaults for the platform.
        ScreenRecordingPermission permission;
        QVERIFY(permission.isGranted());
        QVERIFY(!permission.requiresRestart());
        QCOMPARE(permission.message(), ScreenRecordingPermission::grantedMessage);
        QCoro::waitFor(permission.requestAccess());
        QVERIFY(!permission.requiresRestart());
    }
};

QTEST_MAIN(ScreenRecordingPermissionTest)
#include "ScreenRecordingPermissionTest.moc"
