// The guide's card rules over each current step, and what keeps its actions waiting.

#include <QTest>

#include "Parlune/windows/quickstart/QuickStartGuide.h"

using namespace parlune::windows::quickstart;
using Step = QuickStartStep;

// Tests the guide's free functions directly, without a presenter or a model. One table holds a row
// per current step; separate tests cover the access exception and the busy flags.
class QuickStartGuideTest : public QObject {
    Q_OBJECT

private slots:
    // Per current step: which of the models, permission and caption cards are done and show content,
    // where the guide scrolls, and the headline and close button.
    void cardsFollowTheCurrentStep_data()
    {
        QTest::addColumn<Step>("current");
        // Both lists are indexed by card position, so they must follow the order of
        // quickStartCards().
        QTest::addColumn<QList<bool>>("done");
        QTest::addColumn<QList<bool>>("content");
        QTest::addColumn<int>("scrollTo"); // -1: no scrolling
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("close");
        const QString notYet = QStringLiteral("Let’s get your first caption");
        QTest::newRow("models") << Step::models << QList{false, false, false} << QList{true, false, false} << -1
                                << notYet << "Close Guide";
        // On the permission step only the models card lies before the current one, so it alone is
        // done. It still shows its content, next to that of the current card.
        QTest::newRow("permission") << Step::permission << QList{true, false, false} << QList{true, true, false}
                                    << int(Step::permission) << notYet << "Close Guide";
        QTest::newRow("caption") << Step::caption << QList{true, true, false} << QList{true, false, true}
                                 << int(Step::caption) << notYet << "Close Guide";
        // With everything complete, the caption card is done yet keeps its content and stays the
        // scroll target, as no card belongs to `complete`.
        QTest::newRow("complete") << Step::complete << QList{true, true, true} << QList{true, false, true}
                                  << int(Step::caption) << QStringLiteral("You’re ready to use Parlune") << "Done";
    }
    void cardsFollowTheCurrentStep()
    {
        QFETCH(Step, current);
        QFETCH(QList<bool>, done);
        QFETCH(QList<bool>, content);
        QFETCH(int, scrollTo);
        QFETCH(QString, headline);
        QFETCH(QString, close);
        for (std::size_t i = 0; i < quickStartCards().size(); ++i) {
            const QuickStartCard& card = quickStartCards()[i];
            // Numbers start at one: the card at index 0 must carry number 1.
            QCOMPARE(card.number, int(i) + 1);
            QCOMPARE(isStepDone(card.step, current), done[qsizetype(i)]);
            QCOMPARE(showsStepContent(card.step, current), content[qsizetype(i)]);
        }
        const std::optional<Step> target = scrollTarget(current);
        // A missing target is folded into -1 so that both cases fit the table's int column.
        QCOMPARE(target ? int(*target) : -1, scrollTo);
        QCOMPARE(quickStartHeadline(current), headline);
        QCOMPARE(quickStartCloseTitle(current), close);
    }

    // Where access is usable (always on Linux) the access card is done from the start, saying why.
    void theAccessCardIsDoneWhileAccessIsUsable()
    {
        QCOMPARE(quickStartCards()[1].title,
                 QStringLiteral("Parlune records what this computer plays; there is nothing to allow."));
        // The flag must affect the access card alone. The last two checks pass true for the other
        // cards and still expect them not to be done.
        QVERIFY(isStepDone(Step::permission, Step::models, true));
        QVERIFY(!isStepDone(Step::permission, Step::models, false));
        QVERIFY(!isStepDone(Step::models, Step::models, true));
        QVERIFY(!isStepDone(Step::caption, Step::permission, true));
    }

    void eachActivityKeepsTheGuideBusy()
    {
        QVERIFY(!isQuickStartBusy({}));
        // Pointers to members let one loop try every flag. A field added to QuickStartActivity has
        // to be listed here as well, or it goes untested.
        const std::array<bool QuickStartActivity::*, 5> flags{
            &QuickStartActivity::isLocalModelLoading, &QuickStartActivity::isOnDeviceSpeechPreparing,
            &QuickStartActivity::isStartingRecording, &QuickStartActivity::isRecording,
            &QuickStartActivity::isStoppingRecording};
        for (bool QuickStartActivity::*flag : flags) {
            // A fresh value each time leaves exactly one flag set, so each must be enough by
            // itself.
            QuickStartActivity activity;
            activity.*flag = true;
            QVERIFY(isQuickStartBusy(activity));
        }
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(QuickStartGuideTest)
#include "QuickStartGuideTest.moc"
