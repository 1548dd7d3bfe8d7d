#include "tensor/kernels/Kernels.h"

#include "core/Error.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cblas.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PARLUNE_PAUSE() _mm_pause()
#else
#define PARLUNE_PAUSE() std::this_thread::yield()
#endif

namespace parlune::tensor::kernels {

namespace {

thread_local bool t_insideTask = false;

// The thread's place in its pool: 0 for the dispatching thread, 1 .. threads - 1 for the workers.
thread_local int t_memberIndex = 0;

// OpenBLAS's threads take their blocks of a product through spin barriers of their own, which the
// thread sanitizer cannot see: each product they share shows races with its caller on the output.
// Under the sanitizer OpenBLAS therefore keeps to the calling thread, where whatever of a product it
// sees (the zeroing of the output) sits beneath our frames and is checked against our other threads.
#if defined(__SANITIZE_THREAD__)
constexpr bool kBlasOnCallerOnly = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kBlasOnCallerOnly = true;
#else
constexpr bool kBlasOnCallerOnly = false;
#endif
#else
constexpr bool kBlasOnCallerOnly = false;
#endif

void setBlasThreads(int n)
{
    openblas_set_num_threads(kBlasOnCallerOnly ? 1 : n);
}

void futexWait(std::atomic<uint32_t>* word, uint32_t expected)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>* word)
{
    futexWake(word, INT32_MAX);
}

// How long a worker stays awake after a job. Waking a sleeping worker costs the waker tens of
// microseconds and the worker hundreds before it runs (measured on a virtual machine), more than
// the small products of a recognizer step take, so the gaps inside a step must not put it to sleep.
constexpr auto kSpinWindow = std::chrono::milliseconds(2);

// Claims are made on one 64-bit word: generation (32 bits) | task count (16) | next task (16).
// A claim succeeds only while the word still names the worker's generation and tasks remain, so a
// late worker can never run a task of a job it did not see published.
constexpr uint64_t kMaxTasks = 0xffff;

uint64_t packState(uint32_t generation, uint64_t tasks, uint64_t next)
{
    return (uint64_t(generation) << 32) | (tasks << 16) | next;
}

int defaultThreads()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

} // namespace

struct ThreadPool::State {
    std::mutex dispatch; // one job at a time
    std::vector<std::thread> workers;
    int threads = 1;

    alignas(64) std::atomic<uint64_t> claim{0};
    alignas(64) std::atomic<int64_t> done{0};
    alignas(64) std::atomic<uint32_t> wake{0}; // generation, also the futex word
    std::atomic<int> sleepers{0};
    std::atomic<bool> parked{false};
    std::atomic<bool> stopping{false};

    // Per-thread shares of a runShares job: next unit (32 bits) | end (32). Each thread claims from
    // the front of its own and from the back of the others'.
    struct alignas(64) Share {
        std::atomic<uint64_t> range{0};
    };
    std::unique_ptr<Share[]> shares;
    TaskFn shareFn = nullptr;
    void* shareContext = nullptr;

    // The published job; written only while no task of the previous job is left unclaimed.
    TaskFn fn = nullptr;
    void* context = nullptr;
    std::exception_ptr error;
    std::mutex errorLock;

    // Completions are reported once per thread and job rather than per task, which halves the
    // contended read-modify-writes of a job made of many small tasks.
    void execute(uint32_t generation)
    {
        int64_t completed = 0;
        for (;;) {
            uint64_t s = claim.load(std::memory_order_acquire);
            bool claimed = false;
            while (!claimed) {
                const uint64_t tasks = (s >> 16) & kMaxTasks, next = s & kMaxTasks;
                if (uint32_t(s >> 32) != generation || next >= tasks) {
                    if (completed)
                        done.fetch_add(completed, std::memory_order_acq_rel);
                    return;
                }
                if (claim.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) {
                    claimed = true;
                    try {
                        fn(context, int64_t(next));
                    } catch (...) {
                        std::lock_guard lock(errorLock);
                        if (!error)
                            error = std::current_exception();
                    }
                    ++completed;
                }
            }
        }
    }

    // `seen` is the generation current when the worker was created, so a job published before
    // the new thread first runs is still one it takes part in.
    void workerLoop(uint32_t seen, int index)
    {
        t_insideTask = true;
        t_memberIndex = index;
        using Clock = std::chrono::steady_clock;
        for (;;) {
            // Spin for a short while, then sleep on the futex until the next job. Past the first
            // few microseconds the spin yields, so that on a busy machine a worker still holding a
            // task gets the core back instead of waiting behind idle spinners.
            auto spinUntil = Clock::now() + kSpinWindow;
            uint32_t now = wake.load(std::memory_order_acquire);
            for (int i = 0; now == seen && !stopping.load(std::memory_order_relaxed); ++i) {
                if (parked.load(std::memory_order_relaxed)) {
                    sleep(seen);
                } else if (i < 2048) {
                    PARLUNE_PAUSE();
                } else if (Clock::now() > spinUntil) {
                    sleep(seen);
                } else {
                    std::this_thread::yield();
                }
                now = wake.load(std::memory_order_acquire);
            }
            if (stopping.load(std::memory_order_acquire))
                return;
            seen = now;
            execute(seen);
        }
    }

    // Publishes a job and takes part in it; the caller holds `dispatch`.
    void runLocked(int64_t tasks, TaskFn fn, void* context)
    {
        State& s = *this;
        t_insideTask = true;
        struct Reset {
            ~Reset() { t_insideTask = false; }
        } reset;

        // Jobs larger than one claim word allows run in rounds.
        for (int64_t first = 0; first < tasks; first += int64_t(kMaxTasks)) {
            const int64_t count = std::min<int64_t>(int64_t(kMaxTasks), tasks - first);
            struct Offset {
                TaskFn fn;
                void* context;
                int64_t first;
            } offset{fn, context, first};
            if (first == 0 && count == tasks) {
                s.fn = fn;
                s.context = context;
            } else {
                s.fn = [](void* c, int64_t t) {
                    auto* o = static_cast<Offset*>(c);
                    o->fn(o->context, o->first + t);
                };
                s.context = &offset;
            }
            s.error = nullptr;
            s.done.store(0, std::memory_order_relaxed);
            s.parked.store(false, std::memory_order_relaxed);
            const uint32_t generation = s.wake.load(std::memory_order_relaxed) + 1;
            s.claim.store(packState(generation, uint64_t(count), 0), std::memory_order_release);
            s.wake.store(generation, std::memory_order_seq_cst);
            s.wakeAll();

            s.execute(generation);
            // A worker still holding a task may have lost its core: after a short spin, give ours up.
            for (int spins = 0; s.done.load(std::memory_order_acquire) < count; ++spins) {
                if (spins < 2048)
                    PARLUNE_PAUSE();
                else
                    std::this_thread::yield();
            }
            if (s.error)
                std::rethrow_exception(s.error);
        }
    }

    // One task of a runShares job: every unit this thread can still get. A job cannot finish while
    // one of its tasks runs, so the shares seen here are this job's.
    static void shareTask(void* c, int64_t)
    {
        State& s = *static_cast<State*>(c);
        const int me = t_memberIndex < s.threads ? t_memberIndex : 0;
        std::atomic<uint64_t>& own = s.shares[size_t(me)].range;
        uint64_t w = own.load(std::memory_order_acquire);
        while ((w >> 32) < (w & 0xffffffffu)) {
            if (own.compare_exchange_weak(w, w + (uint64_t(1) << 32), std::memory_order_acq_rel))
                s.shareFn(s.shareContext, int64_t(w >> 32));
        }
        for (int k = 1; k < s.threads; ++k) {
            std::atomic<uint64_t>& other = s.shares[size_t((me + k) % s.threads)].range;
            w = other.load(std::memory_order_acquire);
            while ((w >> 32) < (w & 0xffffffffu)) {
                if (other.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel))
                    s.shareFn(s.shareContext, int64_t(w & 0xffffffffu) - 1);
            }
        }
    }

    void sleep(uint32_t seen)
    {
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        while (wake.load(std::memory_order_seq_cst) == seen && !stopping.load(std::memory_order_seq_cst))
            futexWait(&wake, seen);
        // The dispatcher wakes one sleeper; whoever leaves its sleep wakes the others, so that the
        // dispatching thread pays for one wake-up rather than one per worker.
        if (sleepers.fetch_sub(1, std::memory_order_seq_cst) > 1)
            futexWakeAll(&wake);
    }

    void wakeAll()
    {
        if (sleepers.load(std::memory_order_seq_cst) > 0)
            futexWake(&wake, 1);
    }

    void start(int n)
    {
        threads = n < 1 ? 1 : n;
        shares.reset(new Share[size_t(threads)]);
        const uint32_t current = wake.load(std::memory_order_acquire);
        for (int i = 1; i < threads; ++i)
            workers.emplace_back([this, current, i] { workerLoop(current, i); });
    }

    void stop()
    {
        stopping.store(true, std::memory_order_seq_cst);
        wake.fetch_add(1, std::memory_order_seq_cst);
        futexWakeAll(&wake);
        for (auto& t : workers)
            t.join();
        workers.clear();
        stopping.store(false);
    }
};

ThreadPool::ThreadPool(int threads) : m_state(new State)
{
    m_state->start(threads);
}

ThreadPool::~ThreadPool()
{
    m_state->stop();
    delete m_state;
}

int ThreadPool::threadCount() const
{
    return m_state->threads;
}

void ThreadPool::setThreadCount(int threads)
{
    if (t_insideTask)
        throw Error("The thread pool cannot be resized from inside one of its tasks.");
    std::lock_guard lock(m_state->dispatch);
    if (threads < 1)
        threads = 1;
    if (threads == m_state->threads)
        return;
    m_state->stop();
    m_state->start(threads);
}

bool ThreadPool::insideTask()
{
    return t_insideTask;
}

void ThreadPool::park()
{
    m_state->parked.store(true, std::memory_order_relaxed);
}

void ThreadPool::run(int64_t tasks, TaskFn fn, void* context)
{
    if (tasks <= 0)
        return;
    State& s = *m_state;
    if (t_insideTask || s.threads <= 1 || tasks == 1) {
        for (int64_t t = 0; t < tasks; ++t)
            fn(context, t);
        return;
    }
    std::lock_guard lock(s.dispatch);
    s.runLocked(tasks, fn, context);
}

void ThreadPool::runShares(int64_t units, TaskFn fn, void* context)
{
    if (units <= 0)
        return;
    State& s = *m_state;
    if (t_insideTask || s.threads <= 1 || units == 1) {
        for (int64_t u = 0; u < units; ++u)
            fn(context, u);
        return;
    }
    if (units > int64_t(0xffffffff)) {
        run(units, fn, context);
        return;
    }
    std::lock_guard lock(s.dispatch);
    // Written before the job is published below (run's release store makes them visible), and not
    // touched again until every task of it is done.
    for (int i = 0; i < s.threads; ++i) {
        const uint64_t b = uint64_t(units * i / s.threads), e = uint64_t(units * (i + 1) / s.threads);
        s.shares[size_t(i)].range.store((b << 32) | e, std::memory_order_relaxed);
    }
    s.shareFn = fn;
    s.shareContext = context;
    s.runLocked(s.threads, &State::shareTask, &s);
}

ThreadPool& pool()
{
    static ThreadPool instance([] {
        const int n = defaultThreads();
        setBlasThreads(n);
        return n;
    }());
    return instance;
}

void setThreadCount(int n)
{
    if (n < 1)
        n = 1;
    pool().setThreadCount(n);
    setBlasThreads(n);
}

int threadCount()
{
    return pool().threadCount();
}

} // namespace parlune::tensor::kernels
