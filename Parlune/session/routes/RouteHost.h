#pragma once

// What a speech route needs of the recording session it serves: the session's identity and
// state, its caption list and the overlay, the status texts, and the services a route calls.
// AppViewModel implements it; route tests implement it with a small fake. Everything runs on the
// main thread.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/session/SessionServices.h"
#include "Parlune/speech/LocalSpeechSegmenter.h"
#include "core/Cancellation.h"

namespace parlune {
class AppSettings;
}

namespace parlune::captions {
class OverlayViewModel;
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

// Stable sort by timestamp, oldest first.
void sortCaptionsByTimestamp(std::vector<captions::TranscriptionItemPtr>& items);

class RouteHost {
public:
    virtual ~RouteHost() = default;

    // ---- Identity and lifetime
    // Destroyed with the host: routes hold it in a QPointer across their awaits, post their
    // callbacks to it and hand it to the clock's sleeps.
    virtual QObject& lifetime() = 0;
    // The running recording's identifier: a late result of an earlier one is told apart by it.
    virtual QUuid sessionID() const = 0;
    virtual CancellationToken sessionCancellation() const = 0;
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
    // The session's captions, oldest first.
    virtual const std::vector<captions::TranscriptionItemPtr>& captions() const = 0;
    // A new caption at the end of the list and of the overlay.
    virtual void appendCaption(const captions::TranscriptionItemPtr& item) = 0;
    virtual void replaceCaptions(std::vector<captions::TranscriptionItemPtr> items) = 0;
    // Every caption with this identifier, from the list and the overlay.
    virtual void removeCaption(const QUuid& id) = 0;
    virtual captions::OverlayViewModel& overlay() = 0;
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
    virtual bool hasLoggedStartupEvent(const std::string& event) const = 0;

    // ---- The local recognizer's pass
    virtual speech::LocalSpeechSegmenter& localSpeechSegmenter() = 0;
    virtual void segmenterChanged() = 0;
    // The recognizer is slower than real time: only finished phrases are decoded.
    virtual bool isRecognizerBehind() const = 0;
    // The recognizer fell behind real time, with `status` saying how the recording copes, or caught
    // up again (the status line returns to the plain recording status).
    virtual void setRecognizerBehind(bool behind, const QString& status) = 0;
    // The local models run the recording, so the speaker model labels its captions.
    virtual bool labelsSpeakers() const = 0;
};

} // namespace parlune::session
