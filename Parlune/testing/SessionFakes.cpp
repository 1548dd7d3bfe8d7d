/*
 * Answers the session's calls from memory, so that a test decides when time passes and what
 * capture, speech and model look-ups return. Sleepers suspend on VirtualClock's signal; advance
 * moves the time, emits that signal and runs the event loop so that woken coroutines go on. The
 * recording, overlay log and download are shared between the test and the closures given to the
 * session, so the test can set their fields beforehand and read the recorded calls afterwards. A
 * model download waits on the virtual clock, while a hanging FakeRoute::finish waits on a real
 * timer until release.
 */
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/ScriptedRecords.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>

#include <QCoroSignal>
#include <QCoroTimer>

#include "core/Error.h"

namespace parlune::testing {

// The task starts running when called, so the deadline counts from the call and not from the
// await. With steps of 0.05, a sleep of 0.12 begun at 1000 wakes at 1000.05 and 1000.10 and ends
// at 1000.15. A sleep of zero or less ends without suspending.
QCoro::Task<> VirtualClock::sleep(double seconds, const QObject* owner)
{
    const double deadline = m_now + seconds;
    // Tested before m_now after each resume, so that a destroyed clock is not read.
    QPointer<VirtualClock> self(this);
    // A sleeper whose owner went ends at the next step of time. (Waking it at once would take a
    // second `advanced` while the first is still queued, and QCoro's signal awaiter cannot take two.)
    QPointer<const QObject> watched(owner);
    // A null owner means the sleep has none, so the raw pointer is tested for null first; the
    // QPointer turns null only when a real owner is destroyed.
    while (self && m_now < deadline && (!owner || watched)) {
        auto woke = qCoro(this, &VirtualClock::advanced);
        co_await woke;
    }
}

void VirtualClock::advance(double seconds, double step)
{
    double remaining = seconds;
    // The tolerance keeps a rounding remainder from causing one more, almost empty step.
    while (remaining > 1e-12) {
        const double by = std::min(step, remaining);
        m_now += by;
        remaining -= by;
        emit advanced();
        // Several passes, because a resumed coroutine can queue further work that should also run
        // at this time, before the next step.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
}

bool VirtualClock::advanceUntil(const std::function<bool()>& done, double limit, double step)
{
    double passed = 0;
    // Work that is already queued may satisfy the condition without any time passing.
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
    while (!done()) {
        // Tested after the condition, so the last step still counts: with a limit of 0.1 and a
        // step of 0.05 the condition is checked at 0, 0.05 and 0.1 before this gives up.
        if (passed >= limit)
            return false;
        advance(step, step);
        passed += step;
    }
    return true;
}

// An exception from the task skips the line that sets the flag, so a task that threw uses up the
// whole limit and then reads as not ended.
bool VirtualClock::advanceThrough(QCoro::Task<> task, double limit)
{
    bool done = false;
    // The lambda captures nothing and takes its state as parameters: the closure dies with this
    // statement, while parameters live on in the coroutine frame.
    auto watched = [](QCoro::Task<> running, bool* ended) -> QCoro::Task<> {
        co_await running;
        *ended = true;
    }(std::move(task), &done);
    return advanceUntil([&] { return done; }, limit);
}

void FakeRecording::play(double seconds, float level)
{
    // The rate is 16000 samples a second, so 0.05 seconds append 800 samples. A level other than 0
    // alternates between -level and +level, starting with the negative one.
    const auto count = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t i = 0; i < count; ++i)
        buffer.push_back(level == 0 ? 0.0f : (i % 2 ? level : -level));
}

std::shared_ptr<FakeRecording> makeFakeRecording()
{
    return std::make_shared<FakeRecording>();
}

namespace {

QCoro::Task<> startOf(std::shared_ptr<FakeRecording> fake)
{
    // Counted before the error is raised, so failed starts are in startCount too. The exception is
    // stored in the task and reaches the caller when it awaits.
    ++fake->startCount;
    if (fake->startError)
        std::rethrow_exception(fake->startError);
    co_return;
}

QCoro::Task<> stopOf(std::shared_ptr<FakeRecording> fake)
{
    ++fake->stopCount;
    co_return;
}

QCoro::Task<> resetOf(std::shared_ptr<FakeRecording> fake, NemotronTranscriptionQuality quality,
                      std::vector<std::string> vocabulary)
{
    ++fake->resetCount;
    fake->lastQuality = quality;
    fake->lastVocabulary = std::move(vocabulary);
    co_return;
}

QCoro::Task<std::string> transcribeOf(std::shared_ptr<FakeRecording> fake, speech::LocalSpeechSegmenter::Update update,
                                      CancellationToken cancellation)
{
    // A call that is already cancelled throws here and leaves no entry in decoded.
    cancellation.throwIfCancelled();
    fake->decoded.push_back(update);
    if (fake->transcribe) {
        // The callback gets a reference to this coroutine's own parameter, which stays alive until
        // the answer has been awaited.
        auto answering = fake->transcribe(update);
        co_return co_await answering;
    }
    // 1600 samples are a tenth of a second, so one second of audio reads "phrase of 10 tenths"; a
    // part of a tenth is dropped.
    co_return "phrase of " + std::to_string(update.samples.size() / 1600) + " tenths";
}

QCoro::Task<std::vector<SpeakerInterval>> diarizeOf(std::shared_ptr<FakeRecording> fake, std::vector<float> samples,
                                                    bool finish)
{
    // Both lists grow together, so an index into diarized finds the matching flag in
    // diarizeFinish.
    fake->diarized.push_back(std::move(samples));
    fake->diarizeFinish.push_back(finish);
    co_return fake->diarize ? fake->diarize() : std::vector<SpeakerInterval>{};
}

} // namespace

// The closures that start coroutines hold the fake strongly and keep it alive. The three that
// answer at once hold it weakly and give an empty result, or false, when it is gone.
session::RecordingServices FakeRecording::services(std::shared_ptr<FakeRecording> self)
{
    std::weak_ptr<FakeRecording> weak = self;
    session::RecordingServices services;
    services.startCapture = [self] { return startOf(self); };
    services.stopCapture = [self] { return stopOf(self); };
    services.drainAudio = [weak] {
        auto fake = weak.lock();
        std::vector<float> all;
        if (fake)
            all.swap(fake->buffer);
        return all;
    };
    services.drainFreshAudio = [weak](double minimum, double target,
                                      double maximum) -> std::optional<capture::FreshAudioChunk> {
        auto fake = weak.lock();
        if (!fake)
            return std::nullopt;
        // Recorded even when too little audio is buffered. The maximum is only recorded; it does
        // not limit the chunk.
        fake->freshCalls.push_back({minimum, target, maximum});
        // At least one sample is required, so an empty buffer gives nothing even for a minimum of
        // 0. With a minimum of 0.5, a target of 1 and 24000 samples buffered, the chunk takes
        // 16000 and leaves 8000.
        const auto minimumSamples = std::max<std::size_t>(1, static_cast<std::size_t>(minimum * 16000));
        const auto targetSamples = std::max(minimumSamples, static_cast<std::size_t>(target * 16000));
        if (fake->buffer.size() < minimumSamples)
            return std::nullopt;
        capture::FreshAudioChunk chunk;
        // Measured before the chunk is taken out, so it includes the chunk itself.
        chunk.bufferedSeconds = static_cast<double>(fake->buffer.size()) / 16000;
        const std::size_t take = std::min(fake->buffer.size(), targetSamples);
        chunk.samples.assign(fake->buffer.begin(), fake->buffer.begin() + static_cast<std::ptrdiff_t>(take));
        fake->buffer.erase(fake->buffer.begin(), fake->buffer.begin() + static_cast<std::ptrdiff_t>(take));
        return chunk;
    };
    services.isSilent = [weak] {
        auto fake = weak.lock();
        return fake && fake->silent;
    };
    services.resetSpeechSession = [self](NemotronTranscriptionQuality quality, std::vector<std::string> vocabulary) {
        return resetOf(self, quality, std::move(vocabulary));
    };
    services.transcribe = [self](speech::LocalSpeechSegmenter::Update update, std::string,
                                 CancellationToken cancellation) {
        return transcribeOf(self, std::move(update), cancellation);
    };
    services.diarize = [self](std::vector<float> samples, bool finish, CancellationToken) {
        return diarizeOf(self, std::move(samples), finish);
    };
    return services;
}

QCoro::Task<std::vector<std::string>> FakeMeetingNotes::vocabularyForNextRecording(std::string)
{
    // A copy: GCC 12 moves from a member named in co_return.
    std::vector<std::string> phrases = vocabulary;
    co_return phrases;
}

// The completion is stored and not called; the test calls it from requests when the notes should
// arrive.
void FakeMeetingNotes::generateNotes(const transcripts::MeetingTranscriptSnapshot& snapshot, bool automatic,
                                     Completion completion)
{
    requests.push_back({snapshot, automatic, std::move(completion)});
}

namespace {

// Counts into a shared log, so the numbers outlive the window.
class CountingOverlayWindow final : public session::OverlayWindow {
public:
    explicit CountingOverlayWindow(std::shared_ptr<OverlayWindowLog> log) : m_log(std::move(log)) {}
    void showWindow() override { ++m_log->shown; }
    void close() override { ++m_log->closed; }

private:
    std::shared_ptr<OverlayWindowLog> m_log;
};

} // namespace

session::OverlayWindowFactory countingOverlayWindows(std::shared_ptr<OverlayWindowLog> log)
{
    return [log](captions::OverlayViewModel&, AppSettings&) -> std::unique_ptr<session::OverlayWindow> {
        ++log->created;
        return std::make_unique<CountingOverlayWindow>(log);
    };
}

// The error is read after onStart has run, so the callback can still set or clear it.
QCoro::Task<> FakeRoute::start()
{
    ++starts;
    if (onStart)
        onStart();
    if (startError)
        throw Error(*startError);
    co_return;
}

QCoro::Task<> FakeRoute::feed(std::vector<float> samples, double, double)
{
    fed.push_back(std::move(samples));
    co_return;
}

QCoro::Task<> FakeRoute::finish(std::vector<float>)
{
    ++finishes;
    if (finishHangs) {
        // A route that does not answer until the test lets it.
        m_release->setSingleShot(true);
        // This is real time, so advancing the virtual clock does not end the wait.
        m_release->start(std::chrono::hours(24));
        QTimer& released = *m_release;
        co_await released;
    }
    co_return;
}

// Restarts the timer that finish awaits with no delay. It has to follow finish, which would set
// the long wait again.
void FakeRoute::release()
{
    m_release->start(0);
}

session::RouteFactory everyRecording(std::shared_ptr<session::SessionRoute> route)
{
    return [route](session::RouteHost&) { return route; };
}

namespace {

using models::CachedModelDirectories;
using models::ModelCache;
using models::ModelRequirements;

// The result keeps the order of the requirements and leaves out missing models that were not asked
// for.
std::vector<ModelCache::Model> missingOf(const FakeModelDownload& download, const ModelRequirements& requirements)
{
    std::vector<ModelCache::Model> found;
    for (const auto& model : requirements.models())
        if (std::find(download.missing.begin(), download.missing.end(), model) != download.missing.end())
            found.push_back(model);
    return found;
}

QCoro::Task<std::vector<ModelCache::Model>> answerMissing(std::vector<ModelCache::Model> missing)
{
    co_return missing;
}

QCoro::Task<std::optional<CachedModelDirectories>> answerCached(std::optional<CachedModelDirectories> found)
{
    co_return found;
}

// Ends only if the test advances the clock by the given seconds.
QCoro::Task<CachedModelDirectories> download(std::shared_ptr<FakeModelDownload> self,
                                             std::shared_ptr<VirtualClock> clock, CachedModelDirectories found)
{
    auto waiting = clock->sleep(self->seconds);
    co_await waiting;
    // Cleared after the wait, so look-ups made during the download still report the models as
    // missing.
    self->missing.clear();
    self->progress = nullptr;
    co_return found;
}

} // namespace

void FakeModelDownload::install(std::shared_ptr<FakeModelDownload> self, models::ModelPreparationServices& preparation,
                                std::shared_ptr<VirtualClock> clock, std::filesystem::path folder)
{
    preparation.missingModels = [self](ModelRequirements requirements) {
        return answerMissing(missingOf(*self, requirements));
    };
    preparation.cachedLocalModelDirectories = [self, folder](ModelRequirements requirements) {
        // One missing required model is enough to answer that nothing is cached.
        return answerCached(missingOf(*self, requirements).empty()
                                ? std::optional(modelFoldersUnder(folder, requirements))
                                : std::nullopt);
    };
    preparation.downloadLocalModelDirectories =
        [self, clock, folder](ModelRequirements requirements, models::ModelPreparationServices::ProgressHandler handler,
                              CancellationToken) {
            // Stored before the download begins, so a test can report progress while it waits.
            self->progress = std::move(handler);
            return download(self, clock, modelFoldersUnder(folder, requirements));
        };
}

std::shared_ptr<capture::CaptureAccess> fakeCaptureAccess(std::function<bool()> granted, std::function<bool()> request,
                                                          std::function<void()> openSettings)
{
    capture::CaptureAccess::Operations access;
    access.preflight = std::move(granted);
    access.request = std::move(request);
    access.openSystemSettings = std::move(openSettings);
    access.observeActivation = [](QObject*, std::function<void()>) { return QMetaObject::Connection(); };
    return std::make_shared<capture::CaptureAccess>(access);
}

} // namespace parlune::testing
