#pragma once

// The record through which the session and the setup controls reach the on-device recognizer: six
// operations, called on the main thread and completing there. `live` forwards to one runtime;
// `unavailable` stands in where there is no recognizer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/OnDeviceSpeechRuntime.h"

namespace parlune::speech {

// What an append did: the oldest queued audio it skipped (the recognizer is behind real time) and
// the audio still waiting for the recognizer, in seconds.
using AppendedAudio = OnDeviceSpeechRuntime::Appended;

struct OnDeviceSpeechServices {
    std::function<QCoro::Task<OnDeviceSpeechSupport>(std::string localeID)> status;
    std::function<QCoro::Task<>(std::string localeID, ProgressCallback progress)> prepare;
    std::function<QCoro::Task<OnDeviceSpeechResultStream>(std::string localeID)> start;
    std::function<QCoro::Task<AppendedAudio>(std::vector<float> samples)> appendAudio;
    std::function<QCoro::Task<>()> finish;
    std::function<QCoro::Task<>()> cancel;

    static OnDeviceSpeechServices live(std::shared_ptr<OnDeviceSpeechRuntime> runtime);
    static OnDeviceSpeechServices unavailable();
};

} // namespace parlune::speech
