#pragma once

// The results of one recognition: a single-consumer sequence, unbounded, that ends exactly once,
// normally or with an error. The producer writes from any thread; the consumer awaits next() on its
// own thread. A consumer that stops before the end (cancel(), or letting the stream go) tells the
// producer through its termination handler.

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/on_device_speech/OnDeviceSpeechTypes.h"

class QObject;

namespace parlune::speech {

using on_device_speech::OnDeviceSpeechResult;

namespace detail {

struct StreamState {
    std::mutex mutex;
    std::deque<OnDeviceSpeechResult> values;
    bool ended = false;
    std::exception_ptr error;
    std::function<void()> onConsumerStopped;
    // The suspended consumer, if any, and the thread context to resume it on.
    std::coroutine_handle<> waiter;
    QObject* waiterContext = nullptr;
    std::shared_ptr<bool> waiterAbandoned;
};

struct StreamWait {
    std::shared_ptr<StreamState> state;
};

class StreamAwaiter {
public:
    explicit StreamAwaiter(StreamWait& wait);
    ~StreamAwaiter();
    StreamAwaiter(const StreamAwaiter&) = delete;
    StreamAwaiter& operator=(const StreamAwaiter&) = delete;
    bool await_ready() const;
    bool await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const {}

private:
    std::shared_ptr<StreamState> m_state;
    std::shared_ptr<bool> m_abandoned;
};

} // namespace detail

// The producer end.
class OnDeviceSpeechResultChannel {
public:
    OnDeviceSpeechResultChannel();
    void yield(OnDeviceSpeechResult result);
    // Ends the stream; later calls and values are ignored. Returns false when it had already ended.
    bool finish(std::exception_ptr error = nullptr);
    // Called once, on any thread, when the consumer stops before the end.
    void onTermination(std::function<void()> handler);
    std::shared_ptr<detail::StreamState> state() const { return m_state; }

private:
    std::shared_ptr<detail::StreamState> m_state;
};

// The consumer end.
class OnDeviceSpeechResultStream {
public:
    OnDeviceSpeechResultStream() = default; // an empty stream, already ended
    explicit OnDeviceSpeechResultStream(std::shared_ptr<detail::StreamState> state);
    OnDeviceSpeechResultStream(OnDeviceSpeechResultStream&& other) noexcept;
    OnDeviceSpeechResultStream& operator=(OnDeviceSpeechResultStream&& other) noexcept;
    ~OnDeviceSpeechResultStream();

    // The next value, or nothing at a normal end; rethrows the error the stream ended with.
    QCoro::Task<std::optional<OnDeviceSpeechResult>> next();
    // Stops consuming: the stream ends (for this consumer) and the producer is told.
    void cancel();

private:
    std::shared_ptr<detail::StreamState> m_state;
};

} // namespace parlune::speech

namespace QCoro::detail {
template <>
struct awaiter_type<parlune::speech::detail::StreamWait> {
    using type = parlune::speech::detail::StreamAwaiter;
};
} // namespace QCoro::detail
