#include "pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "forked.hpp"
#include "std.hpp"

namespace pool {
namespace {
using Clock = std::chrono::steady_clock;

// The process that started the pool's threads, with the first parallel loop.
Owner g_started_by;

// glibc gives a thread its own malloc arena at its first allocation, while it has fewer than
// eight per processor: a reservation of HEAP_MAX_SIZE, 64 MiB on 64-bit systems.
constexpr std::uint64_t ARENA_BYTES = std::uint64_t{64} << 20;
// The scheduler's data of a worker, its guard page and the first blocks of its allocators.
constexpr std::uint64_t WORKER_EXTRA = std::uint64_t{1} << 20;
// Room the pool leaves beside a call: the small allocations every call makes (its result, the
// scheduler's data of a thread that calls for the first time), and, for a loop whose call made no
// memory check, the call itself, which is then below the check's 16 MiB floor.
constexpr std::uint64_t CALL_ROOM = std::uint64_t{16} << 20;
// After the system refused a thread, or the limits left room for none, the pool does not try
// again for this long: trying costs a thread's creation or a read of /proc, and a loop runs on
// fewer threads with the same results.
constexpr auto RETRY = std::chrono::milliseconds(250);
// How long the start of new workers waits for all of them to arrive.
constexpr auto ARRIVAL = std::chrono::seconds(2);

// The worker threads the pool aims for: one fewer than the processors this process may run on
// (its CPU affinity when the pool is first asked).
unsigned wanted() {
    static const unsigned n =
        static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()) - 1);
    return n;
}

// The workers started so far, and what limits them. Never destroyed: threads may still use it
// while the process exits.
struct Grant {
    std::mutex m;
    std::atomic<unsigned> workers{0};
    tbb::global_control* cap = nullptr;  // the scheduler's limit: workers + 1
    tbb::task_arena* keeper = nullptr;   // keeps the scheduler, and so its threads, alive
    std::atomic<Clock::rep> retry_at{0};  // no attempt to start threads before this time
};
Grant& grant() {
    static Grant* const g = new Grant;
    return *g;
}

// The last memory check on this thread: the call it served (gil::call_serial()), and, where that
// call does not run on the pool by its own account, the bytes it counted, which a loop it runs
// after all leaves room for.
thread_local std::uint64_t t_sized_call = 0;
thread_local unsigned __int128 t_sized_bytes = 0;

std::size_t worker_stack() {
    return tbb::global_control::active_value(tbb::global_control::thread_stack_size);
}

// The address space a worker maps when it starts.
std::uint64_t worker_bytes() { return worker_stack() + ARENA_BYTES + WORKER_EXTRA; }

bool may_try(const Grant& g) {
    return g.workers.load(std::memory_order_acquire) < wanted() &&
           Clock::now().time_since_epoch().count() >= g.retry_at.load(std::memory_order_relaxed);
}

void delay_retry(Grant& g) {
    g.retry_at.store((Clock::now() + RETRY).time_since_epoch().count(), std::memory_order_relaxed);
}

// Creates `count` threads of the scheduler's stack size that wait for one another, and returns
// how many the system let exist at once. All have ended when it returns, and the system counts
// them no more (a joined thread leaves the process's thread count a moment later), so that the
// scheduler can create as many right after.
unsigned probe_threads(unsigned count) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    } gate;
    const std::uint64_t before = process_threads();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, worker_stack());
    std::vector<pthread_t> made;
    made.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        pthread_t t;
        const auto wait = +[](void* p) -> void* {
            auto& g = *static_cast<Gate*>(p);
            std::unique_lock lock(g.m);
            g.cv.wait(lock, [&] { return g.open; });
            return nullptr;
        };
        if (pthread_create(&t, &attr, wait, &gate) != 0) break;
        made.push_back(t);
    }
    pthread_attr_destroy(&attr);
    {
        std::lock_guard lock(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    for (pthread_t t : made) pthread_join(t, nullptr);
    const auto until = Clock::now() + std::chrono::milliseconds(100);
    while (before != 0 && process_threads() > before && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return static_cast<unsigned>(made.size());
}

// Has the scheduler start `total` workers in all, and waits until each has run a task and made
// its first allocation (so that its stack and malloc arena are mapped now, before the call's
// buffers, and counted by the next look at the mapped address space).
void start_workers(Grant& g, unsigned total) {
    auto* cap = new tbb::global_control(tbb::global_control::max_allowed_parallelism, total + 1);
    delete g.cap;  // the smallest limit in force holds, so the new one takes over only now
    g.cap = cap;
    if (!g.keeper) {
        g.keeper = new tbb::task_arena(1, 1);
        g.keeper->initialize();
    }
    tbb::task_arena arena(static_cast<int>(total) + 1, 1);
    std::atomic<unsigned> arrived{0};
    const auto until = Clock::now() + ARRIVAL;
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<unsigned>(0, total + 1, 1),
            [&](const tbb::blocked_range<unsigned>&) {
                void* volatile p = std::malloc(64);
                std::free(p);
                arrived.fetch_add(1, std::memory_order_acq_rel);
                while (arrived.load(std::memory_order_acquire) < total + 1 && Clock::now() < until)
                    std::this_thread::yield();
            },
            tbb::simple_partitioner());
    });
}

// Starts the workers that fit beside a call of `call_bytes` and `per_thread` bytes a thread under
// the limits as they are now; returns the workers started in all.
unsigned grow(unsigned __int128 call_bytes, std::uint64_t per_thread) {
    Grant& g = grant();
    // The new threads need no interpreter lock, and other threads of the interpreter may run
    // while they start. The lock is let go before the pool's own is taken, and taken back after
    // that is let go, so that a thread that waits for the one never holds the other.
    gil::Released unlocked;
    std::lock_guard lock(g.m);
    unsigned have = g.workers.load(std::memory_order_acquire);
    if (!may_try(g)) return have;
    const unsigned __int128 left = map_headroom(memory_limits());
    const unsigned __int128 used = call_bytes +
                                   static_cast<unsigned __int128>(per_thread) * (have + 1) +
                                   CALL_ROOM;
    const unsigned __int128 each = worker_bytes() + per_thread;
    const unsigned __int128 fit = left > used ? (left - used) / each : 0;
    const unsigned target = static_cast<unsigned>(
        std::min<unsigned __int128>(wanted(), have + fit));
    if (target <= have) {
        delay_retry(g);
        return have;
    }
    const unsigned made = probe_threads(target - have);
    if (made < target - have) delay_retry(g);
    if (made == 0) return have;
    start_workers(g, have + made);
    have += made;
    g.workers.store(have, std::memory_order_release);
    return have;
}

std::uint64_t fit(unsigned __int128 call_bytes, std::uint64_t per_thread, bool on_pool) {
    // A small call starts no threads here: a loop of it that runs in parallel starts those that
    // fit beside the room kept for such a call, and a single chunk starts none.
    const unsigned have = grant().workers.load(std::memory_order_acquire);
    if (call_bytes + static_cast<unsigned __int128>(per_thread) * (have + 1) < CALL_ROOM)
        return on_pool ? have + 1 : 1;
    t_sized_call = gil::call_serial();
    t_sized_bytes = on_pool ? 0 : call_bytes;
    // A call that says it runs on the pool claims it for this process (a child forked later runs
    // its loops on the caller); one that does not leaves the pool as it is.
    if (!on_pool) return 1;
    if (detail::serial()) return 1;
    return std::uint64_t{grow(call_bytes, per_thread)} + 1;
}

const bool g_sizing_set = (set_pool_sizing({&fit}), true);
}  // namespace

namespace detail {
tbb::task_group_context*& current() {
    thread_local tbb::task_group_context* ctx = nullptr;
    return ctx;
}

bool& serves_ending() {
    thread_local bool ending = false;
    return ending;
}

bool serial() { return g_started_by.inherited(); }

unsigned workers_for_loop() {
    Grant& g = grant();
    const unsigned have = g.workers.load(std::memory_order_acquire);
    // A loop inside another runs on the threads the outer one has; a call whose memory check
    // sized the pool has the threads that fit beside its buffers.
    if (current() || !may_try(g)) return have;
    const std::uint64_t call = gil::call_serial();
    if (call != 0 && t_sized_call == call) {
        // Sized by its check: as a call on the pool, or as one that allocates all it counted,
        // which may be mapped by now or not.
        if (t_sized_bytes == 0) return have;
        const unsigned __int128 bytes = t_sized_bytes;
        t_sized_bytes = 0;
        return grow(bytes, 0);
    }
    return grow(0, 0);
}
}  // namespace detail

int threads() {
    if (g_started_by.forked()) return 1;
    // Each thread that calls from Python runs its loops in its own arena, which the scheduler's
    // one set of workers serves; its width is the process's CPU affinity at the first use.
    return tbb::this_task_arena::max_concurrency();
}

void checkpoint() {
    tbb::task_group_context* ctx = detail::current();
    if (ctx && ctx->is_group_execution_cancelled()) throw gil::Interrupted{};
    if (detail::serves_ending() && gil::exiting()) throw gil::Interrupted{};
    // The scheduler cancels the loop when the exception leaves the chunk; cancelling it first
    // would make the scheduler drop the exception as a late one.
    gil::check();
}
}  // namespace pool
