/*
 * Keeps the route's captions in two places at once, the plain list and the overlay model, so a
 * change to the captions must be made to both. The status setter stores the latest text and also a
 * history, which lets a test check the order of texts as well as the last one.
 */
#include "Parlune/testing/FakeRouteHost.h"

#include <algorithm>

namespace parlune::testing {

using captions::TranscriptionItemPtr;

FakeRouteHost::FakeRouteHost() = default;

FakeRouteHost::~FakeRouteHost()
{
    // Sleepers whose route went end at the next step of time.
    virtualClock->advance(0.05);
}

QStringList FakeRouteHost::captionTexts() const
{
    return testing::captionTexts(list);
}

void FakeRouteHost::stopRecording()
{
    ++stopRequests;
    recording = false;
}

void FakeRouteHost::appendCaption(const TranscriptionItemPtr& item)
{
    list.push_back(item);
    overlayModel.append(item);
}

void FakeRouteHost::insertCaption(const TranscriptionItemPtr& item)
{
    list.push_back(item);
    // A stable sort keeps captions with equal timestamps in the order they already had in the
    // list.
    std::stable_sort(list.begin(), list.end(), [](const TranscriptionItemPtr& a, const TranscriptionItemPtr& b) {
        return a->timestamp() < b->timestamp();
    });
    overlayModel.append(item);
    overlayModel.sortItemsByTimestamp();
}

void FakeRouteHost::removeCaptions(const std::vector<QUuid>& ids)
{
    std::erase_if(list, [&ids](const TranscriptionItemPtr& item) {
        return std::find(ids.begin(), ids.end(), item->id()) != ids.end();
    });
    for (const QUuid& id : ids)
        overlayModel.remove(id);
}

void FakeRouteHost::setStatusMessage(const QString& value)
{
    status = value;
    statuses.push_back(value);
}

void FakeRouteHost::setRecognizerBehind(bool behind, const QString& value)
{
    recognizerBehind = behind;
    // Catching up clears the flag but records no text; a repeated true adds another entry.
    if (behind)
        behindStatuses.push_back(value);
}

} // namespace parlune::testing
