/*
 * Runs system audio capture across three kinds of thread and publishes its state as properties.
 * Starts and stops pass one at a time through m_transitions, and their blocking stream work runs
 * on m_streamControl. The stream's delivery thread pushes buffers through the processor into the
 * ring that the drain methods empty, and posts level, silence and failure to the manager's event
 * loop. Each start gets a generation number, which lets a failure from an earlier stream be
 * ignored. Diagnostic saves copy recent samples first and write them on a separate executor.
 */
#include "Parlune/capture/SystemAudioCaptureManager.h"

#include "core/PropertyUpdate.h"
#include "Parlune/async/Await.h"

#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "Parlune/capture/CaptionStartupLog.h"
#include "Parlune/capture/DiagnosticAudioWriter.h"
#include "core/Paths.h"

namespace parlune::capture {
namespace {

// The clock's epoch is arbitrary, so only differences between two readings mean anything.
double steadyUptime()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fills each empty hook, so the rest of the class can call them without checking; calling an empty
// std::function would throw.
SystemAudioCaptureManager::Options withDefaults(SystemAudioCaptureManager::Options options)
{
    if (!options.console)
        options.console = console::write;
    if (!options.startupLog)
        options.startupLog = writeCaptionStartupEvent;
    if (!options.uptime)
        options.uptime = steadyUptime;
    if (!options.documentsDirectory)
        options.documentsDirectory = [] { return paths::documents(); };
    if (!options.now)
        options.now = [] { return QDateTime::currentDateTime(); };
    return options;
}

} // namespace

std::string SystemAudioCaptureError::description(SystemAudioCaptureErrorKind kind)
{
    switch (kind) {
    case SystemAudioCaptureErrorKind::noDisplay: return "No display found for screen capture.";
    case SystemAudioCaptureErrorKind::permissionDenied:
        return "The sound server refused Parlune access to what this computer plays.";
    }
    return {};
}

SystemAudioCaptureError::SystemAudioCaptureError(SystemAudioCaptureErrorKind kind) : TypedError(kind, description(kind))
{
}

std::string AudioDiagnosticError::description(AudioDiagnosticErrorKind kind)
{
    switch (kind) {
    case AudioDiagnosticErrorKind::noAudioAvailable: return "No recent system audio is available yet.";
    case AudioDiagnosticErrorKind::couldNotCreateAudioFormat: return "Could not create the diagnostic audio format.";
    case AudioDiagnosticErrorKind::couldNotCreateAudioBuffer: return "Could not create the diagnostic audio buffer.";
    }
    return {};
}

AudioDiagnosticError::AudioDiagnosticError(AudioDiagnosticErrorKind kind) : TypedError(kind, description(kind)) {}

// Receives one stream's buffers on its delivery thread. Each start gets its own, so a late failure
// of an earlier stream can be told apart from the current one.
class SystemAudioCaptureManager::StreamOutput final : public audio_capture::AudioStreamOutput {
public:
    StreamOutput(SystemAudioCaptureManager& manager, std::uint64_t generation)
        : m_manager(manager), m_generation(generation)
    {
    }

    void didOutputAudioBuffer(const audio_capture::AudioBuffer& buffer) noexcept override
    {
        // An exception leaving a noexcept function ends the program. A std::exception from
        // processing is therefore reported on the console and costs just this buffer.
        try {
            std::optional<ProcessedBatch> batch = m_manager.m_processor.process(buffer);
            if (!batch)
                return;
            // Queued with the manager as context: dropped if the manager is gone by then.
            SystemAudioCaptureManager* manager = &m_manager;
            // Only the two summary values travel to the manager's thread. The samples go into the
            // ring right here, so buffering does not wait for the event loop.
            QMetaObject::invokeMethod(
                manager, [manager, rms = batch->rms, silent = batch->isSilent] { manager->publishBatch(rms, silent); },
                Qt::QueuedConnection);
            m_manager.m_processor.ring().append(batch->samples);
        } catch (const std::exception& error) {
            m_manager.print(std::string(kConsolePrefix) + "Dropped an audio buffer: " + error.what());
        }
    }

    void didStopWithError(const std::string& description) noexcept override
    {
        try {
            m_manager.print(std::string(kConsolePrefix) + "Stream stopped with error: " + description);
            m_manager.m_processor.setStartupTiming(std::nullopt);
            SystemAudioCaptureManager* manager = &m_manager;
            // The generation is copied into the closure instead of reading it through this object,
            // which may already be destroyed when the queued call runs.
            QMetaObject::invokeMethod(
                manager,
                [manager, generation = m_generation, text = QString::fromStdString(description)] {
                    manager->handleStreamFailure(generation, text);
                },
                Qt::QueuedConnection);
        } catch (...) {
        }
    }

private:
    // The manager has to outlive the stream that calls this object; its destructor ensures that by
    // halting the stream before its members go.
    SystemAudioCaptureManager& m_manager;
    std::uint64_t m_generation;
};

// Shared between the manager and the start job, so either may drop its reference first. The output
// must exist as long as the stream does, because the stream delivers into it.
struct SystemAudioCaptureManager::ActiveStream {
    std::unique_ptr<StreamOutput> output;
    std::unique_ptr<audio_capture::SystemAudioStream> stream; // destroyed before its output
    ~ActiveStream() { halt(); }
    // Stops and destroys the stream, whoever else still holds this record.
    void halt()
    {
        // Halting again finds no stream and does nothing, so the destructor can follow an explicit
        // halt().
        if (stream) {
            stream->stop();
            stream.reset();
        }
    }
};

// Without a backend the PulseAudio one is used. The processor takes its hooks from m_options,
// which already holds the defaults, so m_options must be declared before m_processor.
SystemAudioCaptureManager::SystemAudioCaptureManager(std::shared_ptr<audio_capture::SystemAudioCapture> backend,
                                                     Options options, QObject* parent)
    : QObject(parent),
      m_backend(backend ? std::move(backend) : std::shared_ptr(audio_capture::makePulseAudioCapture())),
      m_options(withDefaults(std::move(options))), m_processor(m_options.uptime, m_options.startupLog)
{
}

SystemAudioCaptureManager::~SystemAudioCaptureManager()
{
    // The delivery thread must be gone before the buffers it writes: finish a start or stop that is
    // under way, then take down the stream, even one whose start a suspended coroutine still holds.
    m_streamControl.submit([] {}).wait();
    // Dropping the reference alone might not be enough: a suspended start can still share the
    // record, and the stream would then live on.
    if (m_active)
        m_active->halt();
    m_active.reset();
}

QCoro::Task<> SystemAudioCaptureManager::startCapture()
{
    return start(false);
}

// Unlike a fresh start, a resume skips the property and processor resets as well as the start-up
// timing and its log events.
QCoro::Task<> SystemAudioCaptureManager::resumeCapture()
{
    return start(true);
}

QCoro::Task<> SystemAudioCaptureManager::start(bool resume)
{
    // Held until this start has finished; a start or stop behind it resumes from the event loop,
    // in arrival order, and re-checks the state.
    QPointer<SystemAudioCaptureManager> self(this);
    // The ticket is a local, so the gate stays held across each suspension below and is released
    // when the coroutine ends, also by an exception.
    OperationGate::Ticket transition = co_await async::acquire(m_transitions);
    // A second start that waited behind a successful one finds capture running and returns without
    // opening another stream.
    if (!self || m_isCapturing)
        co_return;

    const double t0 = m_options.uptime();
    if (!resume) {
        m_processor.log("capture_requested");
        setErrorMessage(QString());
        setAudioLevel(0);
        setIsSilent(false);
        setHasReceivedAudio(false);
        m_processor.resetForStart();
    }

    // Raised before the old stream is halted, so a failure that stream reports from now on no
    // longer matches in handleStreamFailure().
    const std::uint64_t generation = ++m_generation;
    auto previous = std::move(m_active);
    auto active = std::make_shared<ActiveStream>();
    active->output = std::make_unique<StreamOutput>(*this, generation);
    m_active = active; // so that the destructor can take it down while it starts

    // The job works on copies and on the processor pointer, not on the manager's properties, which
    // belong to its own thread. The pointer stays valid because the destructor waits for
    // m_streamControl.
    auto backend = m_backend;
    auto* processor = &m_processor;
    auto console = m_options.console;
    auto starting = [previous, active, backend, processor, console, t0, resume] {
        // A stream left behind by a failure is taken down before a new one starts.
        if (previous)
            previous->halt();
        audio_capture::CaptureSource source;
        try {
            source = backend->resolveSource();
        } catch (const audio_capture::AudioCaptureError& error) {
            console(std::string(kConsolePrefix) + "Audio source lookup failed: " + error.what());
            // Only a refused access becomes this class's own error kind; other lookup errors reach
            // the caller unchanged.
            if (error.kind() == audio_capture::AudioCaptureErrorKind::accessDenied)
                throw SystemAudioCaptureError(SystemAudioCaptureErrorKind::permissionDenied);
            throw;
        } catch (const std::exception& error) {
            console(std::string(kConsolePrefix) + "Audio source lookup failed: " + error.what());
            throw;
        }
        try {
            active->stream = backend->makeStream(source, audio_capture::StreamConfiguration{}, *active->output);
            // The timing is set before the stream starts, since the first buffer may arrive on the
            // delivery thread before start() returns.
            if (!resume)
                processor->setStartupTiming(CaptionStartupTiming{t0, false});
            active->stream->start();
        } catch (...) {
            // Undoes a partial start: no timing remains and the stream is destroyed while its
            // output still exists.
            processor->setStartupTiming(std::nullopt);
            active->stream.reset();
            throw;
        }
    };
    // Gives up the coroutine's own reference to the old record; the job holds another.
    previous.reset();
    std::exception_ptr error;
    try {
        co_await async::onExecutor(m_streamControl, starting);
    } catch (...) {
        // Kept for later so that the manager's existence is checked before its members are
        // touched. If it is gone, the error is dropped.
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        // The record is of no use after a failed start. isCapturing was not set, so the caller
        // learns of the failure through the exception.
        m_active.reset();
        std::rethrow_exception(error);
    }

    // A failure that overtook this continuation already reported the stream as ended.
    if (m_failedGeneration != generation) {
        setIsCapturing(true);
        if (resume)
            setErrorMessage(QString());
    }
    if (resume) {
        print(std::string(kConsolePrefix) + "Capture resumed — system audio at 16000Hz mono");
        co_return;
    }
    // The fixed text takes 26 characters and a 64-bit number at most 20, so the line fits with its
    // terminator.
    char line[64];
    std::snprintf(line, sizeof line, "stream_started elapsed_ms=%ld", elapsedMilliseconds(t0, m_options.uptime()));
    m_processor.log(line);
    print(std::string(kConsolePrefix) + "Capture started — system audio at 16000Hz mono");
}

// Does nothing unless capture is running. After a stream failure the flag is already false, and
// the dead stream's record stays in m_active until the next start or the destructor takes it down.
QCoro::Task<> SystemAudioCaptureManager::stopCapture()
{
    QPointer<SystemAudioCaptureManager> self(this);
    OperationGate::Ticket transition = co_await async::acquire(m_transitions);
    if (!self || !m_isCapturing)
        co_return;

    auto* processor = &m_processor;
    // The record moves into the job, so the blocking halt happens on the executor and not on the
    // event loop.
    auto stopping = [active = std::move(m_active), processor] {
        if (active)
            active->halt(); // its errors are of no interest here
        processor->setStartupTiming(std::nullopt);
    };
    co_await async::onExecutor(m_streamControl, stopping);
    if (!self)
        co_return;
    // isCapturing stays true until the stream is really down.
    setIsCapturing(false);
    print(std::string(kConsolePrefix) + "Stopped");
}

std::vector<float> SystemAudioCaptureManager::drainAudio()
{
    return m_processor.ring().drainAll();
}

std::optional<FreshAudioChunk> SystemAudioCaptureManager::drainFreshAudio(double minimumSeconds, double targetSeconds,
                                                                          double maximumSeconds)
{
    return m_processor.ring().drainFresh(minimumSeconds, targetSeconds, maximumSeconds);
}

void SystemAudioCaptureManager::setCaptionStartupTiming(std::optional<CaptionStartupTiming> timing)
{
    m_processor.setStartupTiming(timing);
}

// The samples are copied before the write is handed over, so audio arriving meanwhile does not
// change the file. After the wait only locals are used, so the result does not depend on the
// manager still existing.
QCoro::Task<AudioDiagnosticFile> SystemAudioCaptureManager::saveRecentSystemAudio()
{
    std::vector<float> snapshot = m_processor.diagnosticRing().snapshot();
    if (snapshot.empty())
        throw AudioDiagnosticError(AudioDiagnosticErrorKind::noAudioAvailable);
    const std::string stem =
        "system_audio_" + m_options.now().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss-zzz")).toStdString();
    // For example, 24,000 samples at 16,000 Hz give 1.5 seconds.
    const double duration = static_cast<double>(snapshot.size()) / kTargetSampleRate;

    auto documents = m_options.documentsDirectory;
    auto console = m_options.console;
    // Captures values and not the manager, because folder creation and writing happen on the
    // writer's thread.
    auto writing = [snapshot = std::move(snapshot), stem, duration, documents, console] {
        const std::filesystem::path folder = documents() / paths::appFolderName / "Diagnostics";
        const std::filesystem::path path = writeDiagnosticWav(folder, stem, snapshot);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", duration);
        console(std::string(kConsolePrefix) + "Diagnostic saved: " + path.filename().string() + " (" + seconds + "s)");
        return path;
    };
    const std::filesystem::path path = co_await async::onExecutor(m_diagnosticWriter, writing);
    co_return AudioDiagnosticFile{QUrl::fromLocalFile(QString::fromStdString(path.string())), duration};
}

void SystemAudioCaptureManager::publishBatch(float rms, bool silent)
{
    setHasReceivedAudio(true);
    // A NaN compares unequal even to itself, so it would look like a change on each batch;
    // non-finite levels are shown as 0.
    setAudioLevel(std::isfinite(rms) ? rms : 0.0f);
    // Prints on changes only. A fresh start sets the flag to false, so a first loud batch prints
    // nothing and a first quiet one prints once.
    if (m_isSilent != silent) {
        setIsSilent(silent);
        print(std::string(kConsolePrefix) +
              (silent ? "Quiet system audio — waiting for sound" : "Audio signal detected"));
    }
}

void SystemAudioCaptureManager::handleStreamFailure(std::uint64_t generation, const QString& description)
{
    if (generation != m_generation)
        return;
    // This may run while start() is still waiting for its job. If generation 3 fails then, start()
    // finds 3 recorded here, leaves isCapturing false and keeps the error text set below.
    m_failedGeneration = generation;
    setIsCapturing(false);
    setAudioLevel(0); // nothing is heard until a new stream runs
    setErrorMessage(description);
}

void SystemAudioCaptureManager::print(const std::string& line) const
{
    m_options.console(line);
}

// The state flags are written through setters like this one, so that a field and its change signal
// stay paired.
void SystemAudioCaptureManager::setIsCapturing(bool value)
{
    updateProperty(*this, m_isCapturing, value, &SystemAudioCaptureManager::isCapturingChanged);
}

void SystemAudioCaptureManager::setAudioLevel(float value)
{
    updateProperty(*this, m_audioLevel, value, &SystemAudioCaptureManager::audioLevelChanged);
}

void SystemAudioCaptureManager::setErrorMessage(const QString& value)
{
    updateProperty(*this, m_errorMessage, value, &SystemAudioCaptureManager::errorMessageChanged);
}

void SystemAudioCaptureManager::setIsSilent(bool value)
{
    updateProperty(*this, m_isSilent, value, &SystemAudioCaptureManager::isSilentChanged);
}

void SystemAudioCaptureManager::setHasReceivedAudio(bool value)
{
    updateProperty(*this, m_hasReceivedAudio, value, &SystemAudioCaptureManager::hasReceivedAudioChanged);
}

} // namespace parlune::capture
