/*
 * Holds the overlay's caption turns and display settings, and decides when its caption list
 * scrolls by itself. Changes to the list emit one coarse signal, upon which QML reads the whole
 * list again through itemObjects(). The scroll state is a small machine apart from the model:
 * scroll phases and button presses go in, and an action for the view to carry out comes back.
 */
#include "Parlune/captions/OverlayViewModel.h"
#include "core/PropertyUpdate.h"

#include <algorithm>

namespace parlune::captions {

OverlayViewModel::OverlayViewModel(QObject* parent) : QObject(parent) {}

void OverlayViewModel::setItems(QList<TranscriptionItemPtr> items)
{
    m_items = std::move(items);
    emit itemsChanged();
}

void OverlayViewModel::sortItemsByTimestamp()
{
    // Stable, so turns with equal timestamps keep their present order. Every pointer is
    // dereferenced, so the list must hold no null.
    std::stable_sort(m_items.begin(), m_items.end(), [](const TranscriptionItemPtr& a, const TranscriptionItemPtr& b) {
        return a->timestamp() < b->timestamp();
    });
    emit itemsChanged();
}

void OverlayViewModel::clear()
{
    m_items.clear();
    emit itemsChanged();
}

void OverlayViewModel::append(TranscriptionItemPtr item)
{
    m_items.append(std::move(item));
    emit itemsChanged();
}

void OverlayViewModel::remove(const QUuid& id)
{
    m_items.removeIf([&](const TranscriptionItemPtr& item) { return item->id() == id; });
    emit itemsChanged();
}

void OverlayViewModel::setFontSize(double value)
{
    if (!updateField(m_fontSize, value))
        return;
    emit fontSizeChanged();
}

void OverlayViewModel::setOpacity(double value)
{
    if (!updateField(m_opacity, value))
        return;
    emit opacityChanged();
}

void OverlayViewModel::setTranslationChoices(const QVariant& value)
{
    if (m_translationChoices == value)
        return;
    m_translationChoices = value;
    emit translationChoicesChanged();
}

QList<QObject*> OverlayViewModel::itemObjects() const
{
    // Bare pointers for QML; m_items keeps the turns alive.
    QList<QObject*> objects;
    objects.reserve(m_items.size());
    for (const auto& item : m_items)
        objects.append(item.get());
    return objects;
}

CaptionScrollFollowState::Action CaptionScrollFollowState::phaseChanged(Phase phase, double distanceFromBottom)
{
    switch (phase) {
    case Phase::tracking:
    case Phase::interacting:
    case Phase::decelerating: isUserScrolling = true; return Action::none;
    case Phase::animating: return Action::none; // a programmatic scroll changes nothing
    case Phase::idle: break;
    }
    // An idle phase that ends a programmatic scroll stops here, so only the user's own scrolling
    // can attach or detach the list.
    if (!isUserScrolling)
        return Action::none;
    isUserScrolling = false;
    // Ending 10 points from the bottom follows again and snaps to the edge; ending 30 points away
    // detaches.
    followsLatest = distanceFromBottom <= bottomTolerance;
    return followsLatest ? Action::scrollToBottom : Action::none;
}

CaptionScrollFollowState::Action CaptionScrollFollowState::latestCaptionsPressed(bool reduceMotion)
{
    followsLatest = true;
    isUserScrolling = false;
    return reduceMotion ? Action::scrollToBottom : Action::scrollToBottomAnimated;
}

CaptionScrollFollowState::Action CaptionScrollFollowState::captionListBecameEmpty()
{
    followsLatest = true;
    isUserScrolling = false;
    return Action::resetPositionAtBottom;
}

} // namespace parlune::captions
