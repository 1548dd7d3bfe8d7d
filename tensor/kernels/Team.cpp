#include "tensor/kernels/Team.h"

#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PARLUNE_TEAM_PAUSE() _mm_pause()
#else
#define PARLUNE_TEAM_PAUSE() std::this_thread::yield()
#endif

namespace parlune::tensor::kernels {

namespace {

// A thread's range of a step in one word, so that a claim checks the step and the range at once:
// step (24 bits) | next unit (20) | end (20). A late thread can then never take a unit of a step it
// did not see published.
constexpr int kUnitBits = 20;
constexpr std::uint64_t kUnitMask = (std::uint64_t(1) << kUnitBits) - 1;
constexpr std::int64_t kMaxUnits = std::int64_t(kUnitMask);
constexpr std::uint32_t kStepMask = (1u << 24) - 1;

// What a thread fetches ahead of a step: its first units' weights, well inside its L2 cache.
constexpr std::int64_t kPrefetchBudget = 384 << 10;

constexpr std::uint64_t pack(std::uint32_t step, std::uint64_t next, std::uint64_t end)
{
    return (std::uint64_t(step & kStepMask) << (2 * kUnitBits)) | (next << kUnitBits) | end;
}
constexpr std::uint32_t stepOf(std::uint64_t w)
{
    return std::uint32_t(w >> (2 * kUnitBits));
}
constexpr std::uint64_t nextOf(std::uint64_t w)
{
    return (w >> kUnitBits) & kUnitMask;
}
constexpr std::uint64_t endOf(std::uint64_t w)
{
    return w & kUnitMask;
}

// Spins with pause for a short while, then yields the core: on a busy machine a thread holding the
// unit everyone waits for must get its core back.
struct Backoff {
    int spins = 0;
    void wait()
    {
        if (++spins < 4096)
            PARLUNE_TEAM_PAUSE();
        else
            std::this_thread::yield();
    }
    // A member that has yielded this often (a step held up by a thread that lost its core, more
    // busy threads than cores) sleeps until the next step is published: yielding keeps it
    // runnable, taking turns on the cores from the very thread the others wait for.
    bool drowsy() const { return spins >= 4096 + 256; }
};

thread_local bool t_inStep = false; // running a unit: a step met there runs on this thread

struct alignas(64) Slot {
    std::atomic<std::uint64_t> range{0};
};

// A Team::Prefetch kept as atomic words, read and written word by word (relaxed): the generation
// counter beside it orders them and tells a reader whether its copy is whole.
struct AnnouncedPlan {
    static_assert(std::is_trivially_copyable_v<Team::Prefetch> && sizeof(Team::Prefetch) % 8 == 0);
    static constexpr std::size_t kWords = sizeof(Team::Prefetch) / 8;
    std::atomic<std::uint64_t> words[kWords] = {};

    void store(const Team::Prefetch& plan)
    {
        std::uint64_t raw[kWords];
        std::memcpy(raw, &plan, sizeof plan);
        for (std::size_t i = 0; i < kWords; ++i)
            words[i].store(raw[i], std::memory_order_relaxed);
    }
    Team::Prefetch load() const
    {
        std::uint64_t raw[kWords];
        for (std::size_t i = 0; i < kWords; ++i)
            raw[i] = words[i].load(std::memory_order_relaxed);
        Team::Prefetch plan;
        std::memcpy(&plan, raw, sizeof plan);
        return plan;
    }
};

struct Crew {
    explicit Crew(int threads) : slots(std::size_t(threads)), members(threads) {}

    std::vector<Slot> slots;
    const int members;
    alignas(64) std::atomic<std::uint32_t> published{0}; // the step now running; kFinished ends the team
    alignas(64) std::atomic<std::int64_t> done{0};
    alignas(64) std::atomic<int> joined{1}; // the driver is member 0
    std::atomic<Team::RangeFn> fn{nullptr};
    std::atomic<void*> context{nullptr};
    std::uint32_t step = 0;

    // The memory of a coming step, in two slots written alternately (slot = generation % 2): a member
    // copies the slot and keeps the copy only if the generation did not move meanwhile. The driver may
    // rewrite a slot while a late member still copies it, so the slots are words of atomics.
    AnnouncedPlan announced[2];
    alignas(64) std::atomic<std::uint64_t> announcement{0};
    const void* announcedKey = nullptr; // the driver's own note of what stands

    std::mutex errorLock;
    std::exception_ptr error;

    static constexpr std::uint32_t kFinished = kStepMask;

    void record(std::exception_ptr e)
    {
        std::lock_guard lock(errorLock);
        if (!error)
            error = e;
    }

    // Runs the units of `s` this member can still get: its own from the front, then the others'
    // from the back. Returns how many it ran.
    std::int64_t work(std::uint32_t s, int me)
    {
        const RangeFnHolder f{fn.load(std::memory_order_acquire), context.load(std::memory_order_acquire)};
        std::int64_t count = 0;
        auto runUnit = [&](std::uint64_t unit) {
            t_inStep = true;
            try {
                f.fn(f.context, std::int64_t(unit), std::int64_t(unit) + 1);
            } catch (...) {
                record(std::current_exception());
            }
            t_inStep = false;
            ++count;
        };
        std::atomic<std::uint64_t>& own = slots[std::size_t(me)].range;
        std::uint64_t w = own.load(std::memory_order_acquire);
        while (stepOf(w) == (s & kStepMask) && nextOf(w) < endOf(w)) {
            if (own.compare_exchange_weak(w, w + (std::uint64_t(1) << kUnitBits), std::memory_order_acq_rel))
                runUnit(nextOf(w));
        }
        for (int k = 1; k < members; ++k) {
            std::atomic<std::uint64_t>& other = slots[std::size_t((me + k) % members)].range;
            w = other.load(std::memory_order_acquire);
            while (stepOf(w) == (s & kStepMask) && nextOf(w) < endOf(w)) {
                if (other.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel))
                    runUnit(endOf(w) - 1);
            }
        }
        return count;
    }

    struct RangeFnHolder {
        Team::RangeFn fn;
        void* context;
    };

    void announce(const Team::Prefetch* next)
    {
        static const Team::Prefetch none;
        const std::uint64_t g = announcement.load(std::memory_order_relaxed) + 1;
        // The slot last held generation g − 2: a member that saw it, and copies it now, must then find
        // the counter moved on. The fence keeps these writes after the publication of g − 1.
        std::atomic_thread_fence(std::memory_order_release);
        announced[g % 2].store(next ? *next : none);
        announcement.store(g, std::memory_order_release);
        announcedKey = next ? next->key : nullptr;
    }

    // A member's walk over its share of the announced memory.
    struct Fetcher {
        std::uint64_t generation = 0;
        Team::Prefetch plan;
        int entry = 0;
        std::int64_t row = 0, left = 0; // bytes still to fetch

        // Takes up a new announcement; false while the driver is rewriting it.
        bool take(Crew& crew, std::uint64_t g, int me)
        {
            plan = crew.announced[g % 2].load();
            // Keeps the copy's reads before the check: a word written for a later generation means the
            // counter is seen past g.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (crew.announcement.load(std::memory_order_relaxed) != g)
                return false;
            generation = g;
            std::int64_t total = 0;
            for (int e = 0; e < plan.entries; ++e)
                total += plan.entry[e].rows * rowBytes(plan.entry[e]);
            std::int64_t begin = total * me / crew.members;
            const std::int64_t end = total * (me + 1) / crew.members;
            left = std::min(end - begin, kPrefetchBudget);
            for (entry = 0; entry < plan.entries; ++entry) {
                const std::int64_t bytes = plan.entry[entry].rows * rowBytes(plan.entry[entry]);
                if (begin < bytes)
                    break;
                begin -= bytes;
            }
            row = entry < plan.entries ? begin / rowBytes(plan.entry[entry]) : 0;
            return true;
        }

        static std::int64_t rowBytes(const Team::Prefetch::Entry& e)
        {
            std::int64_t n = 0;
            for (int s = 0; s < e.streams; ++s)
                n += e.stream[s].rowBytes;
            return std::max<std::int64_t>(n, 1);
        }

        // Fetches about 4 KiB (at least one row); false when the share is done.
        bool fetch()
        {
            std::int64_t fetched = 0;
            while (left > 0 && entry < plan.entries && fetched < 4096) {
                const Team::Prefetch::Entry& e = plan.entry[entry];
                for (int s = 0; s < e.streams; ++s) {
                    const char* p = static_cast<const char*>(e.stream[s].base) + row * e.stream[s].rowBytes;
                    for (std::int64_t o = 0; o < e.stream[s].rowBytes; o += 64)
                        __builtin_prefetch(p + o, 0, 2);
                }
                fetched += rowBytes(e);
                left -= rowBytes(e);
                if (++row == e.rows) {
                    ++entry;
                    row = 0;
                }
            }
            return fetched > 0;
        }
    };

    void member()
    {
        const int me = joined.fetch_add(1, std::memory_order_relaxed);
        if (me >= members)
            return;
        std::uint32_t seen = 0;
        Fetcher fetcher;
        for (;;) {
            std::uint32_t s = published.load(std::memory_order_acquire);
            Backoff backoff;
            while (s == seen) {
                const std::uint64_t g = announcement.load(std::memory_order_acquire);
                if (g != fetcher.generation) {
                    if (!fetcher.take(*this, g, me))
                        continue;
                } else if (!fetcher.fetch()) {
                    backoff.wait();
                    if (backoff.drowsy())
                        published.wait(seen, std::memory_order_acquire);
                }
                s = published.load(std::memory_order_acquire);
            }
            if (s == kFinished)
                return;
            seen = s;
            if (const std::int64_t n = work(s, me))
                done.fetch_add(n, std::memory_order_acq_rel);
        }
    }

    void parallel(std::int64_t units, const void* key, const Team::Prefetch* next)
    {
        step = step + 1 >= kFinished ? 1 : step + 1;
        done.store(0, std::memory_order_relaxed);
        for (int m = 0; m < members; ++m) {
            const std::uint64_t b = std::uint64_t(units * m / members), e = std::uint64_t(units * (m + 1) / members);
            slots[std::size_t(m)].range.store(pack(step, b, e), std::memory_order_relaxed);
        }
        published.store(step, std::memory_order_release);
        published.notify_all(); // no call to the kernel unless a member sleeps
        // What this step reads needs no more fetching; the next step's memory may start.
        if (next)
            announce(next);
        else if (key && key == announcedKey)
            announce(nullptr);
        const std::int64_t mine = work(step, 0);
        if (mine)
            done.fetch_add(mine, std::memory_order_acq_rel);
        Backoff backoff;
        while (done.load(std::memory_order_acquire) < units)
            backoff.wait();
    }
};

thread_local Crew* t_crew = nullptr; // the team this thread drives

} // namespace

void Team::run(void (*body)(void*), void* context)
{
    const int threads = threadCount();
    if (t_crew || t_inStep || ThreadPool::insideTask() || threads <= 1) {
        body(context);
        return;
    }
    Crew crew(threads);
    std::exception_ptr bodyError;
    struct Job {
        Crew* crew;
        void (*body)(void*);
        void* context;
        std::exception_ptr* bodyError;
        std::thread::id driver;
        bool driven = false;
    } job{&crew, body, context, &bodyError, std::this_thread::get_id()};
    // Every pool thread takes one task. A worker stays in its task until the team finishes, so the
    // calling thread always gets a task of its own, and that one drives.
    pool().run(
        threads,
        [](void* c, std::int64_t) {
            auto& j = *static_cast<Job*>(c);
            if (std::this_thread::get_id() != j.driver) {
                j.crew->member();
                return;
            }
            if (j.driven)
                return; // a task left by a worker that never came
            j.driven = true;
            t_crew = j.crew;
            try {
                j.body(j.context);
            } catch (...) {
                *j.bodyError = std::current_exception();
            }
            t_crew = nullptr;
            j.crew->published.store(Crew::kFinished, std::memory_order_release);
            j.crew->published.notify_all();
        },
        &job);
    if (bodyError)
        std::rethrow_exception(bodyError);
    if (crew.error)
        std::rethrow_exception(crew.error);
}

bool Team::Prefetch::add(const Entry& e)
{
    if (entries == kMaxEntries)
        return false;
    entry[entries++] = e;
    return true;
}

void Team::parallel(std::int64_t units, RangeFn fn, void* context, const void* key, const Prefetch* next)
{
    if (units <= 0)
        return;
    Crew* crew = t_crew;
    if (!crew) {
        if (ThreadPool::insideTask() || threadCount() <= 1 || units == 1) {
            fn(context, 0, units);
            return;
        }
        struct Step {
            std::int64_t units;
            RangeFn fn;
            void* context;
        } step{units, fn, context};
        run([&step] { parallel(step.units, step.fn, step.context); });
        return;
    }
    if (units == 1 || t_inStep) {
        fn(context, 0, units);
        return;
    }
    // Larger steps go out in rounds of what one range word can name.
    for (std::int64_t first = 0; first < units; first += kMaxUnits) {
        const std::int64_t count = std::min(kMaxUnits, units - first);
        struct Offset {
            RangeFn fn;
            void* context;
            std::int64_t first;
        } offset{fn, context, first};
        if (first == 0 && count == units) {
            crew->fn.store(fn, std::memory_order_relaxed);
            crew->context.store(context, std::memory_order_relaxed);
        } else {
            crew->fn.store(
                [](void* c, std::int64_t b, std::int64_t e) {
                    auto* o = static_cast<Offset*>(c);
                    o->fn(o->context, o->first + b, o->first + e);
                },
                std::memory_order_relaxed);
            crew->context.store(&offset, std::memory_order_relaxed);
        }
        crew->error = nullptr;
        crew->parallel(count, key, first == 0 ? next : nullptr);
        if (crew->error) {
            std::exception_ptr e = crew->error;
            crew->error = nullptr;
            std::rethrow_exception(e);
        }
    }
}

int Team::size()
{
    if (t_inStep)
        return 1;
    if (t_crew)
        return t_crew->members;
    return ThreadPool::insideTask() ? 1 : threadCount();
}

} // namespace parlune::tensor::kernels
