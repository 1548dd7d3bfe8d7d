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

    // Without an endpoint the card offers no choice, says nothing is sent and links to no page; a stored
    // consent sends nothing either.
    void aBuildWithoutAnEndpointSaysItSendsNothing()
    {
        Reporter reporter(nlohmann::json{{"setupMetricsConsentV1", true}}, QUrl());
        SetupConsentCard card(*reporter.metrics, [] { return false; });
        QVERIFY(!card.showsButtons());
        QVERIFY(!card.showsCheckbox());
        QCOMPARE(card.statusText(), QString("Not sent by this build"));
        QVERIFY(card.description().startsWith("This build of Parlune sends no setup events"));
        QVERIFY(card.privacyDetailsURL().isEmpty());
        card.setSharing(true);
        QCoreApplication::processEvents();
        QVERIFY(reporter.transport->sent.empty());

        Reporter sending;
        SetupConsentCard offered(*sending.metrics, [] { return false; });
        QVERIFY(offered.showsButtons() && !offered.showsCheckbox());
        QCOMPARE(offered.privacyDetailsURL(), QUrl("https://setup.example.test/privacy#privacy-details"));
        offered.declineSharing();
        QVERIFY(!offered.showsButtons() && offered.showsCheckbox());
    }
};

QTEST_MAIN(SetupConsentCardTest)
#include "SetupConsentCardTest.moc"
