// The local route against a fake host: what it publishes of a decoded phrase, which updates it
// decodes, how speaker intervals label captions by their time ranges and are pruned, and that a
// decode outliving its recording (or its route) is dropped.

#include <QTest>

#include <QCoroTask>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/routes/LocalCaptionRoute.h"
#include "Parlune/session/routes/RouteHost.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/FakeRouteHost.h"
#include "Parlune/testing/SessionFakes.h"
#include "core/Cancellation.h"
#include "core/Error.h"

using namespace parlune;
using namespace parlune::session;
using captions::TranscriptionItemPtr;
using Update = speech::LocalSpeechSegmenter::Update;
using testing::FakeRouteHost;
using testing::phrase;

Q_DECLARE_METATYPE(std::vector<SpeakerInterval>)

namespace {

// Decodes every phrase to `text` and logs the updates it was given to `decoded`.
RecordingServices decodingTo(std::string text, std::shared_ptr<std::vector<Update>> decoded = nullptr)
{
    RecordingServices recording;
    recording.transcribe = [text, decoded](Update update, std::string, CancellationToken) -> QCoro::Task<std::string> {
        if (decoded)
            decoded->push_back(update);
        co_return text;
    };
    return recording;
}

std::vector<TranscriptionItemPtr> itemsOf(const std::vector<FakeRouteHost::Queued>& queued)
{
    std::vector<TranscriptionItemPtr> items;
    for (const auto& entry : queued)
        items.push_back(entry.item);
    return items;
}

} // namespace

class LocalCaptionRouteTest : public QObject {
    Q_OBJECT
private slots:
    // A final phrase becomes one caption, placed at its offset in the recording, published and
    // queued for translation; intervals then label it by the time range it covers.
    void phraseCaptionLabelledByItsTimeRange_data()
    {
        QTest::addColumn<std::vector<SpeakerInterval>>("intervals");
        QTest::addColumn<QVariant>("label");
        QTest::newRow("one speaker") << std::vector<SpeakerInterval>{{9.5, 12.5, 1}} << QVariant("Speaker 2");
        QTest::newRow("two speakers") << std::vector<SpeakerInterval>{{10.0, 11.0, 0}, {11.0, 12.0, 2}}
                                      << QVariant("Multiple speakers");
        QTest::newRow("outside the range") << std::vector<SpeakerInterval>{{20.0, 22.0, 0}} << QVariant();
    }
    void phraseCaptionLabelledByItsTimeRange()
    {
        QFETCH(std::vector<SpeakerInterval>, intervals);
        FakeRouteHost host;
        LocalCaptionRoute route(host, decodingTo("  hello   there  "), true);
        const QUuid id = QUuid::createUuid();
        QCoro::waitFor(route.handleSegmenterUpdates({phrase(id, 10.0, 12.0, true)}));

        QCOMPARE(host.list.size(), std::size_t(1));
        const TranscriptionItemPtr caption = host.list.front();
        QCOMPARE(caption->id(), id);
        QCOMPARE(caption->originalText(), QStringLiteral("hello there"));
        QVERIFY(caption->isFinal());
        QCOMPARE(caption->languageDetected(), QStringLiteral("en"));
        QCOMPARE(caption->timestamp(), host.start->addMSecs(10'000));
        QCOMPARE(host.overlayModel.items().size(), qsizetype(1));
        QCOMPARE(host.published, std::vector<TranscriptionItemPtr>{caption});
        QCOMPARE(itemsOf(host.queued), std::vector<TranscriptionItemPtr>{caption});
        QCOMPARE(route.captionTimes().at(id), std::make_pair(10.0, 12.0));

        route.applySpeakerLabels(intervals);
        QTEST(caption->property("speakerLabel"), "label");
    }

    // Of a phrase's updates in one pass only the newest is decoded, in order of first appearance.
    void updatesOfOnePhraseAreDecodedOnceInOrder()
    {
        FakeRouteHost host;
        auto decoded = std::make_shared<std::vector<Update>>();
        LocalCaptionRoute route(host, decodingTo("words", decoded), true);
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();
        QCoro::waitFor(route.handleSegmenterUpdates(
            {phrase(first, 0, 1, false), phrase(second, 1, 2, false), phrase(first, 0, 1.5, true)}));
        QCOMPARE(decoded->size(), std::size_t(2));
        QCOMPARE(decoded->at(0).id, first);
        QVERIFY(decoded->at(0).isFinal);
        QCOMPARE(decoded->at(1).id, second);
        QCOMPARE(host.list.size(), std::size_t(2));
        QCOMPARE(host.list[0]->id(), first);
    }

    void speakerLabelPruning()
    {
        FakeRouteHost host;
        LocalCaptionRoute route(host, decodingTo("unused"), true);
        const QUuid old = QUuid::createUuid();
        const QUuid recent = QUuid::createUuid();
        route.publishLocalCaption(phrase(old, 60.0, 65.0, true), QStringLiteral("old words"));
        route.publishLocalCaption(phrase(recent, 75.0, 80.0, true), QStringLiteral("recent words"));
        route.applySpeakerLabels({{60.0, 65.0, 0}, {72.0, 74.0, 1}, {75.0, 80.0, 1}, {95.0, 100.0, 0}});
        QVERIFY(!route.captionTimes().contains(old));
        QVERIFY(route.captionTimes().contains(recent));
        // Intervals ending before min(earliest kept start 75, cutoff 70) go.
        QCOMPARE(route.speakerIntervals(),
                 (std::vector<SpeakerInterval>{{72.0, 74.0, 1}, {75.0, 80.0, 1}, {95.0, 100.0, 0}}));
        // The pruned caption keeps its label and is never relabelled.
        QCOMPARE(host.list.front()->speakerLabel().value_or(QString()), QStringLiteral("Speaker 1"));
        route.applySpeakerLabels({{60.0, 65.0, 1}, {100.0, 101.0, 1}});
        QCOMPARE(host.list.front()->speakerLabel().value_or(QString()), QStringLiteral("Speaker 1"));
    }

    // A decode still under way when its recording is cancelled, or when the recording drops its
    // route, publishes nothing and decodes no further phrase of the pass; the dropped route's
    // memory is not touched again (the address sanitizer build checks that).
    void lateDecodeIsDropped_data()
    {
        QTest::addColumn<bool>("routeDropped");
        QTest::newRow("recording cancelled") << false;
        QTest::newRow("route dropped") << true;
    }
    void lateDecodeIsDropped()
    {
        QFETCH(bool, routeDropped);
        FakeRouteHost host;
        std::shared_ptr<testing::VirtualClock> clock = host.virtualClock;
        auto decodes = std::make_shared<int>(0);
        RecordingServices slow;
        // As the recognizer does, a call cancelled before it runs does not run.
        slow.transcribe = [clock, decodes](Update, std::string,
                                           CancellationToken cancellation) -> QCoro::Task<std::string> {
            if (cancellation.isCancelled())
                throw CancelledError();
            ++*decodes;
            auto waiting = clock->sleep(1);
            co_await waiting;
            co_return std::string("late words");
        };
        CancellationToken recording;
        auto route = std::make_unique<LocalCaptionRoute>(host, slow, true, recording);
        auto handling = route->handleSegmenterUpdates(
            {phrase(QUuid::createUuid(), 0, 1, true), phrase(QUuid::createUuid(), 1, 2, true)});
        QCOMPARE(*decodes, 1);
        if (routeDropped)
            route.reset();
        else
            recording.cancel();
        clock->advance(2);
        QVERIFY(handling.isReady());
        QCOMPARE(*decodes, 1);
        QVERIFY(host.list.empty());
        QVERIFY(host.published.empty());
    }

    // A failed decode of a live recording reaches the host's error and status.
    void decodeFailureIsReported()
    {
        FakeRouteHost host;
        RecordingServices failing;
        failing.transcribe = [](Update, std::string, CancellationToken) -> QCoro::Task<std::string> {
            throw Error("decoder gone");
            co_return std::string();
        };
        LocalCaptionRoute broken(host, failing, true);
        QCoro::waitFor(broken.handleSegmenterUpdates({phrase(QUuid::createUuid(), 0, 1, true)}));
        QVERIFY(host.list.empty());
        QCOMPARE(host.localError.value_or(QString()), QStringLiteral("decoder gone"));
        QCOMPARE(host.status, QStringLiteral("Local transcription: decoder gone"));
    }
};

QTEST_GUILESS_MAIN(LocalCaptionRouteTest)
#include "LocalCaptionRouteTest.moc"
