#pragma once

// The two bounded sample stores of system-audio capture, each behind its own lock: the ring the
// recording session drains (120 s) and the diagnostic ring of the most recent cleaned audio (60 s).
// Both keep a fixed allocation and drop the oldest samples when full. Qt-free.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace parlune::capture {

// A bounded chunk taken by CaptureRingBuffer::drainFresh.
struct FreshAudioChunk {
    std::vector<float> samples;
    double bufferedSeconds = 0; // what was buffered when the call began
    double droppedSeconds = 0;  // old audio this call discarded
};

class CaptureRingBuffer {
public:
    static constexpr std::int64_t kDefaultCapacity = 1'920'000; // 120 s at 16 kHz

    explicit CaptureRingBuffer(std::int64_t capacity = kDefaultCapacity);

    // Appends a batch; when more than the capacity is then held, the oldest samples go.
    void append(std::span<const float> samples);
    // Every buffered sample, oldest first; the buffer is left empty.
    std::vector<float> drainAll();
    // Nothing while fewer than the minimum are buffered. Otherwise a backlog beyond the larger of
    // target and maximum is cut to the newest target's worth, and at most the target's worth is taken.
    // Durations must be finite, non-negative and small enough that seconds × 16 000 fits 64 bits.
    std::optional<FreshAudioChunk> drainFresh(double minimumSeconds, double targetSeconds, double maximumSeconds);
    void clear();
    std::int64_t size() const;
    std::int64_t capacity() const { return m_capacity; }

private:
    // Lock held. Copies the first `count` samples out and removes them.
    void takeFront(std::int64_t count, std::vector<float>& out);
    void dropFront(std::int64_t count);

    mutable std::mutex m_mutex;
    std::int64_t m_capacity;
    std::vector<float> m_storage;
    std::int64_t m_head = 0; // index of the oldest sample
    std::int64_t m_size = 0;
};

// The most recent cleaned samples, written circularly.
class DiagnosticAudioRing {
public:
    static constexpr std::int64_t kDefaultCapacity = 960'000; // 60 s at 16 kHz

    explicit DiagnosticAudioRing(std::int64_t capacity = kDefaultCapacity);

    void append(std::span<const float> samples);
    // Forgets what was written (the storage keeps its old values but they no longer count).
    void reset();
    // The valid samples in capture order, oldest first.
    std::vector<float> snapshot() const;
    std::int64_t sampleCount() const;
    std::int64_t writeIndex() const;

private:
    mutable std::mutex m_mutex;
    std::int64_t m_capacity;
    std::vector<float> m_buffer;
    std::int64_t m_writeIndex = 0;
    std::int64_t m_sampleCount = 0;
};

} // namespace parlune::capture
