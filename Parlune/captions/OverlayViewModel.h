#pragma once

// The state behind the floating caption panel: the caption turns of the running session (shared with
// the session's own list, never copied), the panel's font size and background opacity, and the
// session's translation choices. It holds no timers and does no input or output. Main thread only.

#include "Parlune/captions/TranscriptionItem.h"

#include <QList>
#include <QObject>
#include <QUuid>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace parlune::captions {

class OverlayViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application core owns the one overlay model")
    Q_PROPERTY(QList<QObject*> items READ itemObjects NOTIFY itemsChanged)
    Q_PROPERTY(double fontSize READ fontSize WRITE setFontSize NOTIFY fontSizeChanged)
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity NOTIFY opacityChanged)
    // The session's translation method and languages as one value that changes with any of them: the
    // rows work out again which turns carry a translation when it changes.
    Q_PROPERTY(QVariant translationChoices READ translationChoices NOTIFY translationChoicesChanged)

public:
    explicit OverlayViewModel(QObject* parent = nullptr);

    const QList<TranscriptionItemPtr>& items() const { return m_items; }
    // Assigning the list always notifies, equal or not.
    void setItems(QList<TranscriptionItemPtr> items);
    // Keeps the list in timestamp order, oldest first (stable); notifies.
    void sortItemsByTimestamp();

    // Each of these notifies even when nothing changed.
    void clear();
    void append(TranscriptionItemPtr item);
    // Removes every turn with this identifier.
    void remove(const QUuid& id);

    double fontSize() const { return m_fontSize; }
    void setFontSize(double value);
    // Not clamped here.
    double opacity() const { return m_opacity; }
    void setOpacity(double value);
    QVariant translationChoices() const { return m_translationChoices; }
    // Notifies only on a change.
    void setTranslationChoices(const QVariant& value);

signals:
    void itemsChanged();
    void fontSizeChanged();
    void opacityChanged();
    void translationChoicesChanged();

private:
    QList<QObject*> itemObjects() const;

    QList<TranscriptionItemPtr> m_items;
    double m_fontSize = 18;
    double m_opacity = 0.85;
    QVariant m_translationChoices;
};

// Whether the overlay's caption list keeps following the newest caption. The view feeds it scroll
// events and carries out the action each one returns.
struct CaptionScrollFollowState {
    enum class Phase { idle, tracking, interacting, decelerating, animating };
    enum class Action {
        none,
        scrollToBottom,         // jump to the bottom edge
        scrollToBottomAnimated, // the same, animated
        resetPositionAtBottom,  // replace the scroll position by a new one anchored at the bottom
    };
    // Content this close to the visible bottom (in points) still counts as at the bottom.
    static constexpr double bottomTolerance = 24;

    bool followsLatest = true;
    bool isUserScrolling = false;

    // `distanceFromBottom` is measured when the phase changes: content height plus the bottom inset,
    // minus the visible rectangle's maximum Y.
    Action phaseChanged(Phase phase, double distanceFromBottom);
    Action latestCaptionsPressed(bool reduceMotion);
    Action captionListBecameEmpty();
    // The "Latest captions" button shows only when detached.
    bool showsLatestButton() const { return !followsLatest && !isUserScrolling; }

    bool operator==(const CaptionScrollFollowState&) const = default;
};

} // namespace parlune::captions
