/*
 * Builds the recognizer operations over one shared script object, so a test can change answers,
 * delays and failures between calls and read the counters afterwards. A start opens a result
 * channel and returns its stream; a finish delivers the scripted results and closes that channel,
 * while a cancel ends it with CancelledError. Appended audio is only counted and never turns into
 * results.
 */
#include "Parlune/testing/ScriptedOnDeviceSpeech.h"

#include "core/Cancellation.h"
#include "core/Error.h"

namespace parlune::testing {

using on_device_speech::OnDeviceSpeechAssetStatus;
using speech::OnDeviceSpeechSupport;

// Availability is checked first, then the locale. A locale absent from the map is answered as
// unavailable without a message, one marked notInstalled gets the install message, and any other
// status goes out without one.
OnDeviceSpeechSupport ScriptedOnDeviceSpeech::report(const std::string& locale) const
{
    if (!available)
        return {false, {}, std::nullopt, OnDeviceSpeechAssetStatus::unavailable, "no recognizer here"};
    auto found = locales.find(locale);
    if (found == locales.end())
        return {true, {{"en-US", "English"}}, std::nullopt, OnDeviceSpeechAssetStatus::unavailable, std::nullopt};
    std::optional<std::string> message;
    if (found->second == OnDeviceSpeechAssetStatus::notInstalled)
        message = "Install the package pocketsphinx-en-us.";
    return {true, {{"en-US", "English"}}, locale, found->second, message};
}

// Each lambda holds self, so the script lives as long as the operations do. The lambdas are
// coroutines whose captures stay in the closure, not in the coroutine frame, so keep the returned
// services alive until pending operations have ended.
speech::OnDeviceSpeechServices ScriptedOnDeviceSpeech::services(std::shared_ptr<ScriptedOnDeviceSpeech> self)
{
    speech::OnDeviceSpeechServices s;
    s.status = [self](std::string locale) -> QCoro::Task<OnDeviceSpeechSupport> {
        ++self->statusCalls;
        OnDeviceSpeechSupport report = self->report(locale);
        if (self->statusDelay > 0) {
            auto waiting = self->clock->sleep(self->statusDelay);
            co_await waiting;
        }
        co_return report;
    };
    s.prepare = [self](std::string locale, speech::ProgressCallback) -> QCoro::Task<> {
        ++self->prepareCalls;
        if (self->prepareDelay > 0) {
            auto waiting = self->clock->sleep(self->prepareDelay);
            co_await waiting;
        }
        // Read after the wait, so an error set while a prepare is pending still applies; a failed
        // prepare leaves locales unchanged.
        if (self->prepareError)
            throw Error(*self->prepareError);
        if (self->prepareInstalls)
            self->locales[locale] = OnDeviceSpeechAssetStatus::installed;
    };
    s.start = [self](std::string) -> QCoro::Task<speech::OnDeviceSpeechResultStream> {
        ++self->starts;
        if (self->startDelay > 0) {
            auto waiting = self->clock->sleep(self->startDelay);
            co_await waiting;
        }
        self->channel = std::make_shared<speech::OnDeviceSpeechResultChannel>();
        co_return speech::OnDeviceSpeechResultStream(self->channel->state());
    };
    s.appendAudio = [self](std::vector<float> samples) -> QCoro::Task<speech::AppendedAudio> {
        if (self->appendError)
            throw Error(*self->appendError);
        self->appended.push_back(samples.size());
        co_return speech::AppendedAudio{};
    };
    s.finish = [self]() -> QCoro::Task<> {
        ++self->finishes;
        // What a finish does is settled when it is called.
        std::shared_ptr<speech::OnDeviceSpeechResultChannel> channel = self->channel;
        const std::optional<std::string> error = self->finishError;
        if (self->finishDelay > 0) {
            auto waiting = self->clock->sleep(self->finishDelay);
            co_await waiting;
        }
        // A failing finish leaves the channel open, so the stream does not end here.
        if (error)
            throw Error(*error);
        // Without an earlier start there is no channel and finish simply completes. The results in
        // atFinish are read now, after the delay.
        if (channel) {
            for (const auto& result : self->atFinish)
                channel->yield(result);
            channel->finish();
        }
    };
    s.cancel = [self]() -> QCoro::Task<> {
        ++self->cancels;
        if (self->channel)
            self->channel->finish(std::make_exception_ptr(CancelledError()));
        co_return;
    };
    return s;
}

} // namespace parlune::testing
