#pragma once

// The overlay list's follow state for QML: the view reports the user's scrolling, the list coming to
// rest and the jump button, and carries out the scroll each report asks for. Programmatic scrolls are
// not reported: they never change the state.

#include "Parlune/captions/OverlayViewModel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace parlune::captions {

class CaptionScrollFollow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool followsLatest READ followsLatest NOTIFY changed)
    Q_PROPERTY(bool isUserScrolling READ isUserScrolling NOTIFY changed)
    // Following: the list keeps its bottom edge in view as it grows or shrinks.
    Q_PROPERTY(bool pinsToBottom READ pinsToBottom NOTIFY changed)
    Q_PROPERTY(bool showsLatestButton READ showsLatestButton NOTIFY changed)

public:
    explicit CaptionScrollFollow(QObject* parent = nullptr);

    const CaptionScrollFollowState& state() const { return m_state; }
    bool followsLatest() const { return m_state.followsLatest; }
    bool isUserScrolling() const { return m_state.isUserScrolling; }
    bool pinsToBottom() const { return m_state.followsLatest && !m_state.isUserScrolling; }
    bool showsLatestButton() const { return m_state.showsLatestButton(); }

    // A drag, a wheel turn or momentum of the list.
    Q_INVOKABLE void userScrollBegan();
    // `distanceFromBottom`: content height plus the bottom inset, minus the visible bottom edge. True
    // when the list should now jump to its bottom.
    Q_INVOKABLE bool scrollCameToRest(double distanceFromBottom);
    // True when the jump to the bottom is animated.
    Q_INVOKABLE bool latestCaptionsPressed(bool reduceMotion);
    Q_INVOKABLE void captionListBecameEmpty();

signals:
    void changed();

private:
    CaptionScrollFollowState::Action apply(CaptionScrollFollowState::Action action,
                                           const CaptionScrollFollowState& before);

    CaptionScrollFollowState m_state;
};

} // namespace parlune::captions
