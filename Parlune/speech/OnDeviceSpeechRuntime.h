#pragma once

// The one object that drives the on-device recognizer: reports locales and model status, prepares a
// locale, and runs one recognition at a time. Its state lives on its own executor; decoding runs on a
// second thread of its own, fed through a queue of pending buffers. A decoder slower than real time
// never stops a recording: the oldest audio queued beyond a bound is skipped, and results keep their
// place on the timeline of the audio appended. Operations are called from the main thread and resume
// there.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/OnDeviceSpeechResultStream.h"
#include "core/SerialExecutor.h"
#include "platform/on_device_speech/SpeechEngine.h"

namespace parlune::speech {

using on_device_speech::OnDeviceSpeechSupport;
using on_device_speech::ProgressCallback;
using on_device_speech::SpeechEngine;

class OnDeviceSpeechRuntime {
public:
    enum class Phase { idle, preparing, starting, running, finishing };

    struct Options {
        // How long finish (and the teardown of a recognition) waits for the recognizer, so that a
        // stuck decoder cannot hold up the end of a recording.
        std::chrono::milliseconds engineBound{15000};
        // The most audio, in seconds, waiting for the decoder; older audio beyond it is skipped.
        double maximumBacklogSeconds = 8;
    };

    // What one append did to the queue: the oldest audio it pushed out, and what still waits.
    struct Appended {
        double skippedSeconds = 0;
        double backlogSeconds = 0;
    };

    explicit OnDeviceSpeechRuntime(std::shared_ptr<SpeechEngine> engine);
    OnDeviceSpeechRuntime(std::shared_ptr<SpeechEngine> engine, Options options);
    ~OnDeviceSpeechRuntime();
    OnDeviceSpeechRuntime(const OnDeviceSpeechRuntime&) = delete;
    OnDeviceSpeechRuntime& operator=(const OnDeviceSpeechRuntime&) = delete;

    QCoro::Task<OnDeviceSpeechSupport> status(std::string localeID);
    QCoro::Task<> prepare(std::string localeID, ProgressCallback progress);
    QCoro::Task<OnDeviceSpeechResultStream> start(std::string localeID);
    QCoro::Task<Appended> appendAudio(std::vector<float> samples);
    QCoro::Task<> finish();
    QCoro::Task<> cancel(std::exception_ptr reason = nullptr);

    QCoro::Task<Phase> phase();

    struct Core;

private:
    std::shared_ptr<Core> m_core;
    Options m_options;
    std::shared_ptr<SerialExecutor> m_executor;
};

} // namespace parlune::speech
