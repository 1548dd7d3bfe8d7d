// PulseAudio client for system-audio capture: a threaded main loop per connection, the default
// sink's monitor source recorded as float32, and a subscription that keeps the record stream on the
// monitor of whatever sink is the default.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "platform/audio_capture/SystemAudioCapture.h"

namespace parlune::audio_capture {
namespace {

// Turns PulseAudio's callback-driven client API into blocking calls that throw and a stream that
// pushes buffers to its output. Caller threads hold LoopLock while they touch a connection's
// context or stream; waiting gives the lock up until a callback signals, and callbacks run on the
// loop thread with it held. Source lookup chains three requests over a short-lived connection,
// while a stream keeps its own from start to stop. After start, server events, moves and lookup
// replies work together to re-target the same record stream, sharing flags under that one lock.
class LoopLock {
public:
    // Must run off the loop thread: callbacks hold the lock already, and libpulse forbids taking
    // it there.
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    // Borrowed, so the lock has to go out of scope before the loop is freed.
    pa_threaded_mainloop* m_loop;
};

std::string describe(int error)
{
    return pa_strerror(error);
}

// Clamps to between zero and one day before scaling, so a negative or huge setting cannot overflow
// the unsigned result: 5 s gives 5,000,000, and -1 gives 0, a deadline that is due at once.
pa_usec_t microseconds(double seconds)
{
    return static_cast<pa_usec_t>(std::clamp(seconds, 0.0, 86400.0) * 1e6);
}

// Kept apart because callers react differently: wait() throws on timedOut alone, while after
// contextFailed the caller finds its lookup unfilled or its stream not ready.
enum class WaitResult { done, contextFailed, timedOut };

// One connected context on its own threaded main loop.
class Connection {
public:
    // Returns only with a ready context. Each failure path releases what exists so far by hand,
    // because the destructor does not run for an object whose constructor throws.
    explicit Connection(const PulseAudioOptions& options) : m_replyTimeout(microseconds(options.replyTimeoutSeconds))
    {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop)
            throw AudioCaptureError(AudioCaptureErrorKind::connectionFailed,
                                    "Could not connect to the sound server: out of memory.");
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), options.clientName.c_str());
        if (!m_context) {
            pa_threaded_mainloop_free(m_loop);
            throw AudioCaptureError(AudioCaptureErrorKind::connectionFailed,
                                    "Could not connect to the sound server: out of memory.");
        }
        // Installed before the loop thread starts, so it needs no lock and no state change can be
        // missed.
        pa_context_set_state_callback(m_context, &Connection::onState, this);
        if (pa_threaded_mainloop_start(m_loop) < 0) {
            pa_context_unref(m_context);
            pa_threaded_mainloop_free(m_loop);
            throw AudioCaptureError(AudioCaptureErrorKind::connectionFailed,
                                    "Could not connect to the sound server: the event thread did not start.");
        }

        // The outcome is carried out of the locked scope because teardown() stops the loop, which
        // must happen with the lock released.
        int error = PA_OK;
        bool timedOut = false;
        {
            LoopLock lock(m_loop);
            const char* server = options.serverAddress.empty() ? nullptr : options.serverAddress.c_str();
            // Never spawn a server of our own: capture only makes sense against the session's server.
            if (pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                error = pa_context_errno(m_context);
            } else {
                const auto timeoutUs = microseconds(options.connectTimeoutSeconds);
                // The timer takes an absolute monotonic time: a 5 s timeout fires at now +
                // 5,000,000 µs. Without it, a server that accepts the connection and stays silent
                // would hold the wait below.
                pa_time_event* timer =
                    pa_context_rttime_new(m_context, pa_rtclock_now() + timeoutUs, &Connection::onTimeout, this);
                // A wake-up does not say what changed, so each pass checks the state again. Ready
                // is tested before the timeout, so a connection that completes just as the timer
                // fires still counts.
                for (;;) {
                    const pa_context_state_t state = pa_context_get_state(m_context);
                    if (state == PA_CONTEXT_READY)
                        break;
                    if (!PA_CONTEXT_IS_GOOD(state)) {
                        error = pa_context_errno(m_context);
                        // A failed context without an error number would otherwise pass the check
                        // after this block as a success.
                        if (error == PA_OK)
                            error = PA_ERR_CONNECTIONREFUSED;
                        break;
                    }
                    if (m_timedOut) {
                        timedOut = true;
                        break;
                    }
                    // Releases the lock while asleep, which is what lets the loop thread make
                    // progress and run the callbacks that signal.
                    pa_threaded_mainloop_wait(m_loop);
                }
                if (timer)
                    pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
            }
        }
        if (error != PA_OK || timedOut) {
            teardown();
            // After a timeout the error is still PA_OK, so it skips this branch and gets its own
            // text below.
            if (error == PA_ERR_ACCESS)
                throw AudioCaptureError(AudioCaptureErrorKind::accessDenied,
                                        "The sound server refused access to system audio.");
            throw AudioCaptureError(AudioCaptureErrorKind::connectionFailed,
                                    "Could not connect to the sound server: " +
                                        (timedOut ? std::string("timed out") : describe(error)) + ".");
        }
    }

    // Joins the loop thread, so it must run neither on that thread nor with the lock held.
    ~Connection() { teardown(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }

    // Waits (main-loop lock held) until `done()` holds, the context fails, or the server has not
    // answered within the reply timeout: a server that stops answering must not hold up its
    // caller, nor a later stop.
    template <class Done>
    WaitResult waitFor(Done done)
    {
        // Lives in this frame, one per wait, so an earlier expiry cannot leak into a later wait.
        // The timer that points at it is freed under the lock before the frame ends.
        struct Deadline {
            pa_threaded_mainloop* loop;
            bool expired = false;
            static void onExpiry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* raw)
            {
                auto* deadline = static_cast<Deadline*>(raw);
                deadline->expired = true;
                pa_threaded_mainloop_signal(deadline->loop, 0);
            }
        } deadline{m_loop};
        pa_time_event* timer =
            pa_context_rttime_new(m_context, pa_rtclock_now() + m_replyTimeout, &Deadline::onExpiry, &deadline);
        WaitResult result = WaitResult::done;
        // Completion is tested first: an answer that has arrived wins over a context failure or an
        // expiry seen in the same wake-up.
        while (!done()) {
            // This is noticed only if the context's state callback signals the loop, so any
            // callback that replaces onState has to signal too.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
                result = WaitResult::contextFailed;
                break;
            }
            // If no timer could be made, the wait gives up at once instead of sleeping without a
            // limit.
            if (deadline.expired || !timer) {
                result = WaitResult::timedOut;
                break;
            }
            pa_threaded_mainloop_wait(m_loop);
        }
        if (timer)
            pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
        return result;
    }

    // Waits (main-loop lock held) until `op` completes or the context dies; consumes `op`. Throws
    // AudioCaptureError when the server gives no answer in time.
    void wait(pa_operation* op)
    {
        // Null means the request could not be issued. The caller's lookup then keeps its defaults,
        // which its own checks reject.
        if (!op)
            return;
        // A context failure ends the wait without a throw; libpulse cancels the operations of a
        // failed context itself, so only the timeout needs the explicit cancel.
        const WaitResult result = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (result == WaitResult::timedOut)
            pa_operation_cancel(op); // its callback points into the caller's frame
        // Dropped before the throw, or the reference would leak on a timeout.
        pa_operation_unref(op);
        if (result == WaitResult::timedOut)
            throw AudioCaptureError(AudioCaptureErrorKind::connectionFailed, "The sound server stopped answering.");
    }

    // Needs the main-loop lock. It reads the context's latest error, so call it before another
    // request can replace that value.
    std::string lastError() const { return describe(pa_context_errno(m_context)); }

private:
    static void onState(pa_context*, void* self)
    {
        // Zero means the loop thread does not wait for the woken thread to accept the signal; a
        // nonzero value would block it until pa_threaded_mainloop_accept is called.
        pa_threaded_mainloop_signal(static_cast<Connection*>(self)->m_loop, 0);
    }
    static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
    {
        auto* connection = static_cast<Connection*>(self);
        connection->m_timedOut = true;
        pa_threaded_mainloop_signal(connection->m_loop, 0);
    }

    // Takes the connection down in a fixed order: silence the callbacks, disconnect, release the
    // lock, join the thread, free the loop. Once a stream has started, the callbacks point at that
    // stream, so they are cleared before the disconnect changes the context's state.
    void teardown()
    {
        if (!m_loop)
            return;
        {
            LoopLock lock(m_loop);
            if (m_context) {
                pa_context_set_state_callback(m_context, nullptr, nullptr);
                pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
                pa_context_disconnect(m_context);
                pa_context_unref(m_context);
                m_context = nullptr;
            }
        }
        // Waits for the loop thread to exit, which would deadlock if this thread still held the
        // lock. No callback can run after it.
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }

    pa_usec_t m_replyTimeout;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    // Set on the loop thread with its lock held; the constructor's connect loop is its one reader.
    bool m_timedOut = false;
};

// The lookup structs are filled in by C callbacks through their void pointer. They carry the
// connection so the callback can wake the waiter, and copy strings because the server's info is
// valid only during the callback.
struct ServerLookup {
    Connection* connection = nullptr;
    std::string defaultSink;
};

// The defaults mean "no answer"; the index is kept so that the source's answer can be matched
// against this sink.
struct SinkLookup {
    Connection* connection = nullptr;
    bool found = false;
    std::string name;
    std::string monitorSourceName;
    std::string description;
    uint32_t index = PA_INVALID_INDEX;
};

struct SourceLookup {
    Connection* connection = nullptr;
    bool found = false;
    // Remains invalid for a source that monitors no sink, such as a microphone.
    uint32_t monitorOfSink = PA_INVALID_INDEX;
};

// Recognises native-endian formats only; a byte-swapped float stream maps to other, so a reader
// does not misread its bytes.
SampleFormat formatOf(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_FLOAT32NE: return SampleFormat::float32;
    case PA_SAMPLE_S16NE: return SampleFormat::int16;
    case PA_SAMPLE_S32NE: return SampleFormat::int32;
    default: return SampleFormat::other;
    }
}

// Records through a connection of its own. Until start() has succeeded, failures are thrown;
// afterwards they go to the output, at most once.
class PulseAudioStream final : public SystemAudioStream {
public:
    PulseAudioStream(PulseAudioOptions options, CaptureSource source, StreamConfiguration configuration,
                     AudioStreamOutput& output)
        : m_options(std::move(options)), m_source(std::move(source)), m_configuration(configuration), m_output(output)
    {
    }
    ~PulseAudioStream() override { stop(); }

    void start() override
    {
        // Stored in the member before anything can fail, so that after a throw stop() or the
        // destructor still finds the connection to close.
        m_connection = std::make_unique<Connection>(m_options);
        pa_context* context = m_connection->context();
        // Held until start() ends and given up only inside waitFor, so callbacks cannot interleave
        // with the setup steps.
        LoopLock lock(m_connection->loop());

        // Describes what the client wants, not what the sink plays: the server resamples and
        // mixes, so a 44.1 kHz stereo sink can still arrive as 16 kHz mono.
        pa_sample_spec sampleFormat{};
        sampleFormat.format = PA_SAMPLE_FLOAT32NE;
        sampleFormat.rate = static_cast<uint32_t>(std::lround(m_configuration.sampleRate));
        sampleFormat.channels = static_cast<uint8_t>(m_configuration.channelCount);
        pa_channel_map map;
        // The spec is checked first because the channel map call requires a valid channel count.
        if (!pa_sample_spec_valid(&sampleFormat) ||
            !pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT))
            fail("Could not create the system audio stream: unsupported format.");

        m_stream = pa_stream_new(context, "System audio", &sampleFormat, &map);
        if (!m_stream)
            fail("Could not create the system audio stream: " + m_connection->lastError() + ".");
        // Set before connecting, so no event of the new stream is missed.
        pa_stream_set_state_callback(m_stream, &PulseAudioStream::onStreamState, this);
        pa_stream_set_read_callback(m_stream, &PulseAudioStream::onRead, this);
        pa_stream_set_moved_callback(m_stream, &PulseAudioStream::onMoved, this);
        // Replaces the connection's own state callback; onContextState therefore signals the loop
        // as well as reporting a lost server.
        pa_context_set_state_callback(context, &PulseAudioStream::onContextState, this);

        pa_buffer_attr attributes{};
        // The value -1 leaves a field to the server. A record stream is governed by maxlength and
        // fragsize; the others apply to playback.
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = static_cast<uint32_t>(-1);
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        // Sets the delivery size: 0.05 s at 16 kHz mono float is 800 frames of 4 bytes, so 3,200
        // bytes.
        attributes.fragsize = static_cast<uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(m_configuration.fragmentSeconds * 1e6), &sampleFormat));
        m_targetMonitor = m_source.monitorSourceName;
        // An error here is an immediate local one; a refusal by the server shows up later as a
        // failed stream state.
        if (pa_stream_connect_record(m_stream, m_targetMonitor.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
            fail("Could not start the system audio stream: " + m_connection->lastError() + ".");
        const WaitResult started = m_connection->waitFor([this] {
            const pa_stream_state_t state = pa_stream_get_state(m_stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        // Handled apart from the state check because a silent server leaves no error number to
        // describe.
        if (started == WaitResult::timedOut)
            fail("Could not start the system audio stream: the sound server stopped answering.");
        // Covers both a failed stream and a lost context.
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY)
            fail("Could not start the system audio stream: " + m_connection->lastError() + ".");

        pa_context_set_subscribe_callback(context, &PulseAudioStream::onServerEvent, this);
        // Dropping the handle does not cancel the request, which stays in flight on the context.
        if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
            pa_operation_unref(op);
        // From here on buffers are delivered and failures reported. Set earlier, a failed start
        // could be both thrown and reported.
        m_running = true;
        // The default may have changed since the source was resolved.
        followDefaultSink();
    }

    // The first call drops the connection, so a second one returns at once; after a failed start
    // it closes what start() left behind.
    void stop() noexcept override
    {
        if (!m_connection)
            return;
        {
            LoopLock lock(m_connection->loop());
            m_running = false;
            m_stopping = true;
            releaseStream();
        }
        // Done outside the lock scope, since it joins the loop thread. When it returns, no
        // callback can still be running.
        m_connection.reset();
    }

private:
    // Needs the main-loop lock. The message is built by the caller before the stream is released,
    // so it still carries the error of the call that failed. The connection is left for stop().
    [[noreturn]] void fail(const std::string& message)
    {
        releaseStream();
        throw AudioCaptureError(AudioCaptureErrorKind::streamFailed, message);
    }

    // Main-loop lock held.
    void releaseStream()
    {
        if (!m_stream)
            return;
        // Callbacks go first, because the disconnect finishes asynchronously and a late event
        // would reach an object that may be gone.
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        // The lookup callbacks test this for null, so a reply that arrives after the release does
        // nothing.
        m_stream = nullptr;
    }

    // A lost server fails the context and the stream alike, so two callbacks may arrive for one
    // event; m_reported lets the first through. The flags are set before the output is called.
    void reportFailure(const std::string& description)
    {
        if (!m_running || m_stopping || m_reported)
            return;
        m_reported = true;
        m_running = false;
        m_output.didStopWithError(description);
    }

    static void onContextState(pa_context* context, void* raw)
    {
        auto* self = static_cast<PulseAudioStream*>(raw);
        // Wakes a start() that is still waiting, whatever the new state is.
        pa_threaded_mainloop_signal(self->m_connection->loop(), 0);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            self->reportFailure("Lost the connection to the sound server (" + describe(pa_context_errno(context)) +
                                ").");
    }

    static void onStreamState(pa_stream* stream, void* raw)
    {
        auto* self = static_cast<PulseAudioStream*>(raw);
        pa_threaded_mainloop_signal(self->m_connection->loop(), 0);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            self->reportFailure("The system audio stream stopped (" +
                                describe(pa_context_errno(self->m_connection->context())) + ").");
    }

    // Drains the fragments that are ready and hands each one on without copying; the buffer points
    // into libpulse's memory until the drop below.
    static void onRead(pa_stream* stream, size_t, void* raw)
    {
        auto* self = static_cast<PulseAudioStream*>(raw);
        const pa_sample_spec* sampleFormat = pa_stream_get_sample_spec(stream);
        const size_t frameBytes = sampleFormat ? pa_frame_size(sampleFormat) : 0;
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            // Zero bytes means there is nothing to read, and such an empty peek must not be
            // followed by a drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            // A hole (data == nullptr) carries no samples; audio that arrives while the stream sits on
            // a device other than the output monitor is not system audio and is dropped.
            if (data && self->m_onMonitor && self->m_running && frameBytes > 0) {
                AudioBuffer buffer;
                buffer.data = data;
                buffer.byteCount = bytes;
                // 3,200 bytes of mono float make 800 frames.
                buffer.frameCount = static_cast<std::int64_t>(bytes / frameBytes);
                buffer.sampleRate = sampleFormat->rate;
                buffer.channelCount = sampleFormat->channels;
                buffer.format = formatOf(sampleFormat->format);
                self->m_output.didOutputAudioBuffer(buffer);
            }
            // Runs for skipped fragments too; otherwise peek would return the same one again and
            // the loop would not end.
            pa_stream_drop(stream);
        }
    }

    // Also called after a move this class asked for. Then m_targetMonitor already names the new
    // device and nothing happens here, so only an unrequested move holds back audio.
    static void onMoved(pa_stream* stream, void* raw)
    {
        auto* self = static_cast<PulseAudioStream*>(raw);
        const char* device = pa_stream_get_device_name(stream);
        // The server moves a record stream to its fallback source (possibly a microphone) when the
        // monitored device goes away; hold the audio back until we are on a monitor again.
        if (!device || self->m_targetMonitor != device) {
            self->m_onMonitor = false;
            self->followDefaultSink();
        }
    }

    static void onServerEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* raw)
    {
        // The event type packs a facility and a kind of change into one value; the mask isolates
        // the facility. A new default sink arrives as a server event.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
            static_cast<PulseAudioStream*>(raw)->followDefaultSink();
    }

    // Asks for the default sink and moves the stream to its monitor when it records elsewhere.
    // Runs on the main-loop thread or with its lock held.
    void followDefaultSink()
    {
        // First of three asynchronous steps: server info names the default sink, its sink info
        // names the monitor, then the stream is moved. Nothing waits here, because the loop thread
        // must not block on its own replies.
        if (pa_operation* op =
                pa_context_get_server_info(m_connection->context(), &PulseAudioStream::onServerInfo, this))
            pa_operation_unref(op);
    }

    static void onServerInfo(pa_context* context, const pa_server_info* info, void* raw)
    {
        auto* self = static_cast<PulseAudioStream*>(raw);
        // With no default sink the stream stays where it is until the next server event asks
        // again.
        if (!info || !info->default_sink_name || !self->m_stream)
            return;
        if (pa_operation* op = pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                                &PulseAudioStream::onDefaultSink, self))
            pa_operation_unref(op);
    }

    // Called once with the sink and again with a nonzero eol and no info, which ends the list or
    // reports an error.
    static void onDefaultSink(pa_context* context, const pa_sink_info* info, int eol, void* raw)
    {
        auto* self = static_cast<PulseAudioStream*>(raw);
        if (eol != 0 || !info || !info->monitor_source_name || !self->m_stream)
            return;
        const char* device = pa_stream_get_device_name(self->m_stream);
        // Updated before the move is requested, so that onMoved recognises the new device as
        // intended.
        self->m_targetMonitor = info->monitor_source_name;
        self->m_source.sinkName = info->name ? info->name : "";
        self->m_source.monitorSourceName = info->monitor_source_name;
        self->m_source.description = info->description ? info->description : "";
        // Already in place, as is usual right after start(). Setting the flag resumes delivery if
        // an earlier move had suspended it.
        if (device && self->m_targetMonitor == device) {
            self->m_onMonitor = true;
            return;
        }
        // For a record stream the index identifies its source output on the server, which is what
        // gets moved.
        if (pa_operation* op =
                pa_context_move_source_output_by_name(context, pa_stream_get_index(self->m_stream),
                                                      info->monitor_source_name, &PulseAudioStream::onMoveDone, self))
            pa_operation_unref(op);
    }

    // Success lets audio through again; failure ends the stream with an error, since it could not
    // be put on the default output's monitor.
    static void onMoveDone(pa_context* context, int success, void* raw)
    {
        auto* self = static_cast<PulseAudioStream*>(raw);
        if (success)
            self->m_onMonitor = true;
        else
            self->reportFailure("Could not follow the new output device (" + describe(pa_context_errno(context)) +
                                ").");
    }

    PulseAudioOptions m_options;
    CaptureSource m_source;
    StreamConfiguration m_configuration;
    AudioStreamOutput& m_output;
    std::unique_ptr<Connection> m_connection;
    pa_stream* m_stream = nullptr;
    // The monitor the stream is meant to record, compared with the device it really sits on.
    std::string m_targetMonitor;
    // Touched on the main-loop thread or with its lock held.
    bool m_onMonitor = true;
    bool m_running = false;
    // Set by stop() and not cleared again.
    bool m_stopping = false;
    bool m_reported = false;
};

// Holds options alone; each lookup and each stream opens its own connection, so they do not share
// a loop or a lock.
class PulseAudioCapture final : public SystemAudioCapture {
public:
    explicit PulseAudioCapture(PulseAudioOptions options) : m_options(std::move(options)) {}

    CaptureSource resolveSource() override
    {
        Connection connection(m_options);
        // Declared after the connection and therefore destroyed before it, on a throw too: the
        // lock is released before the connection joins its thread.
        LoopLock lock(connection.loop());
        pa_context* context = connection.context();

        ServerLookup server;
        server.connection = &connection;
        // The lambda captures nothing, so it converts to a C function pointer; its result travels
        // through raw. Passing the address of a local works because wait() returns only once the
        // operation has ended.
        connection.wait(pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* raw) {
                auto* result = static_cast<ServerLookup*>(raw);
                if (info && info->default_sink_name)
                    result->defaultSink = info->default_sink_name;
                pa_threaded_mainloop_signal(result->connection->loop(), 0);
            },
            &server));
        const std::string& defaultSink = server.defaultSink;
        if (defaultSink.empty())
            throw AudioCaptureError(AudioCaptureErrorKind::noOutputDevice,
                                    "No output device was found to capture system audio from.");

        SinkLookup sink;
        sink.connection = &connection;
        connection.wait(pa_context_get_sink_info_by_name(
            context, defaultSink.c_str(),
            [](pa_context*, const pa_sink_info* info, int, void* raw) {
                auto* result = static_cast<SinkLookup*>(raw);
                // The closing call of the list carries no info and must leave the stored answer
                // untouched.
                if (info) {
                    result->found = true;
                    result->name = info->name ? info->name : "";
                    result->monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
                    result->description = info->description ? info->description : "";
                    result->index = info->index;
                }
                pa_threaded_mainloop_signal(result->connection->loop(), 0);
            },
            &sink));
        if (!sink.found || sink.monitorSourceName.empty())
            throw AudioCaptureError(AudioCaptureErrorKind::noOutputDevice,
                                    "No output device was found to capture system audio from.");

        // Looks the monitor up as a source to confirm the link from both ends: its monitor_of_sink
        // has to equal the index the sink reported.
        SourceLookup source;
        source.connection = &connection;
        connection.wait(pa_context_get_source_info_by_name(
            context, sink.monitorSourceName.c_str(),
            [](pa_context*, const pa_source_info* info, int, void* raw) {
                auto* result = static_cast<SourceLookup*>(raw);
                if (info) {
                    result->found = true;
                    result->monitorOfSink = info->monitor_of_sink;
                }
                pa_threaded_mainloop_signal(result->connection->loop(), 0);
            },
            &source));
        // Only a monitor of the output device carries what the computer plays; anything else could
        // be a microphone.
        if (!source.found || source.monitorOfSink == PA_INVALID_INDEX || source.monitorOfSink != sink.index)
            throw AudioCaptureError(AudioCaptureErrorKind::notAMonitor,
                                    "The output device offers no monitor of its sound.");
        return CaptureSource{sink.name, sink.monitorSourceName, sink.description};
    }

    std::unique_ptr<SystemAudioStream> makeStream(const CaptureSource& source, const StreamConfiguration& configuration,
                                                  AudioStreamOutput& output) override
    {
        // Nothing connects yet; the stream opens its connection in start().
        return std::make_unique<PulseAudioStream>(m_options, source, configuration, output);
    }

private:
    PulseAudioOptions m_options;
};

} // namespace

std::unique_ptr<SystemAudioCapture> makePulseAudioCapture(PulseAudioOptions options)
{
    return std::make_unique<PulseAudioCapture>(std::move(options));
}

} // namespace parlune::audio_capture
