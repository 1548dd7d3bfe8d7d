/*
 * Runs one speech recognition at a time over an engine, from start() through appendAudio() to
 * finish() or cancel(). Core's state changes in jobs on the runtime's executor, while asset
 * installation, opening and decoding run on a separate decoder thread, and the coroutines hop
 * between the two. Audio passes through the converter into Recognition's pending queue, the
 * decoder thread takes it out, and results return as executor jobs that feed the output channel. A
 * coroutine or callback remembers the `generation` it began under and gives up once that number
 * has moved on.
 */
#include "Parlune/speech/OnDeviceSpeechRuntime.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>

#include "Parlune/async/Await.h"
#include "Parlune/async/BoundedCall.h"
#include "core/Cancellation.h"

namespace parlune::speech {

using namespace on_device_speech;

namespace {

using Phase = OnDeviceSpeechRuntime::Phase;

std::string trimmed(const std::string& text)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto begin = std::find_if_not(text.begin(), text.end(), blank);
    // The backward search stops at `begin`, so a text of only white space gives an empty range
    // instead of running past it. For "  en " the range covers the two letters.
    const auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), blank).base();
    return std::string(begin, end);
}

// Upper and lower case count the same, so "Auto" and "AUTO" match too. The unsigned char parameter
// matters: tolower is undefined for negative values, which plain char can hold for non-ASCII
// bytes.
bool isAuto(const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "auto";
}

[[noreturn]] void fail(OnDeviceSpeechErrorKind kind)
{
    throw OnDeviceSpeechError(kind);
}

// Lets go of a recognizer thread without waiting for it: the last reference travels into one of its
// own jobs, so a decoder that is stuck delays nobody, and the thread ends when the decoder returns.
void abandon(std::shared_ptr<SerialExecutor> executor)
{
    if (!executor)
        return;
    // The raw pointer is taken first because the capture below empties `executor`.
    auto* raw = executor.get();
    raw->post([keep = std::move(executor)] {});
}

} // namespace

// What one recognition shares between the runtime's executor and its decoder thread.
struct Recognition {
    // The generation this recognition was started under; its results and its end are dropped once
    // the core has moved past it.
    std::uint64_t token = 0;
    std::shared_ptr<SerialExecutor> decoder;
    std::unique_ptr<SpeechEngineSession> session; // decoder thread only
    double sampleRate = 16000;
    std::mutex mutex;
    std::deque<AudioBuffer> pending;
    // The sum of the frame lengths in `pending`. Every push, pop and clear must adjust it under
    // `mutex`, since enqueue compares it with the backlog bound.
    std::int64_t pendingFrames = 0;
    std::int64_t skippedFrames = 0; // pushed out of the front of `pending` unheard
    bool inputEnded = false;
    bool draining = false;
    // Makes the drain loop stop before its next buffer. Atomic because teardown sets it without
    // taking `mutex`, which lets it take effect while the decoder is busy.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> failed{false}; // the decoder failed; the runtime reports why at the next call
    // Set when finish() has given up waiting for this decoder. cancel() then neither waits for
    // that thread nor touches the session it may still be using.
    std::atomic<bool> abandoned{false};
    // Decoder thread only: how far the engine's timeline, which knows nothing of skipped audio,
    // lies behind the appended audio's for the utterance under way.
    double utteranceOffset = 0;
    // True from a draft result until the final one of the same utterance.
    bool inUtterance = false;

    // Decoder thread, under `mutex`, with a buffer pending: takes the oldest. Results of an utterance
    // that begins from here on are placed after all the audio skipped before it.
    AudioBuffer takeNext()
    {
        AudioBuffer buffer = std::move(pending.front());
        pending.pop_front();
        pendingFrames -= buffer.frameLength();
        // With 32000 frames skipped at 16000 Hz the offset becomes 2 s, so a result the engine
        // places at 1.5 s is reported at 3.5 s. Audio skipped in the middle of an utterance counts
        // from the next utterance on.
        if (!inUtterance)
            utteranceOffset = static_cast<double>(skippedFrames) / sampleRate;
        return buffer;
    }

    // Decoder thread: `sink`, with each result moved onto the timeline of the appended audio. An
    // utterance keeps the offset it began with, so its drafts and its final share one start.
    ResultSink placing(ResultSink sink)
    {
        // The returned sink holds a bare `this`, so whoever keeps it must also keep the
        // Recognition alive. The drain and finalize jobs do so by capturing `rec` beside it.
        return [this, sink = std::move(sink)](OnDeviceSpeechResult result) {
            result.startTime += utteranceOffset;
            result.endTime += utteranceOffset;
            inUtterance = !result.isFinal;
            sink(std::move(result));
        };
    }
};

struct OnDeviceSpeechRuntime::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<SpeechEngine> engine;
    // Weak because the runtime owns the executor; a result that arrives after it has gone finds
    // nothing to lock and is dropped.
    std::weak_ptr<SerialExecutor> executor;
    // Shared by successive recognitions. It is replaced when an engine call outlasts the bound, so
    // that the next recognition does not queue behind a stuck one.
    std::shared_ptr<SerialExecutor> decoder = std::make_shared<SerialExecutor>();
    double maximumBacklogSeconds = 8;

    Phase phase = Phase::idle;
    // Raised by prepare(), start(), cancel() and a consumer that stops early. Raising it is what
    // turns work already under way into stale work.
    std::uint64_t generation = 0;
    std::optional<OnDeviceSpeechPCMConverter> converter;
    std::shared_ptr<Recognition> recognition;
    std::shared_ptr<OnDeviceSpeechResultChannel> output;
    // Why the results ended by themselves. It is kept so that the next appendAudio() or finish()
    // can throw the decoder's own error.
    std::exception_ptr resultFailure;
    // Frames queued since start, including those skipped later. Zero tells finish() that the
    // engine has nothing to settle.
    std::int64_t emittedFrames = 0;
    // The decoder thread a running teardown waits on; later cancels wait there too.
    std::shared_ptr<SerialExecutor> shutdown;

    // The identifier is judged before the engine is asked, so an empty text or "auto" asks for a
    // language even when recognition is unavailable.
    std::string resolveLocale(const std::string& identifier) const
    {
        const std::string id = trimmed(identifier);
        if (id.empty() || isAuto(id))
            fail(OnDeviceSpeechErrorKind::chooseLanguage);
        if (!engine->isAvailable())
            fail(OnDeviceSpeechErrorKind::unavailable);
        auto supported = engine->supportedLocale(id);
        if (!supported)
            fail(OnDeviceSpeechErrorKind::unsupportedLanguage);
        return *supported;
    }

    OnDeviceSpeechSupport statusNow(const std::string& identifier) const
    {
        if (!engine->isAvailable())
            return {false,
                    {},
                    std::nullopt,
                    OnDeviceSpeechAssetStatus::unavailable,
                    std::string(messageOf(OnDeviceSpeechErrorKind::unavailable))};
        std::vector<OnDeviceSpeechLanguage> languages;
        for (const auto& id : engine->supportedLocales())
            languages.push_back({id, localeDisplayName(id)});
        sortByDisplayName(languages);
        std::string locale;
        // A locale that cannot be resolved becomes a message, not an exception, and the language
        // list still goes out so that the user can pick another.
        try {
            locale = resolveLocale(identifier);
        } catch (const OnDeviceSpeechError& error) {
            return {true, std::move(languages), std::nullopt, OnDeviceSpeechAssetStatus::unavailable, error.what()};
        }
        switch (engine->assetStatus(locale)) {
        case AssetInventoryStatus::installed:
            return {true, std::move(languages), locale, OnDeviceSpeechAssetStatus::installed, std::nullopt};
        case AssetInventoryStatus::supported:
            return {true, std::move(languages), locale, OnDeviceSpeechAssetStatus::notInstalled,
                    std::string(messageOf(OnDeviceSpeechErrorKind::assetsMissing))};
        case AssetInventoryStatus::downloading:
            return {true, std::move(languages), locale, OnDeviceSpeechAssetStatus::downloading,
                    std::string(messageOf(OnDeviceSpeechErrorKind::assetsMissing))};
        case AssetInventoryStatus::unsupported: break;
        }
        return {true, std::move(languages), locale, OnDeviceSpeechAssetStatus::unavailable,
                std::string(messageOf(OnDeviceSpeechErrorKind::unsupportedLanguage))};
    }

    // Called after a coroutine has been suspended: a cancel in between has raised the generation,
    // and going on would write into state that now belongs to someone else.
    void resumeCheck(std::uint64_t token) const
    {
        if (generation != token)
            throw CancelledError();
    }

    // Leaves `generation`, `decoder` and `shutdown` alone, since those outlive a single
    // recognition.
    void reset()
    {
        converter.reset();
        recognition.reset();
        output.reset();
        resultFailure = nullptr;
        emittedFrames = 0;
        phase = Phase::idle;
    }

    // On the executor: one result of the recognition `token`.
    void deliver(std::uint64_t token, OnDeviceSpeechResult result)
    {
        if (generation != token || !output)
            return;
        // Drops times that are not finite, negative or reversed. A result from 2.0 to 2.0 passes;
        // one from 2.0 to 1.5 does not.
        if (!std::isfinite(result.startTime) || !std::isfinite(result.endTime) || result.startTime < 0 ||
            result.startTime > result.endTime)
            return;
        output->yield(std::move(result));
    }

    // On the executor: the recognizer's results ended on their own, with an error or without.
    void resultsEnded(std::uint64_t token, std::exception_ptr error)
    {
        if (generation != token)
            return;
        // An end without an error is normal only once finishing has begun. Before that it becomes
        // notRunning, so the consumer does not take a recognizer that stopped early for a
        // completed recording.
        if (!error && (phase == Phase::starting || phase == Phase::running))
            error = std::make_exception_ptr(OnDeviceSpeechError(OnDeviceSpeechErrorKind::notRunning));
        resultFailure = error;
        if (output)
            output->finish(error);
    }

    // Results travel from the decoder thread into the executor, one job each.
    ResultSink sinkFor(std::uint64_t token)
    {
        // Called on the decoder thread. Both references are weak, so results still on their way
        // keep neither the core nor its executor alive.
        return [weak = weak_from_this(), weakExecutor = executor, token](OnDeviceSpeechResult result) {
            auto executorNow = weakExecutor.lock();
            if (!executorNow)
                return;
            executorNow->post([weak, token, result = std::move(result)]() mutable {
                if (auto core = weak.lock())
                    core->deliver(token, std::move(result));
            });
        };
    }

    void reportEnd(std::uint64_t token, std::exception_ptr error)
    {
        if (auto executorNow = executor.lock())
            executorNow->post([weak = weak_from_this(), token, error] {
                if (auto core = weak.lock())
                    core->resultsEnded(token, error);
            });
    }

    // The decoder's loop over the pending buffers; one runs at a time per recognition.
    void scheduleDrain(const std::shared_ptr<Recognition>& rec)
    {
        {
            const std::lock_guard lock(rec->mutex);
            // A drain already under way will find the new buffer: it tests `pending` and clears
            // `draining` under this same mutex, so no buffer can slip in between the two
            // unnoticed.
            if (rec->draining)
                return;
            rec->draining = true;
        }
        rec->decoder->post([rec, sink = rec->placing(sinkFor(rec->token)), weak = weak_from_this()] {
            for (;;) {
                AudioBuffer buffer;
                {
                    const std::lock_guard lock(rec->mutex);
                    if (rec->cancelled || rec->pending.empty() || !rec->session) {
                        rec->draining = false;
                        return;
                    }
                    buffer = rec->takeNext();
                }
                // The mutex is free while the engine works, so enqueue can keep adding and
                // skipping audio during a slow call.
                try {
                    rec->session->process(buffer, sink);
                } catch (...) {
                    // `cancelled` makes enqueue refuse audio straight away, while the reason still
                    // travels to the executor. `failed` lets the finalize job tell this case from
                    // a real cancellation.
                    rec->failed = true;
                    rec->cancelled = true;
                    if (auto core = weak.lock())
                        core->reportEnd(rec->token, std::current_exception());
                    const std::lock_guard lock(rec->mutex);
                    rec->draining = false;
                    return;
                }
            }
        });
    }

    // Queues one buffer for the decoder. A decoder behind real time must not end the recording, nor
    // let captions fall ever further behind: the oldest pending audio beyond the bound is skipped
    // (the newest buffer always stays). Returns the frames skipped and those still pending.
    std::pair<std::int64_t, std::int64_t> enqueue(AudioBuffer buffer)
    {
        if (!recognition)
            fail(OnDeviceSpeechErrorKind::notRunning);
        const std::int64_t frames = buffer.frameLength();
        // At 8 seconds and 16000 Hz the bound is 128000 frames. With 120000 pending, a new buffer
        // of 16000 makes 136000, and the oldest buffers go until the total is at most 128000. The
        // buffer being decoded no longer counts, as takeNext has subtracted it.
        const auto bound = static_cast<std::int64_t>(maximumBacklogSeconds * recognition->sampleRate);
        std::int64_t skipped = 0;
        std::int64_t pendingFrames = 0;
        {
            const std::lock_guard lock(recognition->mutex);
            if (recognition->inputEnded || recognition->cancelled) {
                // After a decoder failure the caller gets that error once its report has arrived,
                // and notRunning until then.
                if (resultFailure)
                    std::rethrow_exception(resultFailure);
                fail(OnDeviceSpeechErrorKind::notRunning);
            }
            auto& pending = recognition->pending;
            pending.push_back(std::move(buffer));
            recognition->pendingFrames += frames;
            // Keeping at least one buffer means that a single buffer longer than the whole bound
            // is still decoded.
            while (pending.size() > 1 && recognition->pendingFrames > bound) {
                const std::int64_t dropped = pending.front().frameLength();
                pending.pop_front();
                recognition->pendingFrames -= dropped;
                skipped += dropped;
            }
            recognition->skippedFrames += skipped;
            pendingFrames = recognition->pendingFrames;
        }
        emittedFrames += frames;
        // Must follow the block above: scheduleDrain locks the same mutex, which is not recursive.
        scheduleDrain(recognition);
        return {skipped, pendingFrames};
    }

    // From here on enqueue refuses audio, so whatever the converter still holds has to be queued
    // before this call.
    void endInput()
    {
        if (!recognition)
            return;
        const std::lock_guard lock(recognition->mutex);
        recognition->inputEnded = true;
    }
};

OnDeviceSpeechRuntime::OnDeviceSpeechRuntime(std::shared_ptr<SpeechEngine> engine)
    : OnDeviceSpeechRuntime(std::move(engine), Options{})
{
}

OnDeviceSpeechRuntime::OnDeviceSpeechRuntime(std::shared_ptr<SpeechEngine> engine, Options options)
    : m_core(std::make_shared<Core>()), m_options(options), m_executor(std::make_shared<SerialExecutor>())
{
    m_core->engine = std::move(engine);
    m_core->executor = m_executor;
    m_core->maximumBacklogSeconds = options.maximumBacklogSeconds;
}

OnDeviceSpeechRuntime::~OnDeviceSpeechRuntime()
{
    // Ends the recognition and waits, within the bound, for the decoder to let go of it; a decoder
    // that does not is left to finish on its own thread.
    auto takeDown = [core = m_core] {
        // Runs as an executor job, so it does not interleave with other jobs that use the core.
        // The output is finished before reset() lets go of the channel, otherwise a consumer
        // suspended in next() would not be woken.
        auto rec = core->recognition;
        if (rec)
            rec->cancelled = true;
        if (core->output)
            core->output->finish(std::make_exception_ptr(CancelledError()));
        core->reset();
        return std::pair{rec, core->decoder};
    };
    auto [rec, decoder] = m_executor->submit(takeDown).get();
    // The session is released on the decoder thread, behind any engine call in progress there, so
    // it is not destroyed while in use.
    auto released = decoder->submit([rec = std::move(rec)]() mutable {
        if (rec)
            rec->session.reset();
        rec.reset();
    });
    if (released.wait_for(m_options.engineBound) != std::future_status::ready) {
        auto stuck = [core = m_core] {
            abandon(std::move(core->decoder));
            core->decoder.reset();
        };
        m_executor->submit(stuck).get();
    }
}

QCoro::Task<Phase> OnDeviceSpeechRuntime::phase()
{
    auto job = [core = m_core] { return core->phase; };
    co_return co_await async::onExecutor(*m_executor, job);
}

QCoro::Task<OnDeviceSpeechSupport> OnDeviceSpeechRuntime::status(std::string localeID)
{
    auto job = [core = m_core, localeID] { return core->statusNow(localeID); };
    co_return co_await async::onExecutor(*m_executor, job);
}

// Claims the phase on the executor, installs on the decoder thread, then checks the outcome back
// on the executor. The phase returns to idle on success and failure alike, unless a cancel has
// taken it over.
QCoro::Task<> OnDeviceSpeechRuntime::prepare(std::string localeID, ProgressCallback progress)
{
    struct Begun {
        std::uint64_t token;
        std::string locale;
        std::shared_ptr<SerialExecutor> decoder;
    };
    auto begin = [core = m_core] {
        // Test and claim happen in one job, so of two overlapping calls the second finds the phase
        // taken and fails with busy.
        if (core->phase != Phase::idle)
            fail(OnDeviceSpeechErrorKind::busy);
        core->phase = Phase::preparing;
        return ++core->generation;
    };
    const std::uint64_t token = co_await async::onExecutor(*m_executor, begin);

    // The error is carried out of the try block because C++ does not allow co_await inside a catch
    // handler, and the phase must be given back before rethrowing.
    std::exception_ptr failure;
    try {
        auto resolve = [core = m_core, localeID, token] {
            std::string locale = core->resolveLocale(localeID);
            core->resumeCheck(token);
            return Begun{token, std::move(locale), core->decoder};
        };
        const Begun begun = co_await async::onExecutor(*m_executor, resolve);

        // No time bound is passed, since a download may take arbitrarily long. A cancel in the
        // meantime waits for this thread within its own bound and then replaces it.
        async::BoundedCall install{begun.decoder,
                                   [engine = m_core->engine, locale = begun.locale, progress] {
                                       engine->installAssets(locale, [progress](std::optional<double> value) {
                                           // Out-of-range fractions are clamped, so 1.2 is
                                           // reported as 1.0; an absent value is passed on as
                                           // unknown progress.
                                           if (progress)
                                               progress(value ? std::optional(std::clamp(*value, 0.0, 1.0))
                                                              : std::nullopt);
                                       });
                                   },
                                   std::nullopt};
        co_await install;

        auto check = [core = m_core, locale = begun.locale, token] {
            core->resumeCheck(token);
            // The engine is asked again, and completion is reported only after it confirms that
            // the assets are installed.
            if (core->engine->assetStatus(locale) != AssetInventoryStatus::installed)
                fail(OnDeviceSpeechErrorKind::assetsMissing);
        };
        co_await async::onExecutor(*m_executor, check);
        if (progress)
            progress(1.0);
    } catch (...) {
        failure = std::current_exception();
    }
    auto end = [core = m_core, token] {
        // With another generation current, the phase belongs to the cancel or the later operation
        // that raised it.
        if (core->generation == token)
            core->phase = Phase::idle;
    };
    co_await async::onExecutor(*m_executor, end);
    if (failure)
        std::rethrow_exception(failure);
}

// Sets up the recognition on the executor, opens the engine session on the decoder thread, and
// hands out the stream only once the phase is running. A failure on the way tears down what was
// built and is then rethrown.
QCoro::Task<OnDeviceSpeechResultStream> OnDeviceSpeechRuntime::start(std::string localeID)
{
    auto begin = [core = m_core] {
        if (core->phase != Phase::idle)
            fail(OnDeviceSpeechErrorKind::busy);
        core->phase = Phase::starting;
        return ++core->generation;
    };
    const std::uint64_t token = co_await async::onExecutor(*m_executor, begin);

    std::exception_ptr failure;
    try {
        struct Made {
            std::shared_ptr<Recognition> recognition;
            std::string locale;
        };
        auto make = [core = m_core, localeID, token, executor = std::weak_ptr(m_executor)] {
            const std::string locale = core->resolveLocale(localeID);
            // The checks that can refuse the start come before the converter, recognition and
            // channel are created.
            core->resumeCheck(token);
            if (core->engine->assetStatus(locale) != AssetInventoryStatus::installed)
                fail(OnDeviceSpeechErrorKind::assetsMissing);
            const auto format = core->engine->bestAvailableAudioFormat(locale);
            if (!format)
                fail(OnDeviceSpeechErrorKind::audioFormat);
            core->converter.emplace(*format);
            core->emittedFrames = 0;
            core->resultFailure = nullptr;
            auto rec = std::make_shared<Recognition>();
            rec->token = token;
            rec->decoder = core->decoder;
            rec->sampleRate = format->sampleRate;
            core->recognition = rec;
            core->output = std::make_shared<OnDeviceSpeechResultChannel>();
            // A consumer that stops early cancels the recognition, if it is still this one.
            core->output->onTermination([weak = std::weak_ptr(core), executor, token] {
                // The core owns the channel that stores this handler, so a strong reference to the
                // core would form a cycle. The handler itself only posts, because it runs on
                // whatever thread stopped the stream.
                auto executorNow = executor.lock();
                if (!executorNow)
                    return;
                executorNow->post([weak, token] {
                    auto c = weak.lock();
                    if (!c || c->generation != token)
                        return;
                    // Teardown without a coroutine: the consumer is gone and nobody awaits it.
                    ++c->generation;
                    if (c->recognition) {
                        c->recognition->cancelled = true;
                        // The copy keeps the recognition alive past reset() below, until the
                        // decoder thread has released its session.
                        auto ended = c->recognition;
                        ended->decoder->post([ended] { ended->session.reset(); });
                    }
                    if (c->output)
                        c->output->finish(std::make_exception_ptr(CancelledError()));
                    c->reset();
                });
            });
            return Made{rec, locale};
        };
        const Made made = co_await async::onExecutor(*m_executor, make);

        async::BoundedCall open{made.recognition->decoder,
                                [engine = m_core->engine, rec = made.recognition, locale = made.locale] {
                                    auto session = engine->open(locale);
                                    // If a cancel came while the engine was opening, the new
                                    // session is dropped here, on the decoder thread, and not
                                    // stored in a recognition already torn down.
                                    if (!rec->cancelled)
                                        rec->session = std::move(session);
                                },
                                std::nullopt};
        co_await open;

        auto run = [core = m_core, token] {
            // The generation is checked before the phase changes; otherwise a start that was
            // cancelled while opening could mark a torn-down core as running.
            core->resumeCheck(token);
            if (!core->recognition || !core->recognition->session)
                throw CancelledError();
            core->phase = Phase::running;
            return OnDeviceSpeechResultStream(core->output->state());
        };
        co_return co_await async::onExecutor(*m_executor, run);
    } catch (...) {
        failure = std::current_exception();
    }
    auto current = [core = m_core, token] { return core->generation == token; };
    // Cancelling is right only while this start is still the current one. Otherwise its teardown
    // has already begun elsewhere, and a cancel here could end a newer recognition.
    if (co_await async::onExecutor(*m_executor, current))
        co_await cancel(std::make_exception_ptr(CancelledError()));
    // The caller receives the original error; the CancelledError above is for the stream.
    std::rethrow_exception(failure);
}

// Converts and queues the samples without waiting for them to be decoded. The return value tells
// the caller how much audio this call pushed out unheard and how much is waiting, both in seconds.
QCoro::Task<OnDeviceSpeechRuntime::Appended> OnDeviceSpeechRuntime::appendAudio(std::vector<float> samples)
{
    auto job = [core = m_core, samples = std::move(samples)] {
        if (core->phase != Phase::running || !core->converter)
            fail(OnDeviceSpeechErrorKind::notRunning);
        if (core->resultFailure)
            std::rethrow_exception(core->resultFailure);
        std::int64_t skipped = 0;
        std::int64_t pending = 0;
        for (auto& buffer : core->converter->makeAnalyzerBuffers(samples)) {
            const auto [dropped, waiting] = core->enqueue(std::move(buffer));
            // Skipped frames add up over the buffers, while the pending count already includes the
            // earlier ones, so its last value stands.
            skipped += dropped;
            pending = waiting;
        }
        const double rate = core->converter->outputFormat().sampleRate;
        // At 16000 Hz, 4000 skipped and 8000 pending frames give 0.25 s and 0.5 s.
        return Appended{static_cast<double>(skipped) / rate, static_cast<double>(pending) / rate};
    };
    co_return co_await async::onExecutor(*m_executor, job);
}

// Flushes the converter, lets the decoder work through the queue within the engine bound, then
// closes the stream normally. On an idle runtime it does nothing; during start, prepare or another
// finish it fails with busy. Any later failure ends in a teardown before it is rethrown.
QCoro::Task<> OnDeviceSpeechRuntime::finish()
{
    enum class Next { done, cancelOnly, finalize };
    struct Begun {
        Next next = Next::done;
        std::uint64_t token = 0;
        std::shared_ptr<Recognition> recognition;
        std::exception_ptr failure;
    };
    auto begin = [core = m_core] {
        Begun begun;
        if (core->phase == Phase::idle)
            return begun;
        if (core->phase != Phase::running || !core->recognition || !core->converter)
            fail(OnDeviceSpeechErrorKind::busy);
        core->phase = Phase::finishing;
        begun.token = core->generation;
        begun.recognition = core->recognition;
        try {
            // Asks the converter for what it still holds back and queues it as the last audio.
            // This has to come before endInput, after which enqueue would throw.
            if (!core->converter->finished) {
                core->converter->finished = true;
                for (auto& buffer : core->converter->convertBuffer(std::nullopt, true))
                    core->enqueue(std::move(buffer));
            }
            core->endInput();
        } catch (...) {
            // Returned instead of thrown, so that the token travels with the error and the
            // teardown at the end can check it.
            begun.failure = std::current_exception();
            return begun;
        }
        begun.next = core->emittedFrames == 0 ? Next::cancelOnly : Next::finalize;
        return begun;
    };
    const Begun begun = co_await async::onExecutor(*m_executor, begin);
    if (begun.next == Next::done && !begun.failure)
        co_return;
    if (begun.next == Next::cancelOnly) {
        // No audio ever reached the queue, so there is no utterance to settle. A null reason gives
        // the consumer a normal end.
        co_await cancel(nullptr);
        co_return;
    }

    std::exception_ptr failure = begun.failure;
    if (!failure) {
        try {
            // Decodes what is still queued (after any drain already scheduled), then settles the last utterance.
            auto rec = begun.recognition;
            auto sink = rec->placing(m_core->sinkFor(begun.token));
            async::BoundedCall finalize{rec->decoder,
                                        [rec, sink] {
                                            for (;;) {
                                                AudioBuffer buffer;
                                                {
                                                    const std::lock_guard lock(rec->mutex);
                                                    // Tested before `cancelled`, because a failing drain
                                                    // sets both and its error should win over
                                                    // CancelledError.
                                                    if (rec->failed)
                                                        return; // reported from resultFailure
                                                    if (rec->cancelled || !rec->session)
                                                        throw CancelledError();
                                                    if (rec->pending.empty())
                                                        break;
                                                    buffer = rec->takeNext();
                                                }
                                                rec->session->process(buffer, sink);
                                            }
                                            // Reached only through the break above, with the queue
                                            // empty, so the engine settles its last utterance
                                            // after hearing all the audio that was kept.
                                            rec->session->finish(sink);
                                        },
                                        m_options.engineBound};
            const bool ended = co_await finalize;
            if (!ended) {
                // Must be set before the cancel below runs, which reads it to decide which decoder
                // to wait for.
                rec->abandoned = true;
                auto replace = [core = m_core, rec] {
                    // Skipped when a concurrent cancel has already put a new decoder in place.
                    if (core->decoder == rec->decoder) {
                        abandon(std::move(core->decoder));
                        core->decoder = std::make_shared<SerialExecutor>();
                    }
                };
                co_await async::onExecutor(*m_executor, replace);
                throw OnDeviceSpeechError(OnDeviceSpeechErrorKind::finishTimedOut);
            }
            auto end = [core = m_core, token = begun.token] {
                core->resumeCheck(token);
                // A failing drain posted its report from the decoder thread before the finalize
                // job could run there, so the reason has arrived by now.
                if (core->resultFailure)
                    std::rethrow_exception(core->resultFailure);
                // The results of the finalize job were posted to this executor ahead of this job,
                // so they are in the channel before it closes.
                if (core->output)
                    core->output->finish();
                // Held across reset() so that the session is released on the decoder thread and
                // not here.
                auto done = core->recognition;
                core->reset();
                if (done)
                    done->decoder->post([done] { done->session.reset(); });
            };
            co_await async::onExecutor(*m_executor, end);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    auto current = [core = m_core, token = begun.token] { return core->generation == token; };
    if (co_await async::onExecutor(*m_executor, current))
        co_await cancel(std::make_exception_ptr(CancelledError()));
    std::rethrow_exception(failure);
}

// Ends the stream with `reason`, or normally when that is null, and waits within the engine bound
// for the decoder to let go of the session. It also interrupts a prepare or start in progress,
// whose next generation check then throws. Calls made while a teardown is running join its wait
// and leave the cleaning up to it.
QCoro::Task<> OnDeviceSpeechRuntime::cancel(std::exception_ptr reason)
{
    struct Begun {
        bool waitOnly = false;
        std::uint64_t token = 0;
        std::shared_ptr<SerialExecutor> waitOn;
        std::shared_ptr<Recognition> recognition;
    };
    auto begin = [core = m_core, reason] {
        Begun begun;
        if (core->shutdown) {
            begun.waitOnly = true;
            begun.waitOn = core->shutdown;
            return begun;
        }
        // Raised first, so that results and reports already queued on the executor are ignored
        // when their turn comes.
        begun.token = ++core->generation;
        begun.recognition = core->recognition;
        if (begun.recognition) {
            begun.recognition->cancelled = true;
            const std::lock_guard lock(begun.recognition->mutex);
            begun.recognition->inputEnded = true;
            // Clearing the queue spares the decoder the audio that nobody will read; at most the
            // buffer in its hands is finished.
            begun.recognition->pending.clear();
            begun.recognition->pendingFrames = 0;
        }
        if (core->output)
            core->output->finish(reason);
        core->reset();
        // Set after reset(), which leaves the phase idle. Until the decoder is released, start()
        // and prepare() therefore fail with busy.
        core->phase = Phase::finishing;
        // A decoder given up on is not waited for again.
        if (begun.recognition && !begun.recognition->abandoned)
            begun.waitOn = begun.recognition->decoder;
        else
            begun.waitOn = core->decoder;
        core->shutdown = begun.waitOn;
        return begun;
    };
    const Begun begun = co_await async::onExecutor(*m_executor, begin);

    auto rec = begun.recognition;
    // The job queues behind whatever the decoder is doing, so its completion shows that the engine
    // call before it has returned. For a joining caller it does nothing else.
    async::BoundedCall shutdown{begun.waitOn,
                                [rec, waitOnly = begun.waitOnly] {
                                    // An abandoned decoder may still be inside its session: leave it to that thread.
                                    if (!waitOnly && rec && !rec->abandoned)
                                        rec->session.reset();
                                },
                                m_options.engineBound};
    const bool ended = co_await shutdown;
    if (begun.waitOnly)
        co_return;
    auto end = [core = m_core, token = begun.token, ended, waitOn = begun.waitOn] {
        // The decoder did not return within the bound: it is left to finish alone and a fresh
        // thread takes its place. The comparison avoids discarding a decoder that has already been
        // replaced.
        if (!ended && core->decoder == waitOn) {
            abandon(std::move(core->decoder));
            core->decoder = std::make_shared<SerialExecutor>();
        }
        // Cleared so that the next cancel begins a teardown of its own instead of waiting on this
        // one.
        if (core->shutdown == waitOn)
            core->shutdown.reset();
        if (core->generation == token)
            core->reset();
    };
    co_await async::onExecutor(*m_executor, end);
}

} // namespace parlune::speech
