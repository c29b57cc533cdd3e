// forked.hpp: which process a piece of process-wide state belongs to.
//
// The worker pool and the GPU device are served by threads. A child forked after they started
// inherits their state (queues, locks as the fork found them) but none of those threads, so it
// must not wait on them. Owner records the process that first claimed such state; any other
// process that sees it claimed is a forked child.
#pragma once

#include <unistd.h>

#include <atomic>

class Owner {
public:
    // Claims the state for this process when no process has; true in a process forked after
    // another one claimed it.
    bool inherited() {
        const pid_t me = ::getpid();
        pid_t by = by_.load(std::memory_order_acquire);
        if (by == 0 && by_.compare_exchange_strong(by, me, std::memory_order_acq_rel))
            return false;
        return by != me;
    }
    // True in a process forked after another one claimed the state; claims nothing.
    bool forked() const {
        const pid_t by = by_.load(std::memory_order_acquire);
        return by != 0 && by != ::getpid();
    }

private:
    std::atomic<pid_t> by_{0};
};
