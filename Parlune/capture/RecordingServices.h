#pragma once

// The operations through which the recording session reaches audio capture, the local speech
// runtime and the local translation model. A plain value: copies share what the operations capture,
// and a caller may hand the session a record of its own in place of the production one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/capture/CaptureRingBuffer.h"
#include "Parlune/capture/LocalSpeechSegmenter.h"
#include "Parlune/capture/SpeakerInterval.h"
#include "Parlune/settings/SettingsTypes.h"

namespace parlune::models {
class MLXTranslationManagerInterface;
}

namespace parlune::capture {

class MLXSpeechRuntime;
class ScreenAudioCaptureManager;

struct RecordingServices {
    std::function<QCoro::Task<>()> startCapture;
    std::function<QCoro::Task<>()> stopCapture;
    std::function<std::vector<float>()> drainAudio;
    std::function<std::optional<FreshAudioChunk>(double minimumSeconds, double targetSeconds, double maximumSeconds)>
        drainFreshAudio;
    std::function<bool()> isSilent;
    std::function<QCoro::Task<>(NemotronTranscriptionQuality quality, std::vector<std::string> vocabulary)>
        resetSpeechSession;
    std::function<QCoro::Task<std::string>(LocalSpeechSegmenter::Update update, std::string language)> transcribe;
    std::function<QCoro::Task<std::vector<SpeakerInterval>>(std::vector<float> samples, bool finish)> diarize;
    std::function<QCoro::Task<std::optional<std::string>>(std::string text, std::string source, std::string target)>
        translate;

    // Forwards to the one capture manager, speech runtime and translation model manager. Call and
    // await the operations on the main thread; results come back there.
    static RecordingServices production(std::shared_ptr<ScreenAudioCaptureManager> capture,
                                        std::shared_ptr<MLXSpeechRuntime> runtime,
                                        std::shared_ptr<models::MLXTranslationManagerInterface> translation);
};

} // namespace parlune::capture
