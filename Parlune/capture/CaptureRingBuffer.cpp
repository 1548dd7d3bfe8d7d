/*
 * Implements two circular sample stores that share the same wrap-around arithmetic but differ in
 * how they are read. CaptureRingBuffer is a queue: it tracks the oldest sample and a size, and
 * draining removes what it returns. DiagnosticAudioRing tracks the next write position and a
 * count, and its snapshot leaves the contents in place. Public methods that touch the changing
 * state take the object's lock, while takeFront() and dropFront() rely on their caller holding it.
 */
#include "Parlune/capture/CaptureRingBuffer.h"

#include <algorithm>

#include "Parlune/capture/SystemAudioSamples.h"

namespace parlune::capture {

CaptureRingBuffer::CaptureRingBuffer(std::int64_t capacity)
    : m_capacity(std::max<std::int64_t>(1, capacity)), m_storage(static_cast<std::size_t>(m_capacity))
{
}

void CaptureRingBuffer::append(std::span<const float> samples)
{
    // Worked example with capacity 10, head 0 and size 8: appending 4 overflows by 2, so head
    // becomes 2 and size 6. The tail is then 8, two samples go to slots 8 and 9, two wrap to slots
    // 0 and 1, and size is 10.
    auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0)
        return;
    std::lock_guard lock(m_mutex);
    // A batch larger than the whole ring keeps only its newest samples; the overflow below then
    // equals the current size, so everything older is dropped.
    if (n > m_capacity) {
        samples = samples.subspan(static_cast<std::size_t>(n - m_capacity));
        n = m_capacity;
    }
    const std::int64_t overflow = m_size + n - m_capacity;
    if (overflow > 0)
        dropFront(overflow);
    std::int64_t tail = (m_head + m_size) % m_capacity;
    const std::int64_t first = std::min(n, m_capacity - tail);
    std::copy_n(samples.begin(), first, m_storage.begin() + tail);
    std::copy(samples.begin() + first, samples.end(), m_storage.begin());
    m_size += n;
}

std::vector<float> CaptureRingBuffer::drainAll()
{
    std::lock_guard lock(m_mutex);
    std::vector<float> out;
    takeFront(m_size, out);
    return out;
}

std::optional<FreshAudioChunk> CaptureRingBuffer::drainFresh(double minimumSeconds, double targetSeconds,
                                                             double maximumSeconds)
{
    // At least one sample is required even for a minimum of 0 seconds, so an empty buffer gives no
    // chunk.
    const auto minimumCount = std::max<std::int64_t>(1, static_cast<std::int64_t>(minimumSeconds * kTargetSampleRate));
    const auto targetCount =
        std::max<std::int64_t>(minimumCount, static_cast<std::int64_t>(targetSeconds * kTargetSampleRate));
    const auto maximumCount = static_cast<std::int64_t>(maximumSeconds * kTargetSampleRate);

    std::lock_guard lock(m_mutex);
    const std::int64_t buffered = m_size;
    if (buffered < minimumCount)
        return std::nullopt;
    std::int64_t dropped = 0;
    // With 0.5, 1 and 3 seconds the counts are 8,000, 16,000 and 48,000. At 64,000 buffered,
    // 48,000 are dropped and the newest 16,000 returned, reporting 4 s buffered and 3 s dropped.
    // At 40,000 nothing is dropped: the oldest 16,000 are returned and 24,000 stay.
    if (buffered > std::max(targetCount, maximumCount)) {
        dropped = buffered - targetCount;
        dropFront(dropped);
    }
    FreshAudioChunk chunk;
    takeFront(std::min(m_size, targetCount), chunk.samples);
    chunk.bufferedSeconds = static_cast<double>(buffered) / kTargetSampleRate;
    chunk.droppedSeconds = static_cast<double>(dropped) / kTargetSampleRate;
    return chunk;
}

void CaptureRingBuffer::clear()
{
    std::lock_guard lock(m_mutex);
    m_head = 0;
    m_size = 0;
}

std::int64_t CaptureRingBuffer::size() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

// The count must not exceed m_size. The first copy runs to the end of the storage at most, the
// second takes the wrapped rest and may be empty.
void CaptureRingBuffer::takeFront(std::int64_t count, std::vector<float>& out)
{
    out.resize(static_cast<std::size_t>(count));
    const std::int64_t first = std::min(count, m_capacity - m_head);
    std::copy_n(m_storage.begin() + m_head, first, out.begin());
    std::copy_n(m_storage.begin(), count - first, out.begin() + first);
    dropFront(count);
}

void CaptureRingBuffer::dropFront(std::int64_t count)
{
    m_head = (m_head + count) % m_capacity;
    m_size -= count;
    // An empty ring starts again at slot 0, so the next append is written in one piece.
    if (m_size == 0)
        m_head = 0;
}

DiagnosticAudioRing::DiagnosticAudioRing(std::int64_t capacity)
    : m_capacity(std::max<std::int64_t>(1, capacity)), m_buffer(static_cast<std::size_t>(m_capacity), 0.0f)
{
}

void DiagnosticAudioRing::append(std::span<const float> samples)
{
    if (samples.empty())
        return;
    if (static_cast<std::int64_t>(samples.size()) > m_capacity)
        samples = samples.subspan(samples.size() - static_cast<std::size_t>(m_capacity));
    const auto k = static_cast<std::int64_t>(samples.size());
    std::lock_guard lock(m_mutex);
    // With capacity 10 and write index 8, a batch of 5 fills slots 8 and 9, then 0 to 2, and
    // leaves the index at 3.
    const std::int64_t first = std::min(k, m_capacity - m_writeIndex);
    std::copy_n(samples.begin(), first, m_buffer.begin() + m_writeIndex);
    std::copy(samples.begin() + first, samples.end(), m_buffer.begin());
    m_writeIndex = (m_writeIndex + k) % m_capacity;
    m_sampleCount = std::min(m_sampleCount + k, m_capacity);
}

void DiagnosticAudioRing::reset()
{
    std::lock_guard lock(m_mutex);
    m_writeIndex = 0;
    m_sampleCount = 0;
}

std::vector<float> DiagnosticAudioRing::snapshot() const
{
    std::lock_guard lock(m_mutex);
    const std::int64_t c = m_sampleCount;
    if (c <= 0)
        return {};
    // Until the ring is full the write index equals the count, so this gives 0. Once full it gives
    // the write index itself, which is the slot of the oldest sample. Adding the capacity keeps
    // the left operand of the remainder from going negative.
    const std::int64_t start = (m_writeIndex - c + m_capacity) % m_capacity;
    std::vector<float> out(static_cast<std::size_t>(c));
    const std::int64_t first = std::min(c, m_capacity - start);
    std::copy_n(m_buffer.begin() + start, first, out.begin());
    std::copy_n(m_buffer.begin(), c - first, out.begin() + first);
    return out;
}

std::int64_t DiagnosticAudioRing::sampleCount() const
{
    std::lock_guard lock(m_mutex);
    return m_sampleCount;
}

std::int64_t DiagnosticAudioRing::writeIndex() const
{
    std::lock_guard lock(m_mutex);
    return m_writeIndex;
}

} // namespace parlune::capture
