#pragma once

// The operations through which the recording session reaches audio capture, the local speech
// runtime and the local translation model. A plain value: copies share what the operations capture,
// and a caller may hand the session a record of its own in place of the production one
// (app/ProductionServices).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/capture/AudioDiagnosticFile.h"
#include "Parlune/capture/CaptureRingBuffer.h"
#include "Parlune/speech/LocalSpeechSegmenter.h"
#include "Parlune/captions/SpeakerInterval.h"
#include "Parlune/settings/SettingsTypes.h"
#include "core/Cancellation.h"

namespace parlune::session {

struct RecordingServices {
    std::function<QCoro::Task<>()> startCapture;
    std::function<QCoro::Task<>()> stopCapture;
    // Why the capture ended by itself during a recording (the sound server went away), or nothing
    // while it runs or was stopped; and a new start after such an end that keeps the audio not yet
    // drained. Empty: the capture never ends by itself.
    std::function<std::optional<std::string>()> captureFailure;
    std::function<QCoro::Task<>()> resumeCapture;
    std::function<std::vector<float>()> drainAudio;
    std::function<std::optional<capture::FreshAudioChunk>(double minimumSeconds, double targetSeconds,
                                                          double maximumSeconds)>
        drainFreshAudio;
    std::function<bool()> isSilent;
    std::function<QCoro::Task<>(NemotronTranscriptionQuality quality, std::vector<std::string> vocabulary)>
        resetSpeechSession;
    // Each of the following takes its caller's cancellation: a call cancelled before it runs does
    // not run, and the operation observes it while it runs.
    std::function<QCoro::Task<std::string>(speech::LocalSpeechSegmenter::Update update, std::string language,
                                           CancellationToken cancellation)>
        transcribe;
    std::function<QCoro::Task<std::vector<SpeakerInterval>>(std::vector<float> samples, bool finish,
                                                            CancellationToken cancellation)>
        diarize;
    std::function<QCoro::Task<std::optional<std::string>>(std::string text, std::string source, std::string target,
                                                          CancellationToken cancellation)>
        translate;
    // The last up to 60 s of captured audio written as a WAV file, for diagnosis; throws when there
    // is no audio or the file cannot be written.
    std::function<QCoro::Task<capture::AudioDiagnosticFile>()> saveRecentSystemAudio;
    // For the menu-bar window: the root mean square of the last captured buffer, and the 16 kHz
    // samples held for the audio diagnostic. Empty: silence and nothing held.
    std::function<float()> audioLevel;
    std::function<std::int64_t()> diagnosticSampleCount;
};

} // namespace parlune::session
