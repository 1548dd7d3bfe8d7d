// The setup-event consent card of the quick-start guide over the reporter's test doubles.

#include <QTest>

#include "Parlune/setup/tests/SetupMetricsFakes.h"
#include "Parlune/windows/quickstart/SetupConsentCard.h"

using namespace parlune;
using namespace parlune::setup;
using namespace parlune::setup::test;
using parlune::windows::quickstart::SetupConsentCard;

class SetupConsentCardTest : public QObject {
    Q_OBJECT

private slots:
    // Buttons until answered, then a checkbox; only turning sharing on before the first caption
    // reports the guide as opened.
    void consentCardStates()
    {
        Reporter reporter;
        bool seenFirstCaption = false;
        SetupConsentCard card(*reporter.metrics, [&seenFirstCaption] { return seenFirstCaption; });
        QVERIFY(card.showsButtons());
        QCOMPARE(card.statusText(), QString("Sharing off"));

        card.declineSharing();
        QCoreApplication::processEvents();
        QVERIFY(!card.showsButtons());
        QVERIFY(!card.sharing());
        QVERIFY(reporter.transport->sent.empty());

        seenFirstCaption = true;
        card.setSharing(true);
        QCoreApplication::processEvents();
        QCOMPARE(card.statusText(), QString("Sharing on"));
        QCOMPARE(reporter.defaults->boolValue("setupMetricsConsentV1"), std::optional(true));
        QVERIFY(reporter.transport->sent.empty());

        card.setSharing(false);
        seenFirstCaption = false;
        card.setSharing(true);
        QCoreApplication::processEvents();
        QCOMPARE(reporter.transport->bodies(), QList<QByteArray>{body("guide_opened")});
        card.setSharing(false);
        QCOMPARE(card.statusText(), QString("Sharing off"));
        QCOMPARE(reporter.metrics->pendingCount(), 0u);
    }
};

QTEST_MAIN(SetupConsentCardTest)
#include "SetupConsentCardTest.moc"
