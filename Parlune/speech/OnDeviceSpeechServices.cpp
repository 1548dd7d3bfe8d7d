/*
 * Fills the record of operations either by forwarding to one shared runtime or with free
 * coroutines that stand for having no recognizer. In the second form status answers with a value,
 * prepare, start and appendAudio fail with an error, and finish and cancel succeed, so a caller
 * can tear down without a special case.
 */
#include "Parlune/speech/OnDeviceSpeechServices.h"

#include "core/Cancellation.h"

namespace parlune::speech {

using on_device_speech::OnDeviceSpeechAssetStatus;
using on_device_speech::OnDeviceSpeechError;
using on_device_speech::OnDeviceSpeechErrorKind;

OnDeviceSpeechServices OnDeviceSpeechServices::live(std::shared_ptr<OnDeviceSpeechRuntime> runtime)
{
    OnDeviceSpeechServices services;
    // Each closure holds its own shared_ptr, so the runtime lives as long as any copy of these
    // functions.
    services.status = [runtime](std::string localeID) { return runtime->status(std::move(localeID)); };
    services.prepare = [runtime](std::string localeID, ProgressCallback progress) {
        return runtime->prepare(std::move(localeID), std::move(progress));
    };
    services.start = [runtime](std::string localeID) { return runtime->start(std::move(localeID)); };
    services.appendAudio = [runtime](std::vector<float> samples) { return runtime->appendAudio(std::move(samples)); };
    services.finish = [runtime] { return runtime->finish(); };
    services.cancel = [runtime] { return runtime->cancel(std::make_exception_ptr(CancelledError())); };
    return services;
}

namespace {

QCoro::Task<OnDeviceSpeechSupport> unavailableStatus(std::string)
{
    co_return OnDeviceSpeechSupport{false,
                                    {},
                                    std::nullopt,
                                    OnDeviceSpeechAssetStatus::unavailable,
                                    std::string(on_device_speech::messageOf(OnDeviceSpeechErrorKind::unavailable))};
}

QCoro::Task<> refusePrepare(std::string, ProgressCallback)
{
    throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::unavailable);
    // Never reached, but it makes the function a coroutine: the throw is stored in the task and
    // surfaces at co_await, not at the call.
    co_return;
}

QCoro::Task<OnDeviceSpeechResultStream> refuseStart(std::string)
{
    throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::unavailable);
    co_return OnDeviceSpeechResultStream(nullptr);
}

QCoro::Task<AppendedAudio> refuseAudio(std::vector<float>)
{
    throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::unavailable);
    co_return AppendedAudio{};
}

QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

OnDeviceSpeechServices OnDeviceSpeechServices::unavailable()
{
    // Filled by position, so the order must follow the fields of the record.
    return {unavailableStatus, refusePrepare, refuseStart, refuseAudio, nothing, nothing};
}

} // namespace parlune::speech
