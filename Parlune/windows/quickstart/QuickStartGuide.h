#pragma once

// The quick-start guide's rules over the current step: which cards are done, which show their
// content, where the guide scrolls, and the texts that change with the step. The view binds to these.

#include <QString>

#include <array>
#include <optional>

#include "Parlune/session/AppViewModel.h"

namespace parlune::windows::quickstart {

using QuickStartStep = session::AppViewModel::QuickStartStep;

struct QuickStartCard {
    QuickStartStep step;
    int number;
    QString title;
};

// The three cards, in order; `complete` has none.
const std::array<QuickStartCard, 3>& quickStartCards();

// A card is done when its step comes before the current one.
// The access card is done too while access is usable: on Linux there is nothing to allow.
bool isStepDone(QuickStartStep card, QuickStartStep current, bool accessUsable = false);
// The models card always, the current card, and the caption card once everything is complete.
bool showsStepContent(QuickStartStep card, QuickStartStep current);
// The card scrolled into view; none while the guide is on its first step.
std::optional<QuickStartStep> scrollTarget(QuickStartStep current);

QString quickStartHeadline(QuickStartStep current);
QString quickStartCloseTitle(QuickStartStep current);

// The guide's actions wait while models load, on-device speech prepares, or a recording starts,
// runs or stops.
struct QuickStartActivity {
    bool isLocalModelLoading = false;
    bool isOnDeviceSpeechPreparing = false;
    bool isStartingRecording = false;
    bool isRecording = false;
    bool isStoppingRecording = false;
};
bool isQuickStartBusy(const QuickStartActivity& activity);

} // namespace parlune::windows::quickstart
