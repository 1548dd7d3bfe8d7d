// The energy-gated phrase segmenter.
#include <QtTest>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "Parlune/speech/LocalSpeechSegmenter.h"

using parlune::speech::LocalSpeechSegmenter;
using Update = LocalSpeechSegmenter::Update;

namespace {

// Feeds synthetic audio to LocalSpeechSegmenter and checks the phrases it hands back. Samples go
// in through append, which works in whole frames and holds the remainder as pending. Quiet frames
// roll through a bounded pre-roll, and a speech frame opens a phrase that begins with that
// pre-roll. The phrase comes back as drafts under one id, then as a final update once silence, the
// maximum length or finish closes it. Positions count samples from the start of the stream, so the
// expected numbers below are sums of the lengths fed in. Each test builds its own segmenters and
// shares no state with the others.
std::vector<float> quiet(std::size_t n)
{
    return std::vector<float>(n, 0.0f);
}
// The level 0.1 lies above the 0.003 threshold of forRecording but below the 0.5 of tiny, so tests
// on tiny build their own loud samples.
std::vector<float> speech(std::size_t n)
{
    return std::vector<float>(n, 0.1f);
}

std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frame 4, draft 8, maximum 20, silence 4, pre-roll 2, threshold 0.5: small enough to reason about.
LocalSpeechSegmenter tiny(std::int64_t silence = 4, std::int64_t preRoll = 2)
{
    return LocalSpeechSegmenter(4, 8, 20, silence, preRoll, 0.5);
}

} // namespace

class LocalSpeechSegmenterTest : public QObject {
    Q_OBJECT

private slots:
    void parametersForTheSession_data()
    {
        QTest::addColumn<double>("window");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("preRoll");
        // The window is in seconds at 16 000 samples each, so 15 s gives 240 000.
        QTest::newRow("default window") << 15.0 << qint64(240000) << qint64(3200);
        QTest::newRow("shortest window") << 8.0 << qint64(128000) << qint64(3200);
        QTest::newRow("longest window") << 25.0 << qint64(400000) << qint64(3200);
        // 0.01 s would be 160 samples, half a frame. The maximum is raised to one frame of 320,
        // and the pre-roll falls to 0 because that frame already fills the whole phrase.
        QTest::newRow("below one frame") << 0.01 << qint64(320) << qint64(0);
    }
    void parametersForTheSession()
    {
        QFETCH(double, window);
        QFETCH(qint64, maximum);
        QFETCH(qint64, preRoll);
        const auto s = LocalSpeechSegmenter::forRecording(window);
        QCOMPARE(s.frameSamples(), 320);
        QCOMPARE(s.draftSamples(), 5120);
        QCOMPARE(s.maximumSamples(), maximum);
        QCOMPARE(s.silenceSamples(), 9600);
        QCOMPARE(s.preRollSamples(), preRoll);
        QCOMPARE(s.speechThreshold(), 0.003);

        // The initial settings take no window, so every data row checks the same values: a first
        // draft at 40 000 samples, which is 2.5 s, instead of 5120.
        const auto initial = LocalSpeechSegmenter::initial();
        QCOMPARE(initial.draftSamples(), 40000);
        QCOMPARE(initial.maximumSamples(), 240000);
        QCOMPARE(initial.preRollSamples(), 3200);
    }

    void quietAudioKeepsOnlyThePreRoll()
    {
        auto s = LocalSpeechSegmenter::forRecording(15);
        std::vector<float> input(10000);
        // The largest value is about 0.001, below the 0.003 threshold. Distinct values let the
        // pre-roll comparison notice a shifted window, which a constant signal would hide.
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = 1e-7f * float(i); // distinct values, all far below the threshold
        QVERIFY(s.append(input).empty());
        // 31 whole frames of 320 make 9920, and the other 80 samples wait for a full frame.
        QCOMPARE(s.processedSamples(), 9920);
        QCOMPARE(s.pendingSamples().size(), std::size_t(80));
        // The pre-roll ends at the last processed sample, not the last one received, so it covers
        // samples 6720 to 9919 and leaves out the 80 pending.
        QCOMPARE(s.preRoll(), std::vector<float>(input.begin() + 9920 - 3200, input.begin() + 9920));
    }

    void thresholdEqualityCountsAsSpeech_data()
    {
        QTest::addColumn<float>("level");
        QTest::addColumn<bool>("opens");
        QTest::newRow("equal") << 0.5f << true;
        // The closest float under 0.5 shows that the comparison is exact, with no tolerance around
        // the threshold.
        QTest::newRow("just below") << std::nextafter(0.5f, 0.0f) << false;
        QTest::newRow("above") << 0.75f << true;
    }
    void thresholdEqualityCountsAsSpeech()
    {
        QFETCH(float, level);
        QFETCH(bool, opens);
        auto s = tiny();
        // Four equal samples fill exactly one frame of tiny, so the frame's level is the value
        // itself and one decision is made.
        s.append(std::vector<float>(4, level));
        QCOMPARE(s.hasOpenPhrase(), opens);
    }

    void nonFiniteSamplesAreSilentAndLoudOnesClamped()
    {
        const float inf = std::numeric_limits<float>::infinity();
        auto s = tiny(8, 4);
        // Unconditioned, the infinity would make this frame speech.
        QVERIFY(s.append(std::vector<float>{inf, std::nanf(""), -inf, 0.0f}).empty());
        QVERIFY(!s.hasOpenPhrase());
        // Infinities become 0 like the NaN, rather than being clamped to 1 or -1. The stored
        // pre-roll is already conditioned.
        QCOMPARE(s.preRoll(), std::vector<float>(4, 0.0f));
        s.append(std::vector<float>{2.0f, -3.0f, 1.0f, 0.5f});
        const auto updates = s.finish();
        QCOMPARE(updates.size(), std::size_t(1));
        // The four zeros are the pre-roll from the first frame. In the loud frame 2 and -3 are
        // limited to 1 and -1, while 1 and 0.5 pass unchanged.
        QCOMPARE(updates[0].samples, (std::vector<float>{0, 0, 0, 0, 1, -1, 1, 0.5f}));
        QCOMPARE(updates[0].startSample, 0);
    }

    void lessThanAFrameStaysPending()
    {
        auto s = LocalSpeechSegmenter::forRecording(15);
        // These samples are speech, yet nothing opens, because a level is only judged over a
        // complete frame. The single sample added next completes it.
        QVERIFY(s.append(speech(319)).empty());
        QCOMPARE(s.pendingSamples().size(), std::size_t(319));
        QCOMPARE(s.processedSamples(), 0);
        s.append(speech(1));
        QVERIFY(s.pendingSamples().empty());
        QCOMPARE(s.processedSamples(), 320);
        QVERIFY(s.hasOpenPhrase());
    }

    void aPhraseStartsWithThePreRoll()
    {
        auto s = LocalSpeechSegmenter::forRecording(15);
        // The pre-roll counts towards the draft length: 3200 samples of it plus 1920 of speech
        // reach 5120 exactly, so this call returns a draft.
        const auto updates = s.append(quiet(4800) + speech(1920));
        QCOMPARE(updates.size(), std::size_t(1));
        QCOMPARE(updates[0].startSample, 1600); // 3200 before the onset at 4800
        QCOMPARE(updates[0].endSample, 6720);
        QCOMPARE(updates[0].samples.size(), std::size_t(5120));
        QVERIFY(!updates[0].isFinal);

        // Near the start of the stream only what was processed comes along.
        auto early = LocalSpeechSegmenter::forRecording(15);
        // Only 640 samples precede the onset, fewer than the 3200 allowed, so the phrase starts at
        // 0 and holds 640 + 320 = 960.
        early.append(quiet(640) + speech(320));
        const auto finished = early.finish();
        QCOMPARE(finished.size(), std::size_t(1));
        QCOMPARE(finished[0].startSample, 0);
        QCOMPARE(finished[0].samples.size(), std::size_t(960));
    }

    void continuousSpeechDraftsEvery5120AndClosesAtTheMaximum()
    {
        auto s = LocalSpeechSegmenter::forRecording(8); // 128 000 samples
        QUuid first;
        std::int64_t fed = 0;
        // 25 calls of 5120 make 128 000, the maximum. Calls 1 to 24 return a draft of everything
        // so far, and in call 25 the closing update takes the draft's place.
        for (int call = 1; call <= 25; ++call) {
            const auto updates = s.append(speech(5120));
            fed += 5120;
            QCOMPARE(updates.size(), std::size_t(1));
            QCOMPARE(updates[0].endSample, fed);
            QCOMPARE(updates[0].samples.size(), std::size_t(fed));
            QCOMPARE(updates[0].isFinal, call == 25);
            if (call == 1)
                first = updates[0].id;
            // The id stays the same from the first draft to the final update, so a receiver can
            // replace the earlier text of a phrase.
            QCOMPARE(updates[0].id, first);
        }
        // The next phrase opens at the very next sample, with no pre-roll.
        const auto next = s.append(speech(5120));
        QCOMPARE(next.size(), std::size_t(1));
        QVERIFY(next[0].id != first);
        QCOMPARE(next[0].startSample, 128000);
        QCOMPARE(next[0].samples.size(), std::size_t(5120));

        // In one call, the closed phrase and the new one's latest draft come back in order.
        auto once = LocalSpeechSegmenter::forRecording(8);
        // The first phrase passes 24 draft points inside this call, but only its final update
        // comes back.
        const auto both = once.append(speech(128000 + 5120));
        QCOMPARE(both.size(), std::size_t(2));
        QVERIFY(both[0].isFinal);
        QCOMPARE(both[0].samples.size(), std::size_t(128000));
        QVERIFY(!both[1].isFinal);
        QCOMPARE(both[1].startSample, 128000);
    }

    void silenceClosesAPhraseAndLeavesItsTailAsPreRoll()
    {
        auto s = LocalSpeechSegmenter::forRecording(15);
        // The 9600 quiet samples are exactly the silence limit. They stay in the phrase, which
        // therefore ends at 12 800 and not at the end of the speech.
        const auto closed = s.append(speech(3200) + quiet(9600));
        QCOMPARE(closed.size(), std::size_t(1));
        QVERIFY(closed[0].isFinal);
        QCOMPARE(closed[0].startSample, 0);
        QCOMPARE(closed[0].endSample, 12800);
        QCOMPARE(closed[0].samples.size(), std::size_t(12800));
        QCOMPARE(s.preRoll().size(), std::size_t(3200));

        // Speech resuming after 1 600 more quiet samples overlaps the closed phrase by the rest.
        const auto reopened = s.append(quiet(1600) + speech(320));
        QVERIFY(reopened.empty());
        const auto last = s.finish();
        QCOMPARE(last.size(), std::size_t(1));
        // The speech resumes at 14 400, and 3200 before that is 11 200, which lies 1600 samples
        // inside the closed phrase. Spans of neighbouring phrases may therefore overlap.
        QCOMPARE(last[0].startSample, closed[0].endSample - 1600);
        QCOMPARE(last[0].endSample, 14720);
    }

    void aDraftFollowedByTheCloseInOneCallIsReturnedOnce()
    {
        auto s = LocalSpeechSegmenter::forRecording(15);
        // Draft points fall at 5120, 10 240 and 15 360 before silence closes the phrase at 16 000;
        // the final update stands for them all.
        const auto updates = s.append(speech(6400) + quiet(9600));
        QCOMPARE(updates.size(), std::size_t(1));
        QVERIFY(updates[0].isFinal);
        QCOMPARE(updates[0].samples.size(), std::size_t(16000));
    }

    void finishClosesWhatIsOpen()
    {
        auto open = LocalSpeechSegmenter::forRecording(15);
        open.append(speech(640));
        QVERIFY(open.pendingSamples().empty());
        const auto closed = open.finish();
        QCOMPARE(closed.size(), std::size_t(1));
        QVERIFY(closed[0].isFinal);
        QVERIFY(!open.hasOpenPhrase());
        // A second finish has neither an open phrase nor pending samples to close, so it returns
        // nothing.
        QVERIFY(open.finish().empty());

        // A speech remainder with no phrase open opens one from the pre-roll and closes it at once.
        auto pending = LocalSpeechSegmenter::forRecording(15);
        pending.append(quiet(960) + speech(100));
        QCOMPARE(pending.pendingSamples().size(), std::size_t(100));
        const auto remainder = pending.finish();
        QCOMPARE(remainder.size(), std::size_t(1));
        QVERIFY(remainder[0].isFinal);
        QCOMPARE(remainder[0].startSample, 0);
        // The 960 quiet samples are pre-roll and the 100 pending ones are the speech. Finish
        // judges this short remainder without waiting for a full frame.
        QCOMPARE(remainder[0].samples.size(), std::size_t(1060));
        QVERIFY(pending.preRoll().empty());
        QCOMPARE(pending.processedSamples(), 1060); // the clock carries on

        // A quiet remainder only feeds the pre-roll, which finish then empties.
        auto silent = tiny();
        // One frame of 4 is processed at once and the fifth sample stays pending until finish,
        // which still counts it in the clock.
        silent.append(quiet(5));
        QVERIFY(silent.finish().empty());
        QVERIFY(silent.preRoll().empty());
        QCOMPARE(silent.processedSamples(), 5);
    }

    void aSilenceOfZeroClosesAtEveryStep()
    {
        // With no silence required, the loud frame opens a phrase and closes it in the same step,
        // leaving 4 samples. The quiet frame after it opens nothing and refills the pre-roll of 2.
        auto s = tiny(0, 2);
        const auto updates = s.append(std::vector<float>(4, 0.9f) + quiet(4));
        QCOMPARE(updates.size(), std::size_t(1));
        QVERIFY(updates[0].isFinal);
        QCOMPARE(updates[0].samples.size(), std::size_t(4));
        QCOMPARE(s.processedSamples(), 8);
        QCOMPARE(s.preRoll().size(), std::size_t(2));
    }

    // Every update is the conditioned input between its positions, within the limits, and one
    // call reports each phrase at most once.
    void everyUpdateIsTheAudioOfItsSpan()
    {
        // The fixed seed repeats the same run, so a failing round can be reproduced with the same
        // standard library.
        std::mt19937 random(20240611);
        for (int round = 0; round < 60; ++round) {
            std::uniform_int_distribution<int> small(1, 40);
            const std::int64_t frame = small(random);
            // The maximum is at least the frame plus 4, so one frame always fits into a phrase.
            const std::int64_t maximum = frame + small(random) * 4;
            // The pre-roll may be as long as the maximum itself, which leaves no room for the
            // opening frame. The length check below must hold even then.
            const std::int64_t preRoll = std::uniform_int_distribution<std::int64_t>(0, maximum)(random);
            // The draft length runs from 1 to 40 and may be shorter than a frame. The silence runs
            // from 0 to 39, so immediate closing is covered too.
            LocalSpeechSegmenter s(frame, small(random), maximum, small(random) - 1, preRoll, 0.05);

            std::vector<float> conditioned;
            std::vector<Update> updates;
            std::set<QUuid> closedIds;
            for (int burst = 0; burst < 40; ++burst) {
                // Chunk sizes from 0 to 200 ignore frame borders and include empty input. Loud
                // samples go beyond 1 to exercise the clamp, while quiet ones stay below the 0.05
                // threshold.
                std::vector<float> chunk(std::uniform_int_distribution<std::size_t>(0, 200)(random));
                const bool loud = random() % 2;
                for (float& v : chunk)
                    v = loud ? std::uniform_real_distribution<float>(-1.5f, 1.5f)(random)
                             : std::uniform_real_distribution<float>(-0.01f, 0.01f)(random);
                // This copy keeps every sample at its stream position, so startSample can index it
                // directly.
                for (float v : chunk)
                    conditioned.push_back(std::clamp(v, -1.0f, 1.0f));
                const auto out = s.append(chunk);
                std::set<QUuid> idsThisCall;
                for (const auto& u : out)
                    QVERIFY2(idsThisCall.insert(u.id).second, "a phrase reported twice in one call");
                updates.insert(updates.end(), out.begin(), out.end());
            }
            const auto last = s.finish();
            updates.insert(updates.end(), last.begin(), last.end());
            for (const auto& u : updates) {
                QCOMPARE(u.endSample - u.startSample, std::int64_t(u.samples.size()));
                QVERIFY(u.startSample >= 0);
                QVERIFY(std::int64_t(u.samples.size()) <= maximum);
                // Both bounds are checked before the comparison below, which would otherwise read
                // outside the copy when a position is wrong.
                QVERIFY(u.endSample <= std::int64_t(conditioned.size()));
                QVERIFY(std::equal(u.samples.begin(), u.samples.end(), conditioned.begin() + u.startSample));
                // Updates are stored in arrival order, so a closed id that turns up again, as
                // draft or final, breaks the rule that the final update is a phrase's last.
                if (u.isFinal)
                    QVERIFY2(closedIds.insert(u.id).second, "a phrase closed twice");
                else
                    QVERIFY2(!closedIds.count(u.id), "a draft after the phrase closed");
            }
        }
    }
};

// Runs the slots under an application object without a GUI. The class is declared in a source
// file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(LocalSpeechSegmenterTest)
#include "LocalSpeechSegmenterTest.moc"
