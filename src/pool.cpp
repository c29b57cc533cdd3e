#include "pool.hpp"

#include <oneapi/tbb/task_arena.h>

#include "forked.hpp"

namespace pool {
namespace {
// The process that started the pool's threads, with the first parallel loop.
Owner g_started_by;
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
