// gil.hpp: release the interpreter lock around a native body, without seeing Python.
// The binding layer installs the hooks at import and marks each call it makes into native code
// with Entered; outside an interpreter (the C++ probes) and on worker threads, Released is a
// no-op. The guard re-takes the lock when it goes out of scope; while an exception unwinds, the
// binding layer's handler re-takes it instead (hold()), once the exception has been caught.
//
// Long bodies ask signal_raised() at their chunk boundaries: on the main thread of a call from
// Python it re-takes the lock for a moment and runs the interpreter's pending signal handlers, so
// Ctrl-C reaches a call within a fraction of a second instead of when it ends. Loops on the
// caller's thread (solver iterations, eigenvalue sweeps, sampling) call check() between steps,
// or tick a Pace when their steps are short.
//
// At interpreter exit, the interpreter ends every other thread that asks for the lock back
// (pthread_exit, which unwinds the thread's stack like an exception that nothing may catch for
// good). So the lock is taken back only where that unwinding can pass: never inside a destructor
// that another exception's unwinding runs, never inside the scheduler's tasks (which catch every
// exception), and every catch-all on the way out lets it through (PASS_THREAD_EXIT). A call
// running on a thread other than the main one stops at its next look once the interpreter has
// begun to exit, as the interpreter stops a Python thread at its next turn with the lock.
#pragma once

#include <cstdint>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// A catch clause to place before a catch (...): lets the unwinding of a thread that is being
// ended (pthread_exit) pass on. Caught for good, it aborts the process.
#define PASS_THREAD_EXIT \
    catch (abi::__forced_unwind&) { throw; }
#else
#define PASS_THREAD_EXIT
#endif

namespace gil {
using Save = void* (*)();
using Restore = void (*)(void*);
// Runs the interpreter's pending signal handlers (the lock is held); true when one of them raised,
// its exception being then set on this thread.
using Signals = bool (*)();
// True once the interpreter has begun to finalise. Callable without the lock.
using Exiting = bool (*)();
// The calling thread's identity as the interpreter counts it. Callable without the lock.
using Ident = unsigned long (*)();

struct Hooks {
    Save save = nullptr;
    Restore restore = nullptr;
    // Without a signal hook (OMBREL_SIGNALS=off, a baseline for benchmarks) signal_raised() is
    // false on the main thread.
    Signals signals = nullptr;
    Exiting exiting = nullptr;
    Ident ident = nullptr;
    unsigned long main_thread = 0;  // ident() of the thread that runs signal handlers
};
// Installs the hooks, once per process; the thread that forks becomes the main thread of the
// child, as it does for the interpreter.
void install(const Hooks& hooks);

// Thrown to end a call whose Python exception (raised by a signal handler) is already set, or
// whose thread the interpreter is about to end at exit; the binding layer returns that exception.
// Deliberately not a std::exception, so that no handler for our own faults takes it for one.
struct Interrupted {};

// Marks the current thread as holding the lock for the duration of a call from Python.
class Entered {
public:
    Entered();
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

private:
    bool prev_released_;
    void* prev_saved_;
    std::uint64_t prev_serial_;
};

// Releases the lock for a scope when this thread runs a call from Python and holds it. The lock
// comes back when the scope ends normally; when an exception leaves the scope, it stays released
// until the binding layer catches the exception and calls hold().
class Released {
public:
    Released();
    ~Released() noexcept(false);
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    bool active_;
    int unwinding_;  // exceptions in flight when the scope began
};

// Takes the lock back when this call left it released (an exception that passed a Released).
// At interpreter exit, on a thread other than the finalising one, this ends the thread.
void hold();

// A number that tells this thread's calls from Python apart: each call (Entered) takes the next
// one, and a nested call its own. 0 on a thread that runs no call from Python.
std::uint64_t call_serial();

// True once the interpreter has begun to finalise (false outside an interpreter).
bool exiting();

// True when this thread runs a call from Python and is not the main thread: the interpreter
// ends such a thread at exit, so its work stops once exiting() turns true.
bool ends_at_exit();

// True when this thread runs a call from Python and either one of the interpreter's signal
// handlers has just raised (for Ctrl-C, KeyboardInterrupt: the main thread only, where the
// handlers run) or, on another thread, the interpreter has begun to exit. It looks at most once
// per POLL_MS milliseconds and costs a clock read otherwise. On the main thread it re-takes the
// lock briefly when the call has released it; on another thread that holds the lock it lets the
// lock go for a moment, so that the main thread is not kept waiting. Always false on threads
// that do not run a call from Python (pool workers, the C++ probes).
inline constexpr int POLL_MS = 40;
bool signal_raised();

// Throws Interrupted when signal_raised(): the look of a loop between two of its steps. A loop
// stopped there has changed nothing outside its own locals, so the next call starts afresh.
inline void check() {
    if (signal_raised()) throw Interrupted{};
}

// Spaces the looks of a loop whose steps may be short: tick(work) counts a step's work (in
// multiply-adds, roughly) and calls Look() once PACE_WORK of it has gathered since the last
// look. A loop then looks every few tens of microseconds whatever its step size, and costs an
// addition and a comparison per step in between (a look reads the clock). Pace looks with
// check(); a loop inside a pool chunk uses pool::Pace, which looks with pool::checkpoint().
inline constexpr std::uint64_t PACE_WORK = std::uint64_t{1} << 16;
template <void (*Look)()>
class Paced {
public:
    void tick(std::uint64_t work) {
        done_ += work;
        if (done_ >= PACE_WORK) {
            done_ = 0;
            Look();
        }
    }

private:
    std::uint64_t done_ = 0;
};
using Pace = Paced<check>;
}  // namespace gil
