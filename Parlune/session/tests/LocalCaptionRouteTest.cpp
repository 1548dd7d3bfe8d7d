// The local route against a fake host: what it publishes of a decoded phrase, how speaker intervals
// label captions by their time ranges, and that a decode outliving its recording is dropped.

#include <QTest>

#include <QCoroTask>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/routes/LocalCaptionRoute.h"
#include "Parlune/session/routes/RouteHost.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/SessionFakes.h"
#include "core/Error.h"

using namespace parlune;
using namespace parlune::session;
using captions::TranscriptionItemPtr;
using Update = speech::LocalSpeechSegmenter::Update;

Q_DECLARE_METATYPE(std::vector<SpeakerInterval>)

namespace {

// Keeps what the route writes; answers what a running recording would.
class FakeRouteHost final : public RouteHost {
public:
    QObject owner;
    QUuid session = QUuid::createUuid();
    QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    std::shared_ptr<testing::VirtualClock> virtualClock = std::make_shared<testing::VirtualClock>();
    mutable AppSettings store{std::make_shared<InMemoryPreferences>(), false};
    captions::OverlayViewModel overlayModel;
    std::vector<TranscriptionItemPtr> list;
    std::vector<TranscriptionItemPtr> published;
    std::vector<TranscriptionItemPtr> queued;
    QString status;
    std::optional<QString> localError;
    speech::LocalSpeechSegmenter segmenter = speech::LocalSpeechSegmenter::initial();

    QObject& lifetime() override { return owner; }
    QUuid sessionID() const override { return session; }
    CancellationToken sessionCancellation() const override { return {}; }
    std::optional<QDateTime> sessionStartDate() const override { return start; }
    std::shared_ptr<SessionClock> clock() const override { return virtualClock; }
    AppSettings& settings() const override { return store; }
    std::string storedSourceLanguage() const override { return "en"; }
    QString sourceLanguage() const override { return QStringLiteral("en"); }
    bool isRecording() const override { return true; }
    bool isStoppingRecording() const override { return false; }
    void stopRecording() override {}

    const std::vector<TranscriptionItemPtr>& captions() const override { return list; }
    void appendCaption(const TranscriptionItemPtr& item) override
    {
        list.push_back(item);
        overlayModel.append(item);
    }
    void replaceCaptions(std::vector<TranscriptionItemPtr> items) override { list = std::move(items); }
    void removeCaption(const QUuid& id) override
    {
        std::erase_if(list, [&id](const TranscriptionItemPtr& item) { return item->id() == id; });
        overlayModel.remove(id);
    }
    captions::OverlayViewModel& overlay() override { return overlayModel; }
    void publishCaption(const TranscriptionItemPtr& item) override { published.push_back(item); }
    void enqueueTranslation(const TranscriptionItemPtr& item, bool) override { queued.push_back(item); }
    std::shared_ptr<speech::OnDeviceTranslationManager> translationManager() const override { return nullptr; }

    QString statusMessage() const override { return status; }
    void setStatusMessage(const QString& value) override { status = value; }
    void setCurrentSubtitle(const QString&) override {}
    void setDetectedLanguage(const QString&) override {}
    void setCaptionCorrectionProcessing(bool) override {}
    void setLocalModelError(const std::optional<QString>& value) override { localError = value; }
    std::optional<QString> onDeviceSpeechError() const override { return std::nullopt; }
    void setOnDeviceSpeechError(const std::optional<QString>&) override {}
    void recordSetupEvent(const std::string&) override {}
    void logStartupTiming(const std::string&, const std::string&) override {}
    bool hasLoggedStartupEvent(const std::string&) const override { return false; }

    speech::LocalSpeechSegmenter& localSpeechSegmenter() override { return segmenter; }
    void segmenterChanged() override {}
    bool isRecognizerBehind() const override { return false; }
    void setRecognizerBehind(bool, const QString&) override {}
    bool labelsSpeakers() const override { return true; }
};

Update phrase(QUuid id, double start, double end, bool isFinal)
{
    Update update;
    update.id = id;
    update.startSample = static_cast<std::int64_t>(start * 16000);
    update.endSample = static_cast<std::int64_t>(end * 16000);
    update.samples.assign(static_cast<std::size_t>(update.endSample - update.startSample), 0.1f);
    update.isFinal = isFinal;
    return update;
}

// Decodes every phrase to `text`; `during` runs while the decode is under way.
RecordingServices decodingTo(std::string text, std::function<void()> during = {})
{
    RecordingServices recording;
    recording.transcribe = [text, during](Update, std::string, CancellationToken) -> QCoro::Task<std::string> {
        if (during)
            during();
        co_return text;
    };
    return recording;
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
        LocalCaptionRoute route(host, decodingTo("  hello   there  "));
        const QUuid id = QUuid::createUuid();
        QCoro::waitFor(route.handleSegmenterUpdates({phrase(id, 10.0, 12.0, true)}));

        QCOMPARE(host.list.size(), std::size_t(1));
        const TranscriptionItemPtr caption = host.list.front();
        QCOMPARE(caption->id(), id);
        QCOMPARE(caption->originalText(), QStringLiteral("hello there"));
        QVERIFY(caption->isFinal());
        QCOMPARE(caption->languageDetected(), QStringLiteral("en"));
        QCOMPARE(caption->timestamp(), host.start.addMSecs(10'000));
        QCOMPARE(host.overlayModel.items().size(), qsizetype(1));
        QCOMPARE(host.published, std::vector<TranscriptionItemPtr>{caption});
        QCOMPARE(host.queued, std::vector<TranscriptionItemPtr>{caption});
        QCOMPARE(route.captionTimes().at(id), std::make_pair(10.0, 12.0));

        route.applySpeakerLabels(intervals);
        QTEST(caption->property("speakerLabel"), "label");
    }

    // The host's recording changed while the phrase was decoding: its text is not published, and a
    // failed decode of a live recording reaches the host's error and status.
    void lateDecodeDroppedAndFailureReported()
    {
        FakeRouteHost host;
        LocalCaptionRoute late(host, decodingTo("stale words", [&host] { host.session = QUuid::createUuid(); }));
        QCoro::waitFor(late.handleSegmenterUpdates({phrase(QUuid::createUuid(), 0, 1, true)}));
        QVERIFY(host.list.empty());
        QVERIFY(host.published.empty());

        RecordingServices failing;
        failing.transcribe = [](Update, std::string, CancellationToken) -> QCoro::Task<std::string> {
            throw Error("decoder gone");
            co_return std::string();
        };
        LocalCaptionRoute broken(host, failing);
        QCoro::waitFor(broken.handleSegmenterUpdates({phrase(QUuid::createUuid(), 0, 1, true)}));
        QVERIFY(host.list.empty());
        QCOMPARE(host.localError.value_or(QString()), QStringLiteral("decoder gone"));
        QCOMPARE(host.status, QStringLiteral("Local transcription: decoder gone"));
    }
};

QTEST_GUILESS_MAIN(LocalCaptionRouteTest)
#include "LocalCaptionRouteTest.moc"
