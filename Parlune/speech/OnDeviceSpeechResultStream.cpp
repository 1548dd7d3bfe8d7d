/*
 * Carries recognition results from a producer on any thread to one awaiting consumer through a
 * shared, mutex-guarded StreamState. The channel queues values and marks the end; next() drains
 * the queue and otherwise suspends through StreamAwaiter, which registers the coroutine for
 * wakeConsumer to resume. Both ends share the state, so either may go first, and whichever ends
 * the stream first decides how it ends.
 */
#include "Parlune/speech/OnDeviceSpeechResultStream.h"

#include "Parlune/async/Await.h"

namespace parlune::speech {

namespace detail {

namespace {

// Takes the suspended consumer, if any, to resume it outside the lock.
void wakeConsumer(std::unique_lock<std::mutex>& lock, StreamState& state)
{
    if (!state.waiter)
        return;
    auto waiter = std::exchange(state.waiter, {});
    QObject* context = std::exchange(state.waiterContext, nullptr);
    auto abandoned = std::exchange(state.waiterAbandoned, nullptr);
    lock.unlock();
    async::detail::resumeOn(context, [waiter, abandoned] {
        if (!*abandoned)
            waiter.resume();
    });
}

} // namespace

StreamAwaiter::StreamAwaiter(StreamWait& wait) : m_state(wait.state), m_abandoned(std::make_shared<bool>(false)) {}

// Runs after a normal resume and also when the suspended coroutine is destroyed. In the second
// case the flag stops a resume already posted, and comparing flags removes this awaiter's
// registration without touching another's.
StreamAwaiter::~StreamAwaiter()
{
    *m_abandoned = true;
    const std::lock_guard lock(m_state->mutex);
    if (m_state->waiterAbandoned == m_abandoned) {
        m_state->waiter = {};
        m_state->waiterContext = nullptr;
        m_state->waiterAbandoned = nullptr;
    }
}

bool StreamAwaiter::await_ready() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->ended || !m_state->values.empty();
}

bool StreamAwaiter::await_suspend(std::coroutine_handle<> awaiting)
{
    const std::lock_guard lock(m_state->mutex);
    // Tested again under the lock, because a value or the end may have arrived since await_ready.
    // Without this the consumer could sleep through the wake-up. Returning false continues the
    // coroutine at once.
    if (m_state->ended || !m_state->values.empty())
        return false;
    m_state->waiter = awaiting;
    m_state->waiterContext = async::detail::resumeContext();
    m_state->waiterAbandoned = m_abandoned;
    return true;
}

} // namespace detail

OnDeviceSpeechResultChannel::OnDeviceSpeechResultChannel() : m_state(std::make_shared<detail::StreamState>()) {}

void OnDeviceSpeechResultChannel::yield(OnDeviceSpeechResult result)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->ended)
        return;
    m_state->values.push_back(std::move(result));
    detail::wakeConsumer(lock, *m_state);
}

bool OnDeviceSpeechResultChannel::finish(std::exception_ptr error)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->ended)
        return false;
    m_state->ended = true;
    m_state->error = std::move(error);
    m_state->onConsumerStopped = nullptr; // ended by the producer: no termination report
    detail::wakeConsumer(lock, *m_state);
    return true;
}

void OnDeviceSpeechResultChannel::onTermination(std::function<void()> handler)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->onConsumerStopped = std::move(handler);
}

OnDeviceSpeechResultStream::OnDeviceSpeechResultStream(std::shared_ptr<detail::StreamState> state)
    : m_state(std::move(state))
{
}

OnDeviceSpeechResultStream::OnDeviceSpeechResultStream(OnDeviceSpeechResultStream&& other) noexcept
    : m_state(std::move(other.m_state))
{
}

OnDeviceSpeechResultStream& OnDeviceSpeechResultStream::operator=(OnDeviceSpeechResultStream&& other) noexcept
{
    if (this != &other) {
        // The stream being replaced is cancelled first, so its producer learns that nobody reads
        // it any more.
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

OnDeviceSpeechResultStream::~OnDeviceSpeechResultStream()
{
    cancel();
}

// Repeated calls do nothing, since the first one sets `ended`. The handler is taken out under the
// lock but run after it, so it may call back into the channel.
void OnDeviceSpeechResultStream::cancel()
{
    if (!m_state)
        return;
    std::function<void()> handler;
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->ended) {
            m_state->ended = true;
            m_state->values.clear();
            m_state->error = std::make_exception_ptr(CancelledError());
            handler = std::exchange(m_state->onConsumerStopped, nullptr);
            // A consumer suspended in next() (cancelled from elsewhere on its thread) ends with
            // the cancellation instead of waiting forever.
            detail::wakeConsumer(lock, *m_state);
        }
    }
    if (handler)
        handler();
}

QCoro::Task<std::optional<OnDeviceSpeechResult>> OnDeviceSpeechResultStream::next()
{
    if (!m_state)
        throw CancelledError();
    for (;;) {
        {
            const std::lock_guard lock(m_state->mutex);
            // Queued values go before the end, so results yielded ahead of finish() are still
            // delivered, even when it carried an error.
            if (!m_state->values.empty()) {
                OnDeviceSpeechResult value = std::move(m_state->values.front());
                m_state->values.pop_front();
                co_return value;
            }
            if (m_state->ended) {
                if (m_state->error)
                    std::rethrow_exception(m_state->error);
                co_return std::nullopt;
            }
        }
        detail::StreamWait wait{m_state};
        // Waking brings no value with it; the loop reads the state afresh.
        co_await wait;
    }
}

} // namespace parlune::speech
