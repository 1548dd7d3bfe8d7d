#include "core/SerialExecutor.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace parlune {

struct SerialExecutor::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return; // stopping and drained
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "SerialExecutor: a posted job failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "SerialExecutor: a posted job failed with an unknown exception\n");
            }
            // The job (and whatever it captured) is destroyed before the lock is taken again, so
            // captured owners may end the executor from here.
            job = nullptr;
            lock.lock();
        }
    }
};

SerialExecutor::SerialExecutor() : m_state(std::make_shared<State>())
{
    // The thread holds its own reference so that it stays valid when detached (see the destructor).
    std::lock_guard lock(m_state->mutex);
    m_state->thread = std::thread([state = m_state] { state->run(); });
    m_state->threadId = m_state->thread.get_id();
}

SerialExecutor::~SerialExecutor()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (isCurrent())
        m_state->thread.detach(); // we are inside one of our own jobs: the loop drains and ends
    else
        m_state->thread.join();
}

void SerialExecutor::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
    }
    m_state->wake.notify_one();
}

bool SerialExecutor::isCurrent() const noexcept
{
    return std::this_thread::get_id() == m_state->threadId;
}

} // namespace parlune
