/*
 * Builds tables of speech callables in two forms. One forwards each call to a shared
 * AppleSpeechRuntime, moving its arguments along. The other needs no runtime: it reports the
 * feature as unavailable, refuses to prepare, start or take audio, and lets finish and cancel
 * succeed without doing anything.
 */
#include "Parlune/speech/AppleSpeechServices.h"

#include "core/Cancellation.h"

namespace parlune::speech {

using on_device_speech::AppleSpeechAssetStatus;
using on_device_speech::AppleSpeechError;
using on_device_speech::AppleSpeechErrorKind;

AppleSpeechServices AppleSpeechServices::live(std::shared_ptr<AppleSpeechRuntime> runtime)
{
    AppleSpeechServices services;
    // Each lambda holds its own shared_ptr, so the runtime lives as long as the last copy of these
    // callables.
    services.status = [runtime](std::string localeID) { return runtime->status(std::move(localeID)); };
    services.prepare = [runtime](std::string localeID, ProgressCallback progress) {
        return runtime->prepare(std::move(localeID), std::move(progress));
    };
    services.start = [runtime](std::string localeID) { return runtime->start(std::move(localeID)); };
    services.appendAudio = [runtime](std::vector<float> samples) { return runtime->appendAudio(std::move(samples)); };
    services.finish = [runtime] { return runtime->finish(); };
    // The runtime's cancel takes the reason as an exception, here a CancelledError.
    services.cancel = [runtime] { return runtime->cancel(std::make_exception_ptr(CancelledError())); };
    return services;
}

namespace {

QCoro::Task<AppleSpeechSupport> unavailableStatus(std::string)
{
    co_return AppleSpeechSupport{false,
                                 {},
                                 std::nullopt,
                                 AppleSpeechAssetStatus::unavailable,
                                 std::string(on_device_speech::messageOf(AppleSpeechErrorKind::unavailable))};
}

QCoro::Task<> refusePrepare(std::string, ProgressCallback)
{
    throw AppleSpeechError(AppleSpeechErrorKind::unavailable);
    // Never reached, but the keyword makes this a coroutine: the error is then kept in the task
    // and thrown at co_await, not at the call.
    co_return;
}

QCoro::Task<AppleSpeechResultStream> refuseStart(std::string)
{
    throw AppleSpeechError(AppleSpeechErrorKind::unavailable);
    co_return AppleSpeechResultStream(nullptr);
}

QCoro::Task<> refuseAudio(std::vector<float>)
{
    throw AppleSpeechError(AppleSpeechErrorKind::unavailable);
    co_return;
}

QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

AppleSpeechServices AppleSpeechServices::unavailable()
{
    return {unavailableStatus, refusePrepare, refuseStart, refuseAudio, nothing, nothing};
}

} // namespace parlune::speech
