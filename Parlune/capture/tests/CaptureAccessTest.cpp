// The capture-access model driven through fake operations.
#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>

#include "Parlune/capture/CaptureAccess.h"

using parlune::CancellationToken;
using parlune::capture::CaptureAccess;

namespace {

// Signals need a QObject, which FakeSystem is not, so the activation signal lives in its own class
// and the tests emit it directly.
class Activation : public QObject {
    Q_OBJECT
signals:
    void activated();
};

// The operations capture this, so a FakeSystem must stay in place and outlive the model built from
// it. Each test therefore declares it before the model.
struct FakeSystem {
    bool granted = false;
    int preflights = 0;
    int requests = 0;
    int settingsOpened = 0;
    Activation activation;

    CaptureAccess::Operations operations()
    {
        CaptureAccess::Operations ops;
        ops.preflight = [this] {
            ++preflights;
            return granted;
        };
        // Returns false and leaves granted as it is, even in the "allowed" case. Access can reach
        // the model only through preflight, after a test sets granted.
        ops.request = [this] {
            ++requests;
            return false;
        };
        ops.openSystemSettings = [this] { ++settingsOpened; };
        // With context as the receiver, Qt drops the connection when that object is destroyed. The
        // end of the activation test relies on this.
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

class CaptureAccessTest : public QObject {
    Q_OBJECT

private slots:
    void grantedAtLaunchNeverPrompts()
    {
        FakeSystem system;
        system.granted = true;
        CaptureAccess permission(system.operations());
        QVERIFY(permission.isGranted());
        QVERIFY(!permission.requiresRestart());
        QCOMPARE(permission.message(), CaptureAccess::grantedMessage);
        run(permission.requestAccess());
        QCOMPARE(system.requests, 0);
        QVERIFY(!permission.hasRequestedAccess());
        QVERIFY(!permission.requiresRestart());
        // Construction and the request together make two checks; an extra one anywhere in between
        // fails here.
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
        CaptureAccess permission(system.operations());
        QCOMPARE(permission.message(), CaptureAccess::notRequestedMessage);
        QSignalSpy requesting(&permission, &CaptureAccess::isRequestingChanged);
        // A QCoro task starts running when called, so the model has already reached its first
        // suspension when this returns.
        auto task = permission.requestAccess();
        QVERIFY(permission.isRequesting()); // suspended at the yield before the prompt
        // Set during the suspension, so the model began the request without access and can see the
        // new value only once it resumes.
        system.granted = grantedByPrompt;
        QCoro::waitFor(std::move(task));
        QCOMPARE(system.requests, 1);
        QVERIFY(permission.hasRequestedAccess());
        QVERIFY(permission.requiresRestart());
        QVERIFY(!permission.isRequesting());
        // One change when the request begins and one when it ends.
        QCOMPARE(requesting.count(), 2);
        QCOMPARE(permission.isGranted(), grantedByPrompt);
        QCOMPARE(permission.message(), CaptureAccess::restartMessage);
    }

    void aSecondRequestDuringTheYieldReturnsAtOnce()
    {
        FakeSystem system;
        CaptureAccess permission(system.operations());
        auto first = permission.requestAccess();
        auto second = permission.requestAccess();
        // The second task has already finished, so waitFor returns without running the event loop.
        // The first is still suspended, which is why no prompt has been counted yet.
        QCoro::waitFor(std::move(second));
        QCOMPARE(system.requests, 0);
        QCoro::waitFor(std::move(first));
        QCOMPARE(system.requests, 1);
    }

    void aCancelledRequestShowsNoPrompt()
    {
        FakeSystem system;
        CaptureAccess permission(system.operations());
        CancellationToken token;
        auto task = permission.requestAccess(token);
        // Cancelling after the call means the task is already suspended before the prompt and has
        // to notice the token when it resumes. The request must then leave no trace: neither the
        // requested flag nor the restart flag is set.
        token.cancel();
        QCoro::waitFor(std::move(task));
        QCOMPARE(system.requests, 0);
        QVERIFY(!permission.isRequesting());
        QVERIFY(!permission.hasRequestedAccess());
        QVERIFY(!permission.requiresRestart());
        QCOMPARE(permission.message(), CaptureAccess::notRequestedMessage);
    }

    // Opening the page without access asks for a restart at once, although nothing has been
    // granted yet; with access already there the state stays as it was.
    void openingTheSettings_data()
    {
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<QString>("message");
        QTest::newRow("without access") << false << true << CaptureAccess::restartMessage;
        QTest::newRow("with access") << true << false << CaptureAccess::grantedMessage;
    }
    void openingTheSettings()
    {
        QFETCH(bool, granted);
        QFETCH(bool, restart);
        QFETCH(QString, message);
        FakeSystem system;
        system.granted = granted;
        CaptureAccess permission(system.operations());
        permission.openSystemSettings();
        QCOMPARE(system.settingsOpened, 1);
        QCOMPARE(permission.requiresRestart(), restart);
        QCOMPARE(permission.message(), message);
    }

    void accessGrantedWhileRunningIsPickedUpOnActivation()
    {
        FakeSystem system;
        // Held by pointer so the model can be destroyed midway while the fake and its signal live
        // on.
        auto permission = std::make_unique<CaptureAccess>(system.operations());
        QSignalSpy granted(permission.get(), &CaptureAccess::isGrantedChanged);
        system.granted = true;
        emit system.activation.activated();
        QVERIFY(!permission->isGranted()); // the refresh runs as its own main-thread task
        // Runs the event loop until the queued refresh has happened, or fails on timeout.
        QTRY_VERIFY(permission->isGranted());
        // Access that turns up while running asks for a restart even though this test never called
        // requestAccess.
        QVERIFY(permission->requiresRestart());
        QCOMPARE(permission->message(), CaptureAccess::restartMessage);
        QCOMPARE(granted.count(), 1);

        // Once the object is gone, activations reach nothing.
        const int preflights = system.preflights;
        permission.reset();
        emit system.activation.activated();
        // Gives a refresh that was wrongly queued the chance to run; without this the count below
        // would match even if one were pending.
        QCoreApplication::processEvents();
        QCOMPARE(system.preflights, preflights);
    }

    void refreshNotifiesOnlyOnChange()
    {
        FakeSystem system;
        CaptureAccess permission(system.operations());
        // The spies attach after construction, so they count only what refresh emits. Access stays
        // false throughout, and neither call may signal.
        QSignalSpy message(&permission, &CaptureAccess::messageChanged);
        QSignalSpy granted(&permission, &CaptureAccess::isGrantedChanged);
        permission.refresh();
        permission.refresh();
        QCOMPARE(message.count(), 0);
        QCOMPARE(granted.count(), 0);
    }

    // No grant and no settings page: opening one changes nothing.
    void linuxNeedsNoGrant()
    {
        // Built without operations, the model takes its defaults: access granted and no settings
        // page.
        CaptureAccess permission;
        QVERIFY(permission.isGranted());
        QVERIFY(!permission.hasSettingsPage());
        QVERIFY(!permission.requiresRestart());
        QCOMPARE(permission.message(), CaptureAccess::grantedMessage);
        QCoro::waitFor(permission.requestAccess());
        QVERIFY(!permission.requiresRestart());

        FakeSystem system;
        CaptureAccess::Operations withoutPage = system.operations();
        // Access is still refused here, so only the absent operation differs from the "without
        // access" row of openingTheSettings, where the same call asks for a restart.
        withoutPage.openSystemSettings = nullptr;
        CaptureAccess missing(withoutPage);
        QVERIFY(!missing.hasSettingsPage());
        missing.openSystemSettings();
        QVERIFY(!missing.requiresRestart());
        QCOMPARE(missing.message(), CaptureAccess::notRequestedMessage);
        QVERIFY(CaptureAccess(system.operations()).hasSettingsPage());
    }
};

// Supplies main with an application object, which the event loops behind waitFor and QTRY_VERIFY
// need. The moc include follows because the Q_OBJECT classes are declared in a source file.
QTEST_MAIN(CaptureAccessTest)
#include "CaptureAccessTest.moc"
