// The recording stop: capture ends, the polling loop runs out, the route flushes its last audio,
// every engine finishes, and the transcript is saved. Every wait has a bound on the session's
// monotonic clock, so a hung engine delays the stop but never keeps it from ending.

#include "Parlune/session/AppViewModel.h"

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/routes/LocalCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "core/Console.h"

namespace parlune::session {

namespace {

constexpr double waitStep = 0.05;

// Runs `task` to its end and then clears the flag; the flag outlives the task's caller.
QCoro::Task<> flagging(QCoro::Task<> task, std::shared_ptr<bool> running)
{
    try {
        co_await task;
    } catch (const std::exception& error) {
        console::write(std::string(console::kTranscription) + "Stop step failed: " + error.what());
    }
    *running = false;
}

} // namespace

void AppViewModel::stopRecording()
{
    if (!m_isRecording || m_isStoppingRecording)
        return;
    setIsStoppingRecording(true);
    setStatusMessage(stoppingStatus);
    m_stopFinished = false;
    runStopSequence(m_sessionID); // not stored: it always reaches its end
}

QCoro::Task<> AppViewModel::waitForStop()
{
    QPointer<AppViewModel> self(this);
    while (self && !m_stopFinished) {
        auto sleeping = m_clock->sleep(waitStep, this);
        co_await sleeping;
    }
}

QCoro::Task<bool> AppViewModel::waitUntil(std::function<bool()> done, double seconds)
{
    QPointer<AppViewModel> self(this);
    std::shared_ptr<SessionClock> clock = m_clock;
    const double deadline = clock->now() + seconds;
    while (!done()) {
        if (clock->now() >= deadline)
            co_return false;
        auto sleeping = clock->sleep(waitStep, this);
        co_await sleeping;
        if (!self)
            co_return false;
    }
    co_return true;
}

QCoro::Task<> AppViewModel::runStopSequence(QUuid session)
{
    QPointer<AppViewModel> self(this);
    if (m_dependencies.recording.stopCapture) {
        auto stopped = std::make_shared<bool>(true);
        auto stopping = flagging(m_dependencies.recording.stopCapture(), stopped);
        auto waiting = waitUntil([stopped] { return !*stopped; }, m_stopLimits.pollingLoop);
        if (!co_await waiting && self)
            console::write(std::string(console::kTranscription) + "Capture did not stop in time; going on");
        if (!self)
            co_return;
    }
    if (std::shared_ptr<bool> loop = m_loopRunning) {
        auto waiting = waitUntil([loop] { return !*loop; }, m_stopLimits.pollingLoop);
        if (!co_await waiting && self)
            console::write(std::string(console::kTranscription) + "Polling loop did not end in time; going on");
        if (!self)
            co_return;
    }
    auto finishing = finishEngines(session);
    co_await finishing;
}

QCoro::Task<> AppViewModel::finishEngines(QUuid session)
{
    QPointer<AppViewModel> self(this);
    // The route's own flush, bounded as a whole. The recording keeps its routes until the stop ends:
    // a flush still running then finds its route gone.
    auto flushing = std::make_shared<bool>(true);
    const RecordingRoutes& routes = m_current.routes;
    SessionRoute* route = usesLocalSpeechModels()     ? routes.local.get()
                          : usesOnDeviceSpeech()      ? routes.onDeviceSpeech.get()
                          : usesOpenAITranscription() ? routes.cloudTranscription.get()
                                                      : nullptr;
    if (route) {
        std::vector<float> last =
            m_dependencies.recording.drainAudio ? m_dependencies.recording.drainAudio() : std::vector<float>{};
        flagging(route->finish(std::move(last)), flushing);
    } else {
        *flushing = false;
    }
    auto waiting = waitUntil([flushing] { return !*flushing; }, m_stopLimits.routeFlush);
    const bool flushed = co_await waiting;
    if (!self)
        co_return;
    if (!flushed) {
        // Whatever still runs is told to give up, and its late results are dropped by session.
        m_current.cancellation.cancel();
        console::write(std::string(console::kTranscription) +
                       "The route did not finish in time; its last results are dropped");
    }
    if (settings().translationMethod() == TranslationMethod::openAIRealtime &&
        m_current.routes.cloudRealtimeTranslation && !usesOpenAITranscription()) {
        // The audio captured since the last pass goes out before the close, so the last words
        // are translated too.
        std::vector<float> last =
            m_dependencies.recording.drainAudio ? m_dependencies.recording.drainAudio() : std::vector<float>{};
        auto closing = std::make_shared<bool>(true);
        flagging(m_current.routes.cloudRealtimeTranslation->finish(std::move(last)), closing);
        auto closed = waitUntil([closing] { return !*closing; }, m_stopLimits.routeFlush);
        co_await closed;
        if (!self)
            co_return;
    }
    // Translations still waiting are bounded too; what they leave is saved untranslated.
    auto translating = awaitTranslationWorker(m_stopLimits.translationWorker);
    const int untranslated = co_await translating;
    if (!self)
        co_return;
    disconnectCloudRoutes();
    if (m_sessionID == session) {
        finishStopping();
        noteUntranslatedCaptions(untranslated);
    }
}

void AppViewModel::finishStopping()
{
    for (const auto& item : m_current.captions)
        item->setIsFinal(true);
    finalizeRealtimeTranslationItem();
    disconnectCloudRoutes();
    dropRoutes();
    if (m_overlayWindow)
        m_overlayWindow->close();
    m_current.cancellation.cancel();
    m_loopRunning.reset();
    m_recognizerBehind = false;
    setIsRecording(false);
    setIsStoppingRecording(false);
    if (usesOnDeviceSpeech() && m_onDeviceSetup->error())
        setStatusMessage(QStringLiteral("Stopped — ") + onDeviceStatusPrefix + *m_onDeviceSetup->error());
    else
        setStatusMessage(m_current.endedBecause.value_or(stoppedStatus));
    saveSessionTranscript(QDateTime::currentDateTime());
    m_stopFinished = true;
    emit stopFinished();
}

} // namespace parlune::session
