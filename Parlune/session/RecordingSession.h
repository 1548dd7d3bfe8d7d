#pragma once

// What one recording holds from its start until the next start: its captions, its dates, where its
// transcript was saved and what was written there, the local recognizer's phrase segmenter, the
// start-up events already timed, the captions waiting for translation, the cancellation that
// ends its late work, and the routes that make its captions (built at its start, dropped when it
// stops or its start fails).

#include <QDateTime>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Parlune/captions/CaptionTranslationQueue.h"
#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/speech/LocalSpeechSegmenter.h"
#include "core/Cancellation.h"

namespace parlune::session {

class LocalCaptionRoute;
class SessionRoute;

// The routes of one recording; null where the recording does not use one.
struct RecordingRoutes {
    std::shared_ptr<LocalCaptionRoute> local;
    std::shared_ptr<SessionRoute> cloudTranscription;
    std::shared_ptr<SessionRoute> cloudRealtimeTranslation;
    std::shared_ptr<SessionRoute> onDeviceSpeech;
};

struct RecordingSession {
    std::vector<captions::TranscriptionItemPtr> captions; // oldest first
    std::optional<QDateTime> startDate;
    std::optional<QDateTime> endDate;
    std::optional<std::filesystem::path> transcriptURL;
    std::optional<std::string> savedMarkdown;
    // Why the save at stop failed, until a later save of the same transcript succeeds: while set,
    // the captions exist nowhere else, so a new start keeps them and a quit asks before dropping them.
    std::optional<QString> saveError;
    // Why the recording ended without being asked to; the stop's status lines begin with it.
    std::optional<QString> endedBecause;
    speech::LocalSpeechSegmenter segmenter = speech::LocalSpeechSegmenter::initial();
    std::set<std::string> startupEvents;
    captions::CaptionTranslationQueue translationQueue;
    CancellationToken cancellation;
    RecordingRoutes routes;
};

} // namespace parlune::session
