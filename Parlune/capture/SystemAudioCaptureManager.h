#pragma once

// Captures the sound the computer plays and keeps it as 16 kHz mono float samples for the
// recording session: a bounded 120 s ring to drain, a 60 s diagnostic ring to save, and the level
// and silence flags for the views. Observable state lives on the main thread; the stream's delivery
// thread touches only the lock-protected buffers and posts the rest.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoroTask>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/capture/AudioDiagnosticFile.h"
#include "Parlune/capture/CaptureRingBuffer.h"
#include "Parlune/capture/SystemAudioProcessor.h"
#include "Parlune/capture/SystemAudioSamples.h"
#include "core/Console.h"
#include "core/Error.h"
#include "core/OperationGate.h"
#include "core/SerialExecutor.h"
#include "platform/audio_capture/SystemAudioCapture.h"

namespace parlune::capture {

enum class SystemAudioCaptureErrorKind { noDisplay, permissionDenied };

class SystemAudioCaptureError : public TypedError<SystemAudioCaptureErrorKind> {
public:
    explicit SystemAudioCaptureError(SystemAudioCaptureErrorKind kind);
    static std::string description(SystemAudioCaptureErrorKind kind);
};

enum class AudioDiagnosticErrorKind { noAudioAvailable, couldNotCreateAudioFormat, couldNotCreateAudioBuffer };

class AudioDiagnosticError : public TypedError<AudioDiagnosticErrorKind> {
public:
    explicit AudioDiagnosticError(AudioDiagnosticErrorKind kind);
    static std::string description(AudioDiagnosticErrorKind kind);
};

class SystemAudioCaptureManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY isCapturingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isSilent READ isSilent NOTIFY isSilentChanged)
    Q_PROPERTY(bool hasReceivedAudio READ hasReceivedAudio NOTIFY hasReceivedAudioChanged)

public:
    // Everything the manager reaches outside itself; empty members take the production default.
    struct Options {
        std::function<void(const std::string&)> console;    // "[ScreenAudio] …" lines (console::write)
        std::function<void(const std::string&)> startupLog; // start-up timing events
        std::function<double()> uptime;                     // seconds since boot
        std::function<std::filesystem::path()> documentsDirectory;
        std::function<QDateTime()> now; // names diagnostic files
    };

    static constexpr const char* kConsolePrefix = console::kSystemAudio;

    // Without a backend the PulseAudio capture of the default output device is used.
    explicit SystemAudioCaptureManager(std::shared_ptr<audio_capture::SystemAudioCapture> backend = nullptr,
                                       Options options = {}, QObject* parent = nullptr);
    ~SystemAudioCaptureManager() override;

    bool isCapturing() const { return m_isCapturing; }
    float audioLevel() const { return m_audioLevel; }
    QString errorMessage() const { return m_errorMessage; } // empty when there is none
    bool isSilent() const { return m_isSilent; }
    bool hasReceivedAudio() const { return m_hasReceivedAudio; }

    // Main thread. A start while capturing does nothing; a start or stop that arrives while another
    // is under way waits for it first, so two streams never run at once. Start throws
    // SystemAudioCaptureError or the backend's error; stop never throws.
    QCoro::Task<> startCapture();
    QCoro::Task<> stopCapture();
    // After the stream ended on its own (the sound server went away): a new stream over the default
    // output device that keeps what was captured before, the audio not yet drained, the diagnostic
    // ring and the silence count; the error stays until it succeeds. Throws as startCapture does.
    QCoro::Task<> resumeCapture();

    // Any thread.
    std::vector<float> drainAudio();
    std::optional<FreshAudioChunk> drainFreshAudio(double minimumSeconds, double targetSeconds, double maximumSeconds);
    void setCaptionStartupTiming(std::optional<CaptionStartupTiming> timing);

    // Writes the last 60 s of cleaned audio to Documents/Quorvane/Diagnostics; throws
    // AudioDiagnosticError or a file error.
    QCoro::Task<AudioDiagnosticFile> saveRecentSystemAudio();

    // For tests and the diagnostics view.
    SystemAudioSignalTracker signalTracker() const { return m_processor.tracker(); }
    std::optional<CaptionStartupTiming> captionStartupTiming() const { return m_processor.startupTiming(); }
    std::int64_t diagnosticSampleCount() { return m_processor.diagnosticRing().sampleCount(); }

signals:
    void isCapturingChanged();
    void audioLevelChanged();
    void errorMessageChanged();
    void isSilentChanged();
    void hasReceivedAudioChanged();

private:
    class StreamOutput;
    struct ActiveStream;

    void setIsCapturing(bool value);
    void setAudioLevel(float value);
    void setErrorMessage(const QString& value);
    void setIsSilent(bool value);
    void setHasReceivedAudio(bool value);
    void publishBatch(float rms, bool silent);
    void handleStreamFailure(std::uint64_t generation, const QString& description);
    void print(const std::string& line) const;
    QCoro::Task<> start(bool resume);

    std::shared_ptr<audio_capture::SystemAudioCapture> m_backend;
    Options m_options;
    SystemAudioProcessor m_processor;
    std::shared_ptr<ActiveStream> m_active; // set from the moment a start begins
    std::uint64_t m_generation = 0;
    std::uint64_t m_failedGeneration = 0;
    OperationGate m_transitions; // one start or stop at a time, in arrival order

    bool m_isCapturing = false;
    float m_audioLevel = 0;
    QString m_errorMessage;
    bool m_isSilent = false;
    bool m_hasReceivedAudio = false;

    // Last, so their destructors drain while the state exists. Saving the recent audio has its own
    // thread: it works from a snapshot and never touches the stream, while starting and stopping a
    // stream wait on the sound server, often just when someone saves the audio to see what went
    // wrong. Neither should wait for the other.
    SerialExecutor m_diagnosticWriter;
    SerialExecutor m_streamControl; // the start and stop steps, in gate order
};

} // namespace parlune::capture
