#pragma once

// What a speech route needs of the recording session it serves: the recording's state, its caption
// list, the status texts, and the services a route calls. A route is built for one recording and
// dropped when it ends, so what it holds itself never outlives that recording; the host outlives
// every route built over it. AppViewModel implements it; route tests use the fake in
// Parlune/testing/FakeRouteHost.h. Everything runs on the main thread.

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/session/SessionServices.h"
#include "Parlune/speech/LocalSpeechSegmenter.h"

namespace parlune {
class AppSettings;
}

namespace parlune::speech {
class OnDeviceTranslationManager;
}

namespace parlune::session {

// The status of a recording that no route has said more about.
inline QString plainRecordingStatus()
{
    return QStringLiteral("Recording...");
}

class RouteHost {
public:
    virtual ~RouteHost() = default;

    // ---- The recording
    // When the capture began; captions are placed by their offset from it.
    virtual std::optional<QDateTime> sessionStartDate() const = 0;
    virtual std::shared_ptr<SessionClock> clock() const = 0;
    virtual AppSettings& settings() const = 0;
    // The spoken language as stored ("auto" or a code), and as selected in the session.
    virtual std::string storedSourceLanguage() const = 0;
    virtual QString sourceLanguage() const = 0;
    virtual bool isRecording() const = 0;
    virtual bool isStoppingRecording() const = 0;
    virtual void stopRecording() = 0;

    // ---- Captions
    // The recording's captions, oldest first.
    virtual const std::vector<captions::TranscriptionItemPtr>& captions() const = 0;
    // A new caption at the end of the list and of the overlay.
    virtual void appendCaption(const captions::TranscriptionItemPtr& item) = 0;
    // A new caption placed by its timestamp in the list and in the overlay.
    virtual void insertCaption(const captions::TranscriptionItemPtr& item) = 0;
    // Every caption with one of these identifiers, from the list and the overlay.
    virtual void removeCaptions(const std::vector<QUuid>& ids) = 0;
    // Shows a created or changed caption in the windows and the status line.
    virtual void publishCaption(const captions::TranscriptionItemPtr& item) = 0;
    virtual void enqueueTranslation(const captions::TranscriptionItemPtr& item, bool force = false) = 0;
    // Null: no on-device translation and no language detection.
    virtual std::shared_ptr<speech::OnDeviceTranslationManager> translationManager() const = 0;

    // ---- Status
    virtual QString statusMessage() const = 0;
    virtual void setStatusMessage(const QString& value) = 0;
    virtual void setCurrentSubtitle(const QString& value) = 0;
    virtual void setDetectedLanguage(const QString& value) = 0;
    virtual void setCaptionCorrectionProcessing(bool value) = 0;
    virtual void setLocalModelError(const std::optional<QString>& value) = 0;
    virtual std::optional<QString> onDeviceSpeechError() const = 0;
    virtual void setOnDeviceSpeechError(const std::optional<QString>& value) = 0;
    virtual void recordSetupEvent(const std::string& event) = 0;
    // One start-up timing line per event and recording, when the recording times its start.
    virtual void logStartupTiming(const std::string& event, const std::string& detail) = 0;

    // ---- The recognizer's pace
    // The local recognizer's phrase segmenter; the host is told after every write.
    virtual speech::LocalSpeechSegmenter& localSpeechSegmenter() = 0;
    virtual void segmenterChanged() = 0;
    // The recognizer is slower than real time: only finished phrases are decoded.
    virtual bool isRecognizerBehind() const = 0;
    // The recognizer fell behind real time, with `status` saying how the recording copes, or caught
    // up again (the status line returns to the plain recording status).
    virtual void setRecognizerBehind(bool behind, const QString& status) = 0;
};

} // namespace parlune::session
