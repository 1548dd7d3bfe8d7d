#pragma once

// The translation requests waiting for the session's single translation worker: at most one per
// caption, a draft never replaces a request for a finished caption, and only the two newest drafts
// wait, so the worker spends its time on recent and final text. A plain value on the main thread.

#include "Parlune/settings/SettingsTypes.h"

#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace parlune::captions {

class CaptionTranslationQueue {
public:
    struct Job {
        QUuid sessionID;
        QUuid itemID;
        QString text;
        QString sourceLanguage;
        QString targetLanguage;
        TranslationMethod method = TranslationMethod::onDevice;
        bool isFinal = false;

        bool operator==(const Job&) const = default;
    };

    // Oldest first.
    std::vector<Job> jobs;

    void enqueue(Job job);
    // Removes and returns the front job, or nothing when the queue is empty.
    std::optional<Job> takeFirst();

    static constexpr int maximumWaitingDrafts = 2;
};

} // namespace parlune::captions
