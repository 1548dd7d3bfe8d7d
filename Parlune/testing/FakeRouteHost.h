#pragma once

// A recording session as a route sees it, for testing one route on its own: it keeps what the
// route writes (captions, the published ones, the translation queue, status texts, errors, setup
// events and timing lines) and answers from fields a test sets. Main thread only; it must outlive
// the routes built over it.

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/routes/RouteHost.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/SessionFakes.h"

namespace parlune::testing {

class FakeRouteHost final : public session::RouteHost {
public:
    FakeRouteHost();
    ~FakeRouteHost() override;

    // ---- What the recording answers
    std::optional<QDateTime> start = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    std::shared_ptr<VirtualClock> virtualClock = std::make_shared<VirtualClock>();
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    mutable AppSettings store{defaults, false};
    AppSettings* otherSettings = nullptr; // answers settings() in place of `store` when set
    std::string storedLanguage = "en";
    QString selectedLanguage = QStringLiteral("en");
    bool recording = true;
    bool stopping = false;
    bool recognizerBehind = false;
    std::shared_ptr<speech::OnDeviceTranslationManager> translation;
    speech::LocalSpeechSegmenter segmenter = speech::LocalSpeechSegmenter::initial();

    // ---- What the route wrote
    captions::OverlayViewModel overlayModel;
    std::vector<captions::TranscriptionItemPtr> list;
    std::vector<captions::TranscriptionItemPtr> published;
    struct Queued {
        captions::TranscriptionItemPtr item;
        bool force;
    };
    std::vector<Queued> queued;
    QString status;
    std::vector<QString> statuses; // every status set, in order
    QString subtitle;
    QString detected;
    bool correcting = false;
    std::optional<QString> localError;
    std::optional<QString> onDeviceError;
    std::vector<std::string> setupEvents;
    std::vector<std::string> timings;    // the events logged, in order
    std::vector<QString> behindStatuses; // each status given when falling behind
    int stopRequests = 0;
    int segmenterWrites = 0;

    // The texts of the captions, "text" or "text*" for a final one, in list order.
    QStringList captionTexts() const;

    std::optional<QDateTime> sessionStartDate() const override { return start; }
    std::shared_ptr<session::SessionClock> clock() const override { return virtualClock; }
    AppSettings& settings() const override { return otherSettings ? *otherSettings : store; }
    std::string storedSourceLanguage() const override { return storedLanguage; }
    QString sourceLanguage() const override { return selectedLanguage; }
    bool isRecording() const override { return recording; }
    bool isStoppingRecording() const override { return stopping; }
    // Stops as the session would once its stop ends: no longer recording.
    void stopRecording() override;

    const std::vector<captions::TranscriptionItemPtr>& captions() const override { return list; }
    void appendCaption(const captions::TranscriptionItemPtr& item) override;
    void insertCaption(const captions::TranscriptionItemPtr& item) override;
    void removeCaptions(const std::vector<QUuid>& ids) override;
    void publishCaption(const captions::TranscriptionItemPtr& item) override { published.push_back(item); }
    void enqueueTranslation(const captions::TranscriptionItemPtr& item, bool force) override
    {
        queued.push_back({item, force});
    }
    std::shared_ptr<speech::OnDeviceTranslationManager> translationManager() const override { return translation; }

    QString statusMessage() const override { return status; }
    void setStatusMessage(const QString& value) override;
    void setCurrentSubtitle(const QString& value) override { subtitle = value; }
    void setDetectedLanguage(const QString& value) override { detected = value; }
    void setCaptionCorrectionProcessing(bool value) override { correcting = value; }
    void setLocalModelError(const std::optional<QString>& value) override { localError = value; }
    std::optional<QString> onDeviceSpeechError() const override { return onDeviceError; }
    void setOnDeviceSpeechError(const std::optional<QString>& value) override { onDeviceError = value; }
    void recordSetupEvent(const std::string& event) override { setupEvents.push_back(event); }
    void logStartupTiming(const std::string& event, const std::string&) override { timings.push_back(event); }

    speech::LocalSpeechSegmenter& localSpeechSegmenter() override { return segmenter; }
    void segmenterChanged() override { ++segmenterWrites; }
    bool isRecognizerBehind() const override { return recognizerBehind; }
    void setRecognizerBehind(bool behind, const QString& value) override;
};

} // namespace parlune::testing
