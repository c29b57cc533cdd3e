#include "gil.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>

namespace gil {
namespace {
Hooks g_hooks;
std::atomic<unsigned long> g_main{0};
// Calls from Python on this thread that are in progress, whether the innermost one has released
// the lock, and the thread state saved when it did.
thread_local int t_depth = 0;
// The serial of the innermost call in progress, and the last one given on this thread.
thread_local std::uint64_t t_serial = 0;
thread_local std::uint64_t t_serials = 0;
thread_local bool t_released = false;
thread_local void* t_saved = nullptr;
// The earliest time of this thread's next look at the signal handlers.
thread_local std::chrono::steady_clock::time_point t_next_poll{};

bool on_main_thread() {
    return !g_hooks.ident || g_hooks.ident() == g_main.load(std::memory_order_relaxed);
}

// Takes the lock back through the hook, where the interpreter may end this thread at exit
// (pthread_exit). That unwinding is caught and rethrown at once: a rethrow is where
// AddressSanitizer clears its markings of the stack frames an unwinding abandons (it hears of
// throws, not of pthread_exit), and a rethrow further out, from a frame above abandoned ones
// still marked, would trip its own check of the stack.
void restore(void* saved) {
#if defined(__GLIBCXX__)
    try {
        g_hooks.restore(saved);
    } catch (abi::__forced_unwind&) {
        throw;
    }
#else
    g_hooks.restore(saved);
#endif
}

// Takes the lock back. The state says "held" before the hook runs: should the interpreter end
// the thread there, no scope on the way out tries again.
void take_back() {
    void* saved = t_saved;
    t_saved = nullptr;
    t_released = false;
    restore(saved);
}
}  // namespace

void install(const Hooks& hooks) {
    g_hooks = hooks;
    g_main.store(hooks.main_thread, std::memory_order_relaxed);
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] {
            if (g_hooks.ident) g_main.store(g_hooks.ident(), std::memory_order_relaxed);
        });
        return true;
    }();
    (void)registered;
}

Entered::Entered() : prev_released_(t_released), prev_saved_(t_saved), prev_serial_(t_serial) {
    ++t_depth;
    t_serial = ++t_serials;
    t_released = false;
    t_saved = nullptr;
}

Entered::~Entered() {
    --t_depth;
    t_serial = prev_serial_;
    t_released = prev_released_;
    t_saved = prev_saved_;
}

Released::Released() : active_(false), unwinding_(std::uncaught_exceptions()) {
    if (g_hooks.save && t_depth > 0 && !t_released) {
        t_saved = g_hooks.save();
        t_released = true;
        active_ = true;
    }
}

Released::~Released() noexcept(false) {
    // While an exception unwinds, hold() takes the lock back where it is caught: taken here, an
    // exit of the thread at interpreter exit would begin inside this unwinding and abort.
    if (!active_ || !t_released || std::uncaught_exceptions() > unwinding_) return;
    take_back();
}

void hold() {
    if (t_depth > 0 && t_released) take_back();
}

std::uint64_t call_serial() { return t_serial; }

bool exiting() { return g_hooks.exiting && g_hooks.exiting(); }

bool ends_at_exit() { return t_depth > 0 && !on_main_thread(); }

bool signal_raised() {
    if (t_depth == 0) return false;
    const bool main = on_main_thread();
    // Another thread has no signal handlers to run; it stops once the interpreter begins to exit,
    // which would end it at its next turn with the lock.
    if (!main && exiting()) return true;
    if (!g_hooks.signals) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < t_next_poll) return false;
    t_next_poll = now + std::chrono::milliseconds(POLL_MS);
    if (!main) {
        // A call that holds the lock lets it go for a moment, as the interpreter makes a Python
        // thread do, so that the main thread gets its turn: its signal handlers, its exit (which
        // ends this thread right here when it asks for the lock back).
        if (!t_released) restore(g_hooks.save());
        return false;
    }
    if (!t_released) return g_hooks.signals();
    // Take the lock back for the look. A handler may call into this module again: that call is
    // a nested Entered with its own state, and leaves this one as it found it.
    take_back();
    const bool raised = g_hooks.signals();
    t_saved = g_hooks.save();
    t_released = true;
    return raised;
}
}  // namespace gil
