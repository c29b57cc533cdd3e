#include "pool.hpp"

#include <unistd.h>

#include <atomic>

#include <oneapi/tbb/task_arena.h>

namespace pool {
namespace {
// The process that started the pool's threads, 0 before the first parallel loop. A child forked
// after that inherits the value and sees a pid that is not its own.
std::atomic<pid_t> g_started_by{0};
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

bool serial() {
    const pid_t me = ::getpid();
    pid_t by = g_started_by.load(std::memory_order_acquire);
    if (by == 0 && g_started_by.compare_exchange_strong(by, me, std::memory_order_acq_rel))
        return false;
    return by != me;
}
}  // namespace detail

int threads() {
    const pid_t by = g_started_by.load(std::memory_order_acquire);
    if (by != 0 && by != ::getpid()) return 1;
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
