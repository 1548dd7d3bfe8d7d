/*
 * Checks the state machine that decides whether a caption list keeps scrolling to its newest
 * entry. Scroll phases, a press on the latest-captions button and the emptying of the list each
 * change a small state in place and return the action the view should carry out. A table runs one
 * event per case from a given state, so no case depends on another.
 */
#include "Parlune/captions/OverlayViewModel.h"

#include <gtest/gtest.h>

#include <functional>

namespace parlune::captions {
namespace {

using State = CaptionScrollFollowState;
using Phase = State::Phase;
using Action = State::Action;

// The first value says whether the list follows new captions, the second whether a scroll gesture
// is under way.
const State following{true, false};
const State detached{false, false};

TEST(CaptionScrollFollowStateTest, Transitions)
{
    struct Case {
        const char* name;
        State before;
        std::function<Action(State&)> event;
        State after;
        Action action;
    };
    // The returned event captures by value, because it runs long after this helper's arguments are
    // gone.
    const auto phase = [](Phase p, double distance = 0) {
        return [=](State& s) { return s.phaseChanged(p, distance); };
    };
    // Following is decided when a gesture comes to rest: 24 points from the bottom still follows,
    // 30 does not.
    const Case cases[] = {
        {"a drag starts scrolling", following, phase(Phase::tracking), {true, true}, Action::none},
        {"momentum keeps a detached list detached", detached, phase(Phase::decelerating), {false, true}, Action::none},
        {"resting 30 points up detaches", {true, true}, phase(Phase::idle, 30), detached, Action::none},
        {"resting exactly 24 points up follows",
         {false, true},
         phase(Phase::idle, 24),
         following,
         Action::scrollToBottom},
        {"idle without a gesture changes nothing", detached, phase(Phase::idle, 0), detached, Action::none},
        {"a programmatic scroll changes nothing",
         {false, true},
         phase(Phase::animating, 0),
         {false, true},
         Action::none},
        {"latest captions, animated", detached, [](State& s) { return s.latestCaptionsPressed(false); }, following,
         Action::scrollToBottomAnimated},
        {"latest captions with reduced motion", detached, [](State& s) { return s.latestCaptionsPressed(true); },
         following, Action::scrollToBottom},
        {"an emptied list follows again",
         {false, true},
         [](State& s) { return s.captionListBecameEmpty(); },
         following,
         Action::resetPositionAtBottom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The event changes the state it is given, so it works on a copy and is run before the
        // state is compared.
        State state = c.before;
        EXPECT_EQ(c.event(state), c.action);
        EXPECT_EQ(state, c.after);
    }
    EXPECT_TRUE(detached.showsLatestButton());
    EXPECT_FALSE(following.showsLatestButton());
    // While a gesture is under way the button stays hidden, even in a detached list.
    EXPECT_FALSE((State{false, true}.showsLatestButton()));
}

} // namespace
} // namespace parlune::captions
