/*
 * Each report from the view runs one transition on `m_state`, and the action it yields is turned
 * into the yes or no the view acts on.
 */
#include "Parlune/captions/CaptionScrollFollow.h"

namespace parlune::captions {

using Phase = CaptionScrollFollowState::Phase;
using Action = CaptionScrollFollowState::Action;

CaptionScrollFollow::CaptionScrollFollow(QObject* parent) : QObject(parent) {}

void CaptionScrollFollow::userScrollBegan()
{
    const auto before = m_state;
    apply(m_state.phaseChanged(Phase::interacting, 0), before);
}

bool CaptionScrollFollow::scrollCameToRest(double distanceFromBottom)
{
    const auto before = m_state;
    return apply(m_state.phaseChanged(Phase::idle, distanceFromBottom), before) == Action::scrollToBottom;
}

bool CaptionScrollFollow::latestCaptionsPressed(bool reduceMotion)
{
    const auto before = m_state;
    return apply(m_state.latestCaptionsPressed(reduceMotion), before) == Action::scrollToBottomAnimated;
}

void CaptionScrollFollow::captionListBecameEmpty()
{
    const auto before = m_state;
    apply(m_state.captionListBecameEmpty(), before);
}

// The caller's transition has already run when this is entered, so `m_state` is the new state and
// `before` must be a copy taken ahead of it. A report that leaves the state equal emits nothing,
// yet its action is still returned.
Action CaptionScrollFollow::apply(Action action, const CaptionScrollFollowState& before)
{
    if (!(m_state == before))
        emit changed();
    return action;
}

} // namespace parlune::captions
