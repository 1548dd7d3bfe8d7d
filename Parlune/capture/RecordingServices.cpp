#include "Parlune/capture/RecordingServices.h"

#include "Parlune/capture/AwaitFuture.h"
#include "Parlune/capture/MLXSpeechRuntime.h"
#include "Parlune/capture/ScreenAudioCaptureManager.h"
#include "Parlune/models/MLXTranslationManagerInterface.h"

namespace parlune::capture {

namespace {

// The coroutines take their objects by value, so a task stays valid when the record that started it
// is copied or destroyed meanwhile.
QCoro::Task<> startCaptureOf(std::shared_ptr<ScreenAudioCaptureManager> capture)
{
    co_await capture->startCapture();
}

QCoro::Task<> stopCaptureOf(std::shared_ptr<ScreenAudioCaptureManager> capture)
{
    co_await capture->stopCapture();
}

QCoro::Task<std::optional<std::string>>
translateWith(std::shared_ptr<models::MLXTranslationManagerInterface> translation,
              std::shared_ptr<SerialExecutor> waiter, std::string text, std::string source, std::string target)
{
    auto job = [translation, text = std::move(text), source = std::move(source), target = std::move(target)] {
        return translation->translate(text, source, target);
    };
    co_return co_await async::onExecutor(*waiter, job);
}

} // namespace

RecordingServices RecordingServices::production(std::shared_ptr<ScreenAudioCaptureManager> capture,
                                                std::shared_ptr<MLXSpeechRuntime> runtime,
                                                std::shared_ptr<models::MLXTranslationManagerInterface> translation)
{
    // The runtime answers in arrival order, so one waiter serves all its operations; the translation
    // manager gets its own so captions never wait behind a phrase.
    auto runtimeWaiter = std::make_shared<SerialExecutor>();
    auto translationWaiter = std::make_shared<SerialExecutor>();

    RecordingServices services;
    services.startCapture = [capture] { return startCaptureOf(capture); };
    services.stopCapture = [capture] { return stopCaptureOf(capture); };
    services.drainAudio = [capture] { return capture->drainAudio(); };
    services.drainFreshAudio = [capture](double minimumSeconds, double targetSeconds, double maximumSeconds) {
        return capture->drainFreshAudio(minimumSeconds, targetSeconds, maximumSeconds);
    };
    services.isSilent = [capture] { return capture->isSilent(); };
    // The runtime's futures own everything the operation needs; the waiter is kept by the task.
    services.resetSpeechSession = [runtime, runtimeWaiter](NemotronTranscriptionQuality quality,
                                                           std::vector<std::string> vocabulary) {
        return awaitFuture(runtimeWaiter, runtime->beginRecording(quality, std::move(vocabulary)));
    };
    services.transcribe = [runtime, runtimeWaiter](LocalSpeechSegmenter::Update update, std::string language) {
        return awaitFuture(runtimeWaiter, runtime->transcribe(std::move(update), std::move(language)));
    };
    services.diarize = [runtime, runtimeWaiter](std::vector<float> samples, bool finish) {
        return awaitFuture(runtimeWaiter, runtime->processSpeakerAudio(std::move(samples), finish));
    };
    services.translate = [translation, translationWaiter](std::string text, std::string source, std::string target) {
        return translateWith(translation, translationWaiter, std::move(text), std::move(source), std::move(target));
    };
    return services;
}

} // namespace parlune::capture
