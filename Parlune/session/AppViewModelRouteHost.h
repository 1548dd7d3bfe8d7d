/*
 * Passes a route's questions and requests on to the view model that owns the recording, so that
 * routes depend on the RouteHost interface and not on AppViewModel. It keeps no state beyond a
 * reference to the view model: getters read the live fields at the moment of the call, and writes
 * go through the view model's own setters, which keeps change signals in one place. Caption writes
 * have to reach two lists, the recording's captions and the overlay's.
 */
#pragma once

// The session as its routes see it: AppViewModel's side of RouteHost, a member of the view model
// that reads and writes the current recording's fields on the routes' behalf.

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/routes/RouteHost.h"

namespace parlune::session {

// Nested in AppViewModel, which gives it access to the private members it forwards to.
class AppViewModel::SessionRouteHost final : public RouteHost {
public:
    explicit SessionRouteHost(AppViewModel& session) : m_vm(session) {}

    std::optional<QDateTime> sessionStartDate() const override { return m_vm.m_current.startDate; }
    std::shared_ptr<SessionClock> clock() const override { return m_vm.m_clock; }
    AppSettings& settings() const override { return m_vm.settings(); }
    std::string storedSourceLanguage() const override { return m_vm.storedSourceLanguage(); }
    QString sourceLanguage() const override { return m_vm.m_sourceLanguage; }
    bool isRecording() const override { return m_vm.m_isRecording; }
    bool isStoppingRecording() const override { return m_vm.m_isStoppingRecording; }
    void stopRecording() override { m_vm.stopRecording(); }

    // A reference to the live list, not a copy: a caption write made while iterating over it can
    // invalidate the iteration.
    const std::vector<captions::TranscriptionItemPtr>& captions() const override { return m_vm.m_current.captions; }
    // Adds at the end without sorting, for captions that arrive in order. One that may be earlier
    // than those present belongs in insertCaption(), which sorts both lists.
    void appendCaption(const captions::TranscriptionItemPtr& item) override
    {
        m_vm.appendTranscription(item);
        m_vm.m_overlayViewModel->append(item);
    }
    void insertCaption(const captions::TranscriptionItemPtr& item) override { m_vm.insertCaption(item); }
    void removeCaptions(const std::vector<QUuid>& ids) override { m_vm.removeCaptions(ids); }
    void publishCaption(const captions::TranscriptionItemPtr& item) override { m_vm.publishCaption(item); }
    void enqueueTranslation(const captions::TranscriptionItemPtr& item, bool force) override
    {
        m_vm.enqueueTranslation(item, force);
    }
    std::shared_ptr<speech::OnDeviceTranslationManager> translationManager() const override
    {
        return m_vm.m_dependencies.translationManager;
    }

    QString statusMessage() const override { return m_vm.m_statusMessage; }
    void setStatusMessage(const QString& value) override { m_vm.setStatusMessage(value); }
    void setCurrentSubtitle(const QString& value) override { m_vm.setCurrentSubtitle(value); }
    void setDetectedLanguage(const QString& value) override { m_vm.setDetectedLanguage(value); }
    void setCaptionCorrectionProcessing(bool value) override
    {
        // The same flag that dropRoutes() lowers, so a route that goes while correcting leaves no
        // lit indicator behind.
        m_vm.assign(m_vm.m_isCaptionCorrectionProcessing, value, &AppViewModel::isCaptionCorrectionProcessingChanged);
    }
    void setLocalModelError(const std::optional<QString>& value) override { m_vm.setLocalModelError(value); }
    std::optional<QString> onDeviceSpeechError() const override { return m_vm.m_onDeviceSetup->error(); }
    void setOnDeviceSpeechError(const std::optional<QString>& value) override { m_vm.setOnDeviceSpeechError(value); }
    void recordSetupEvent(const std::string& event) override { m_vm.recordSetupEvent(event); }
    void logStartupTiming(const std::string& event, const std::string& detail) override
    {
        m_vm.logStartupTiming(event, detail);
    }

    // Hands out the recording's segmenter for direct change. The view model does not notice such
    // changes, so a route has to call segmenterChanged() afterwards.
    speech::LocalSpeechSegmenter& localSpeechSegmenter() override { return m_vm.m_current.segmenter; }
    void segmenterChanged() override { emit m_vm.localSpeechSegmenterChanged(); }
    bool isRecognizerBehind() const override { return m_vm.m_recognizerBehind; }
    void setRecognizerBehind(bool behind, const QString& status) override { m_vm.setRecognizerBehind(behind, status); }

private:
    // Not owned: the view model must outlive this host.
    AppViewModel& m_vm;
};

} // namespace parlune::session
