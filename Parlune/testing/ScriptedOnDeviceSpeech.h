#pragma once

// The on-device recognizer's six operations over a result channel the test writes: the model's
// status per language, a preparation that may install it, and a recognition whose start, appends
// and finish may wait on the virtual clock or fail. Main thread only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/speech/OnDeviceSpeechServices.h"
#include "Parlune/testing/SessionFakes.h"

namespace parlune::testing {

struct ScriptedOnDeviceSpeech {
    std::shared_ptr<VirtualClock> clock;
    std::map<std::string, on_device_speech::OnDeviceSpeechAssetStatus> locales{
        {"en-US", on_device_speech::OnDeviceSpeechAssetStatus::installed}};
    bool available = true;
    // Waits on `clock`. A status report is taken when asked and delivered after its delay; a start's
    // channel is opened once its delay has passed, so a cancel during the start reaches the previous one.
    double statusDelay = 0;
    double prepareDelay = 0;
    double startDelay = 0;
    double finishDelay = 0;
    bool prepareInstalls = true; // a preparation that succeeds marks the language installed
    std::optional<std::string> prepareError, appendError, finishError;
    std::vector<speech::OnDeviceSpeechResult> atFinish; // delivered by finish, then the stream ends
    int statusCalls = 0, prepareCalls = 0, starts = 0, cancels = 0, finishes = 0;
    std::vector<std::size_t> appended;                            // sample counts
    std::shared_ptr<speech::OnDeviceSpeechResultChannel> channel; // the latest start's

    // What the status operation answers for `locale` now.
    speech::OnDeviceSpeechSupport report(const std::string& locale) const;
    static speech::OnDeviceSpeechServices services(std::shared_ptr<ScriptedOnDeviceSpeech> self);
};

inline speech::OnDeviceSpeechResult draftOf(double start, double end, std::string text)
{
    return {start, end, std::move(text), false};
}

inline speech::OnDeviceSpeechResult finalOf(double start, double end, std::string text)
{
    return {start, end, std::move(text), true};
}

} // namespace parlune::testing
