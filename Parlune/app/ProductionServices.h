#pragma once

// The one place that wires the production backends (PulseAudio capture, the local speech runtime,
// the model download into the hub cache) into the records the session works through. Tests build
// the records over fakes instead, or call these functions over fake backends.

#include <memory>

#include "Parlune/session/RecordingServices.h"
#include "Parlune/models/ModelPreparationServices.h"
#include "Parlune/session/AppViewModel.h"

namespace parlune::speech {
class LocalSpeechRuntime;
} // namespace parlune::speech
namespace parlune::capture {
class SystemAudioCaptureManager;
} // namespace parlune::capture

namespace parlune::models {
class LocalTranslationManagerInterface;
}

namespace parlune::speech {
class OnDeviceSpeechRuntime;
class LocalTranslationManager;
class OnDeviceTranslationManager;
} // namespace parlune::speech

namespace parlune::intelligence {
class MeetingIntelligenceViewModel;
}

namespace parlune::app {

// Forwards to the one capture manager, speech runtime and translation model manager. Call and await
// the operations on the main thread; results come back there.
session::RecordingServices
productionRecordingServices(std::shared_ptr<capture::SystemAudioCaptureManager> capture,
                            std::shared_ptr<speech::LocalSpeechRuntime> runtime,
                            std::shared_ptr<models::LocalTranslationManagerInterface> translation);

// Looks up, downloads and loads through the given runtime and translation manager; empty members of
// the environment take the defaults (the hub client's default cache and the model download).
models::ModelPreparationServices
productionModelPreparationServices(std::shared_ptr<speech::LocalSpeechRuntime> runtime,
                                   std::shared_ptr<models::LocalTranslationManagerInterface> translation,
                                   models::ModelPreparationServices::Environment environment = {});

// The floating caption panel (a frameless, stay-on-top window over the overlay model).
session::OverlayWindowFactory captionPanels();

// Owns the production backends for the application's lifetime and fills what a caller left empty.
class ProductionServices {
public:
    ProductionServices();
    ~ProductionServices();
    ProductionServices(const ProductionServices&) = delete;
    ProductionServices& operator=(const ProductionServices&) = delete;

    // Every empty operation of the records becomes the production one; translations, their model
    // loads and the downloads a translation makes go to the one local translation manager.
    session::AppViewModel::Dependencies complete(session::AppViewModel::Dependencies dependencies) const;
    // The notes model complete() made, for the Conversation Intelligence window; null before.
    intelligence::MeetingIntelligenceViewModel* meetingIntelligence() const { return m_meetingIntelligence.get(); }

private:
    std::shared_ptr<capture::SystemAudioCaptureManager> m_capture;
    std::shared_ptr<speech::LocalSpeechRuntime> m_runtime;
    std::shared_ptr<speech::LocalTranslationManager> m_translation;
    std::shared_ptr<speech::OnDeviceTranslationManager> m_onDeviceTranslation;
    // The on-device recognizer (pocketsphinx over the installed model packages).
    std::shared_ptr<speech::OnDeviceSpeechRuntime> m_onDeviceSpeech;
    mutable std::shared_ptr<intelligence::MeetingIntelligenceViewModel> m_meetingIntelligence;
};

} // namespace parlune::app
