// The on-device route against a fake host and a scripted recognizer: how timed results become
// captions, that results of an abandoned recognition or outside a recording change nothing, what
// the stop's flush delivers, and that a flush outliving its route leaves the host alone.

#include <QTest>

#include <QCoroTask>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Parlune/session/routes/OnDeviceCaptionRoute.h"
#include "Parlune/testing/FakeRouteHost.h"
#include "Parlune/testing/ScriptedOnDeviceSpeech.h"

using namespace parlune;
using namespace parlune::session;
using parlune::speech::OnDeviceSpeechResult;
using parlune::testing::draftOf;
using parlune::testing::FakeRouteHost;
using parlune::testing::finalOf;
using parlune::testing::ScriptedOnDeviceSpeech;

Q_DECLARE_METATYPE(std::vector<OnDeviceSpeechResult>)

namespace {

struct Fixture {
    FakeRouteHost host;
    std::shared_ptr<ScriptedOnDeviceSpeech> recognizer = std::make_shared<ScriptedOnDeviceSpeech>();
    std::shared_ptr<OnDeviceCaptionRoute> route;

    Fixture()
    {
        host.selectedLanguage = QStringLiteral("en-US");
        recognizer->clock = host.virtualClock;
        route = std::make_shared<OnDeviceCaptionRoute>(host, ScriptedOnDeviceSpeech::services(recognizer));
    }
    bool settle(QCoro::Task<> task) { return host.virtualClock->advanceThrough(std::move(task)); }
    void deliver(const OnDeviceSpeechResult& result)
    {
        recognizer->channel->yield(result);
        host.virtualClock->advance(0.1);
    }
};

} // namespace

class OnDeviceCaptionRouteTest : public QObject {
    Q_OBJECT

private slots:
    void resultRules_data()
    {
        QTest::addColumn<std::vector<OnDeviceSpeechResult>>("results");
        QTest::addColumn<QStringList>("expected");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("drafts of one stretch and its final are one caption")
            << std::vector{draftOf(0, 1, "hello"), draftOf(0, 1.8, "hello there"), finalOf(0, 1.9, "Hello there.")}
            << QStringList{"Hello there.*"};
        QTest::newRow("a draft overlapping a final caption is dropped")
            << std::vector{finalOf(1.5, 2.5, "one"), draftOf(2, 3, "two")} << QStringList{"one*"};
        QTest::newRow("a draft starting with a final caption is dropped")
            << std::vector{finalOf(1.5, 2.5, "one"), draftOf(1.5, 1.6, "again")} << QStringList{"one*"};
        QTest::newRow("an overlapping draft with another start supersedes the first")
            << std::vector{draftOf(4, 6, "four"), draftOf(4.5, 7, "four and a half")} << QStringList{"four and a half"};
        QTest::newRow("a late final is placed by its time")
            << std::vector{draftOf(9.5, 10, "later"), finalOf(8, 9, "earlier")} << QStringList{"earlier*", "later"};
        QTest::newRow("invalid ranges and blank text are dropped")
            << std::vector{draftOf(-0.1, 1, "negative"), draftOf(2, 1, "reversed"), draftOf(0, inf, "endless"),
                           draftOf(0, 1, "  \n ")}
            << QStringList{};
        QTest::newRow("text is trimmed and normalised")
            << std::vector{finalOf(0, 1, "  spaced   out \n")} << QStringList{"spaced out*"};
    }
    void resultRules()
    {
        QFETCH(std::vector<OnDeviceSpeechResult>, results);
        QFETCH(QStringList, expected);
        Fixture f;
        QVERIFY(f.settle(f.route->start()));
        std::optional<QUuid> firstID;
        for (const auto& result : results) {
            f.deliver(result);
            if (!firstID && !f.host.list.empty())
                firstID = f.host.list.front()->id();
        }
        QCOMPARE(f.host.captionTexts(), expected);
        QCOMPARE(testing::captionTexts(f.host.overlayModel.items()), expected);
        // Every caption still shown has its range; superseded ones have none.
        QCOMPARE(f.route->captionRanges().size(), std::size_t(expected.size()));
        if (QTest::currentDataTag() == QByteArray("an overlapping draft with another start supersedes the first")) {
            QVERIFY(f.host.list.front()->id() != *firstID);
            QCOMPARE(f.host.list.front()->timestamp(), f.host.start->addMSecs(4500));
        }
        if (!expected.isEmpty())
            QCOMPARE(f.host.list.front()->languageDetected(), QStringLiteral("en"));
        // Every caption shown was published.
        for (const auto& item : f.host.list)
            QVERIFY(std::find(f.host.published.begin(), f.host.published.end(), item) != f.host.published.end());
    }

    void resultsOutsideARecordingChangeNothing()
    {
        Fixture f;
        f.host.recording = false;
        f.route->handleResult(draftOf(0, 1, "after the stop"));
        QVERIFY(f.host.list.empty());
        QVERIFY(f.host.published.empty());
    }

    void resultsOfAnAbandonedSessionAreDropped()
    {
        Fixture f;
        QVERIFY(f.settle(f.route->start()));
        auto old = f.recognizer->channel;
        QVERIFY(f.settle(f.route->cancelSession()));
        QVERIFY(!f.route->hasResultsTask());
        old->yield(finalOf(0, 1, "stale"));
        f.host.virtualClock->advance(0.2);
        QVERIFY(f.host.list.empty());
        // A cancel during the start: the recognition it opened is let go.
        f.recognizer->startDelay = 1;
        auto starting = f.route->start();
        auto cancelling = f.route->cancelSession();
        QVERIFY(f.settle(std::move(starting)));
        QVERIFY(f.settle(std::move(cancelling)));
        QVERIFY(f.recognizer->channel != old);
        QVERIFY(!f.recognizer->channel->finish()); // its stream was already ended by the route
        QVERIFY(!f.route->hasResultsTask());
        // Cancelling twice is harmless.
        QVERIFY(f.settle(f.route->cancelSession()));
        QVERIFY(!f.route->sessionID());
    }

    // The stop's flush: the last audio, the recognizer's end and its last results, then the
    // recognition is let go without an error.
    void flushDeliversTheLastResultsThenLetsGo()
    {
        Fixture f;
        QVERIFY(f.settle(f.route->start()));
        f.recognizer->atFinish = {draftOf(0, 1, "last"), finalOf(0, 1.2, "last words")};
        f.host.stopping = true;
        QVERIFY(f.settle(f.route->finish(std::vector<float>(800, 0.2f))));
        QCOMPARE(f.recognizer->appended, std::vector<std::size_t>{800});
        QCOMPARE(f.recognizer->finishes, 1);
        QCOMPARE(f.host.captionTexts(), QStringList{"last words*"});
        QVERIFY(!f.host.onDeviceError);
        QVERIFY(!f.route->sessionID());
        QVERIFY(f.route->captionRanges().empty());
    }

    // The recording dropped its route while the recognizer was still finishing: the late end, a
    // failure here, reaches neither the host nor the dropped route.
    void aFlushOutlivingItsRouteLeavesTheHostAlone()
    {
        Fixture f;
        QVERIFY(f.settle(f.route->start()));
        f.recognizer->finishDelay = 5;
        f.recognizer->finishError = "finish failed late";
        auto flushing = f.route->finish({});
        f.host.virtualClock->advance(1);
        f.route.reset();
        f.host.virtualClock->advance(6);
        QVERIFY(flushing.isReady());
        QVERIFY(!f.host.onDeviceError);
        QVERIFY(f.host.setupEvents.empty());
        QCOMPARE(f.recognizer->cancels, 0);
    }
};

QTEST_GUILESS_MAIN(OnDeviceCaptionRouteTest)
#include "OnDeviceCaptionRouteTest.moc"
