// pool.hpp: the one process-wide worker pool (oneTBB's work-stealing scheduler).
// Every parallel loop goes through for_chunks: the caller fixes the chunk boundaries, each chunk
// writes only its own slot, and the caller reduces the slots in index order, so no result ever
// depends on the number of threads or on the scheduler's partitioning.
//
// A loop can be cut short. Before each chunk, checkpoint() looks for a reason to stop: on the
// thread that runs the call from Python, a signal handler that raised (Ctrl-C); on any thread, a
// loop already cancelled. It throws gil::Interrupted; the scheduler then cancels the loop's
// remaining chunks, and the exception reaches the caller once every running chunk has returned;
// everything the call allocated is freed as the exception unwinds, and nothing is kept for the
// next call.
// Bodies that loop long inside one chunk (or on the caller's thread, outside any loop) call
// checkpoint() themselves every few milliseconds of work.
//
// The pool's threads start on demand, as many as fit: each worker maps a stack and, at its first
// allocation, a malloc arena (about 68 MiB of address space in all), and the process may be
// limited in the address space (RLIMIT_AS, RLIMIT_DATA) or the threads (RLIMIT_NPROC, a cgroup's
// pids.max) it may have. Before a loop starts threads, it counts them against the address space
// the process has left, beside the buffers the call needs (check_memory tells the pool those),
// and makes sure the system lets it create them by creating them once itself; the pool then
// starts that many and no more. Where none fit, loops run on the calling thread. A thread the
// scheduler cannot create ends the process (it has no way back from that), so the pool never
// asks it for one that was not made before.
//
// A process forked while the pool was running cannot use it: the scheduler's threads did not
// survive the fork, and its locks and queues are in whatever state the fork caught them. There,
// loops run on the calling thread, chunk after chunk; results do not depend on the number of
// threads, so they are the same bytes.
#pragma once

#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_group.h>

#include "gil.hpp"

namespace pool {
// Number of worker threads a loop runs on (the process's CPU affinity decides; 1 in a process
// forked from one whose pool was running).
int threads();

// Throws gil::Interrupted when the loop whose chunk this thread runs was cancelled, when this
// thread runs a call from Python and a signal handler raised, or when the chunk serves a call
// that the interpreter ends at exit and the interpreter has begun to exit.
// Costs a clock read and an atomic load otherwise.
void checkpoint();
// Counts the work of a long loop inside one chunk and calls checkpoint() every gil::PACE_WORK.
using Pace = gil::Paced<checkpoint>;

namespace detail {
// The loop whose chunk this thread runs; null outside any loop and in serial loops.
tbb::task_group_context*& current();

// Whether the chunk this thread runs serves a call that the interpreter ends at exit (one from a
// thread other than the main one, gil::ends_at_exit()): such chunks stop once it begins to exit.
bool& serves_ending();
// True when a loop started here serves such a call: the caller's own, or the chunk's it runs in.
inline bool loop_ends_at_exit() { return gil::ends_at_exit() || serves_ending(); }

// Sets this thread's current loop for a scope.
class Within {
public:
    Within(tbb::task_group_context* ctx, bool ending)
        : prev_(current()), prev_ending_(serves_ending()) {
        current() = ctx;
        serves_ending() = ending;
    }
    ~Within() {
        current() = prev_;
        serves_ending() = prev_ending_;
    }
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;

private:
    tbb::task_group_context* prev_;
    bool prev_ending_;
};

// True when loops must run on the calling thread: this process was forked from one whose pool
// had started. Otherwise records that the pool is about to start.
bool serial();

// The worker threads a loop may run on beside the calling thread (0: it runs on the caller
// alone). Before a loop that is not inside another, and where no memory check of the same call
// has done so, it starts the threads that fit beside a call of up to 16 MiB.
unsigned workers_for_loop();
}  // namespace detail

// Calls body(i) for i in [0, count), possibly in parallel. Exceptions thrown by a body reach the
// calling thread, after every chunk already running has returned.
template <class F>
void for_chunks(std::size_t count, F&& body) {
    if (count == 0) return;
    const bool ending = detail::loop_ends_at_exit();
    if (count == 1 || detail::serial() || detail::workers_for_loop() == 0) {
        detail::Within within(nullptr, ending);
        for (std::size_t i = 0; i < count; ++i) {
            checkpoint();
            body(i);
        }
        return;
    }
    // The scheduler's tasks never take the interpreter lock back (see gil.hpp): a caller that
    // holds it lets it go for the loop.
    gil::Released unlocked;
    tbb::task_group_context ctx;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            detail::Within within(&ctx, ending);
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                checkpoint();
                body(i);
            }
        },
        tbb::simple_partitioner(), ctx);
    // Cancelled from outside (an enclosing loop that stopped): some chunks never ran.
    if (ctx.is_group_execution_cancelled()) throw gil::Interrupted{};
}

// Runs the independent calls f() and g()... possibly at the same time on the pool's threads, and
// returns when all have finished. Each call must touch only its own results.
// Like a loop's chunks, the calls stop at their checkpoints when one of them throws or the caller
// is interrupted, and run one after another in a forked child.
template <class... F>
void together(F&&... f) {
    const bool ending = detail::loop_ends_at_exit();
    if (detail::serial() || detail::workers_for_loop() == 0) {
        detail::Within within(nullptr, ending);
        (f(), ...);
        return;
    }
    gil::Released unlocked;
    tbb::task_group_context ctx;
    tbb::parallel_invoke(
        [&] {
            detail::Within within(&ctx, ending);
            f();
        }...,
        ctx);
    if (ctx.is_group_execution_cancelled()) throw gil::Interrupted{};
}
}  // namespace pool
