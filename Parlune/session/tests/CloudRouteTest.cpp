// The cloud service's two routes against a fake host and fake clients: the user's text for a
// service error, captions from the live client's items, the realtime caption's closing rules, and
// that nothing posted or awaited before a route was dropped touches it afterwards.

#include <QTest>

#include <QCoroTask>

#include "Parlune/session/routes/CloudRealtimeTranslationRoute.h"
#include "Parlune/session/routes/CloudRouteSupport.h"
#include "Parlune/session/routes/CloudTranscriptionRoute.h"
#include "Parlune/settings/KeychainCredential.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/CloudFakes.h"
#include "Parlune/testing/FakeRouteHost.h"
#include "platform/keychain/FakeKeychain.h"

using namespace parlune;
using namespace parlune::session;
using namespace parlune::testing;

namespace {

QString repeated(const QString& unit, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

// Lets the callbacks' posted tasks run.
void deliver()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// A host with a stored key, and the clients of both routes.
struct Fixture {
    std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
    std::unique_ptr<AppSettings> keyed;
    FakeRouteHost host;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<FakeTranscriptionClient> transcription = std::make_shared<FakeTranscriptionClient>(log);
    std::shared_ptr<FakeRealtimeClient> realtime = std::make_shared<FakeRealtimeClient>(log);
    std::shared_ptr<FakeRefinement> refinement = std::make_shared<FakeRefinement>();

    Fixture()
    {
        auto credential = std::make_shared<KeychainCredential>(keychain, [](const char*) { return std::nullopt; });
        keychain->saveString("sk-test", KeychainCredential::apiKeyAccount);
        keyed = std::make_unique<AppSettings>(host.defaults, false, std::nullopt, credential);
        host.otherSettings = keyed.get();
        host.storedLanguage = "auto";
    }
    ~Fixture() { refinement->state->closed = true; }
    std::unique_ptr<CloudTranscriptionRoute> live()
    {
        return std::make_unique<CloudTranscriptionRoute>(host, transcription, refinement);
    }
    std::unique_ptr<CloudRealtimeTranslationRoute> translation()
    {
        return std::make_unique<CloudRealtimeTranslationRoute>(host, realtime);
    }
};

} // namespace

class CloudRouteTest : public QObject {
    Q_OBJECT

private slots:
    void errorTexts_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        const QString quota = "OpenAI quota exceeded — add credits / check billing at "
                              "https://platform.openai.com/settings/organization/billing, then restart recording";
        const QString key = "OpenAI rejected the API key — check it in Settings → OpenAI";
        const QString rate = "OpenAI rate limit reached — wait a moment, then restart recording";
        QTest::newRow("quota") << "You exceeded your current quota" << quota;
        QTest::newRow("billing") << "Billing hard limit" << quota;
        QTest::newRow("quota before rate limit") << "QUOTA reached after a Rate Limit" << quota;
        QTest::newRow("invalid_api_key") << "code invalid_api_key" << key;
        QTest::newRow("incorrect key") << "Incorrect API key provided: sk-…" << key;
        QTest::newRow("unauthorized") << "HTTP 401 Unauthorized" << key;
        QTest::newRow("rate_limit") << "rate_limit_exceeded" << rate;
        QTest::newRow("other, case kept") << "Socket Closed"
                                          << "OpenAI Realtime error: Socket Closed";
    }
    void errorTexts()
    {
        QFETCH(QString, error);
        QTEST(openAIErrorMessage(error), "shown");
    }

    void closingTest_data()
    {
        QTest::addColumn<QString>("translation");
        QTest::addColumn<bool>("closes");
        const QString words = repeated("a", 178);
        QTest::newRow("179 with a full stop") << words + "." << false;
        QTest::newRow("180 with a question mark and a quote") << words + "?\"" << true;
        QTest::newRow("180 then whitespace") << words + "a?  \n" << true;
        QTest::newRow("180 with bracket and apostrophe") << repeated("a", 177) + "!)']" << true;
        QTest::newRow("180 ending in a letter") << words + "ab" << false;
        QTest::newRow("typographic quote after the stop") << words + ".”" << false;
        QTest::newRow("319 ending in a letter") << repeated("a", 319) << false;
        QTest::newRow("320 whatever its ending") << repeated("a", 320) << true;
        QTest::newRow("graphemes, not code units") << repeated("e\u0301", 178) + "." << false;
    }
    void closingTest()
    {
        QFETCH(QString, translation);
        QTEST(CloudRealtimeTranslationRoute::shouldFinalizeRealtimeTranslation(translation), "closes");
    }

    void deltasAndCompletionsMakeCaptions()
    {
        Fixture f;
        auto route = f.live();
        f.transcription->onSpeechStarted();
        deliver();
        QCOMPARE(f.host.status, QStringLiteral("Recording... (OpenAI listening)"));

        f.transcription->onTranscriptDelta("item-1", "Hello ");
        f.transcription->onTranscriptDelta("item-1", "there");
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(1));
        auto caption = f.host.list.front();
        QCOMPARE(caption->originalText(), QStringLiteral("Hello there"));
        QCOMPARE(caption->languageDetected(), QStringLiteral("OpenAI"));
        QVERIFY(!caption->isFinal());
        QCOMPARE(f.host.subtitle, QStringLiteral("Hello there"));
        QCOMPARE(f.host.status, QStringLiteral("Recording... (OpenAI live)"));
        QCOMPARE(f.host.overlayModel.items().size(), 1);

        f.transcription->onTranscriptCompleted("item-1", "  Hello there, friends.\n", QStringLiteral("en"));
        deliver();
        QCOMPARE(caption->originalText(), QStringLiteral("Hello there, friends."));
        QCOMPARE(caption->languageDetected(), QStringLiteral("en"));
        QVERIFY(caption->isFinal());
        QCOMPARE(f.host.status, QStringLiteral("Recording... (OpenAI)"));

        // A later delta of the same item reopens it and clears its translation.
        caption->setTranslatedText("Hallo");
        f.transcription->onTranscriptDelta("item-1", " Again");
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(1));
        QVERIFY(!caption->isFinal());
        QCOMPARE(caption->translatedText(), QString());

        // An empty completion keeps the text the deltas built.
        f.transcription->onTranscriptDelta("item-2", "Second");
        f.transcription->onTranscriptCompleted("item-2", "   ", std::nullopt);
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(2));
        QCOMPARE(f.host.list[1]->originalText(), QStringLiteral("Second"));
        QVERIFY(f.host.list[1]->isFinal());

        // With no text from either, the caption disappears from the list and the overlay.
        f.transcription->onTranscriptCompleted("item-3", "", std::nullopt);
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(2));
        QCOMPARE(f.host.overlayModel.items().size(), 2);
    }

    void deltasOutsideARecordingAreIgnored()
    {
        Fixture f;
        auto route = f.live();
        f.host.recording = false;
        f.transcription->onTranscriptDelta("item", "late");
        f.transcription->onTranscriptCompleted("item", "late", std::nullopt);
        deliver();
        QVERIFY(f.host.list.empty());
    }

    void realtimeCaptionClosesAtEndOfOutputOrLength()
    {
        Fixture f;
        f.host.storedLanguage = "es";
        auto route = f.translation();
        f.realtime->onInputTranscriptDelta("uno");
        f.realtime->onOutputTranscriptDelta("one");
        f.realtime->onOutputTranscriptCompleted();
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(1));
        QVERIFY(f.host.list[0]->isFinal());
        QCOMPARE(f.host.list[0]->languageDetected(), QStringLiteral("ES -> EN"));
        f.realtime->onOutputTranscriptDelta(repeated("b", 320));
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(2));
        QVERIFY(f.host.list[1]->isFinal());
        QVERIFY(!route->hasFinalizeTimer());
    }

    // Source text with no translation at all is closed once it is as long as a translation may get.
    void realtimeInputWithoutOutputIsBounded()
    {
        Fixture f;
        auto route = f.translation();
        for (int i = 0; i < 31; ++i)
            f.realtime->onInputTranscriptDelta(repeated("x", 9) + " ");
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(1));
        QVERIFY(!f.host.list[0]->isFinal());
        f.realtime->onInputTranscriptDelta(repeated("x", 10)); // 320 characters
        deliver();
        QVERIFY(f.host.list[0]->isFinal());
        QCOMPARE(route->inputBuffer(), QString());
        f.realtime->onInputTranscriptDelta("next");
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(2));
    }

    // The recording dropped its route: callbacks posted before run nothing, the client's slots are
    // empty, and a refinement or a closing timer still under way ends without touching the route
    // (the address sanitizer build checks the memory).
    void nothingReachesADroppedRoute()
    {
        Fixture f;
        f.keyed->setTranscriptionEngine(TranscriptionEngine::cloudHybrid);
        auto live = f.live();
        auto translation = f.translation();
        // A refinement waits for its answer, a realtime caption for its closing timer.
        f.transcription->onTurnAudioReady("turn", std::vector<float>(6000, 0.1f));
        f.realtime->onOutputTranscriptDelta("open");
        deliver();
        QTRY_COMPARE_WITH_TIMEOUT(f.refinement->state->calls.size(), std::size_t(1), 5000);
        QVERIFY(f.host.correcting);
        QVERIFY(translation->hasFinalizeTimer());
        const auto open = f.host.list.back();
        // Posted, not yet run.
        f.transcription->onTranscriptDelta("turn", "posted");
        f.realtime->onOutputTranscriptDelta(" more");
        live.reset();
        translation.reset();
        QVERIFY(!f.transcription->onTranscriptDelta);
        QVERIFY(!f.realtime->onOutputTranscriptDelta);
        deliver();
        QCOMPARE(f.host.list.size(), std::size_t(1));
        QCOMPARE(open->translatedText(), QStringLiteral("open"));
        f.refinement->state->results[0] = {"refined late", std::nullopt};
        QTest::qWait(30);
        f.host.virtualClock->advance(2 * CloudRealtimeTranslationRoute::finalizeDelaySeconds);
        QVERIFY(!open->isFinal());
        // The late refinement reached nobody: the flag stays as the route left it (the session
        // clears it itself when it drops the route).
        QVERIFY(f.host.correcting);
    }
};

QTEST_GUILESS_MAIN(CloudRouteTest)
#include "CloudRouteTest.moc"
