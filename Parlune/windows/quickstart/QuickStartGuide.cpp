/*
 * Decides what the quick-start guide shows for a given step: its three cards, which are done or
 * open, where to scroll, and the headline and close button. The functions keep no state beyond the
 * constant card table, so the caller passes in the current step or activity each time.
 */
#include "Parlune/windows/quickstart/QuickStartGuide.h"

namespace parlune::windows::quickstart {

const std::array<QuickStartCard, 3>& quickStartCards()
{
    static const std::array<QuickStartCard, 3> cards{{
        {QuickStartStep::models, 1, QStringLiteral("Choose speech and prepare")},
        {QuickStartStep::permission, 2,
         QStringLiteral("Parlune records what this computer plays; there is nothing to allow.")},
        {QuickStartStep::caption, 3, QStringLiteral("See your first caption")},
    }};
    return cards;
}

bool isStepDone(QuickStartStep card, QuickStartStep current, bool accessUsable)
{
    // Steps compare by enum value, so they must be declared in the order they are taken. Usable
    // access marks the permission card done even while the guide is still at models.
    return static_cast<int>(card) < static_cast<int>(current) || (card == QuickStartStep::permission && accessUsable);
}

bool showsStepContent(QuickStartStep card, QuickStartStep current)
{
    // The models card stays open at every step, and the caption card stays open after completion.
    return card == QuickStartStep::models || card == current ||
           (card == QuickStartStep::caption && current == QuickStartStep::complete);
}

std::optional<QuickStartStep> scrollTarget(QuickStartStep current)
{
    switch (current) {
    case QuickStartStep::models: return std::nullopt;
    // Completion has no card of its own, so the view goes to the last one.
    case QuickStartStep::complete: return QuickStartStep::caption;
    default: return current;
    }
}

QString quickStartHeadline(QuickStartStep current)
{
    return current == QuickStartStep::complete ? QStringLiteral("You’re ready to use Parlune")
                                               : QStringLiteral("Let’s get your first caption");
}

QString quickStartCloseTitle(QuickStartStep current)
{
    return current == QuickStartStep::complete ? QStringLiteral("Done") : QStringLiteral("Close Guide");
}

bool isQuickStartBusy(const QuickStartActivity& activity)
{
    return activity.isLocalModelLoading || activity.isOnDeviceSpeechPreparing || activity.isStartingRecording ||
           activity.isRecording || activity.isStoppingRecording;
}

} // namespace parlune::windows::quickstart
