/*
 * Holds waiting jobs in the order their captions first joined, and sheds the frontmost drafts once
 * too many wait.
 */
#include "Parlune/captions/CaptionTranslationQueue.h"

#include <algorithm>

namespace parlune::captions {

void CaptionTranslationQueue::enqueue(Job job)
{
    const auto existing = std::find_if(jobs.begin(), jobs.end(), [&](const Job& queued) {
        return queued.sessionID == job.sessionID && queued.itemID == job.itemID;
    });
    // A replacement takes over the old job's place, so a caption that is revised often does not
    // fall behind the others.
    if (existing != jobs.end()) {
        if (existing->isFinal && !job.isFinal)
            return; // a draft never replaces a final request
        *existing = std::move(job);
    } else {
        jobs.push_back(std::move(job));
    }
    // Only the newest drafts wait; final requests are never dropped here.
    auto drafts = std::count_if(jobs.begin(), jobs.end(), [](const Job& queued) { return !queued.isFinal; });
    // With drafts A and B waiting, adding C makes the count 3, so A is erased and B and C stay.
    while (drafts > maximumWaitingDrafts) {
        jobs.erase(std::find_if(jobs.begin(), jobs.end(), [](const Job& queued) { return !queued.isFinal; }));
        --drafts;
    }
}

std::optional<CaptionTranslationQueue::Job> CaptionTranslationQueue::takeFirst()
{
    if (jobs.empty())
        return std::nullopt;
    Job front = std::move(jobs.front());
    jobs.erase(jobs.begin());
    return front;
}

} // namespace parlune::captions
