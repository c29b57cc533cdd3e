// cascade.cpp: the Cascade frame engine and its two drivers, random frames and replay.
#include "cascade.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "gil.hpp"
#include "pool.hpp"
#include "std.hpp"
#include "threefry.hpp"

namespace cascade {

namespace {
// Frames handed to one pool task at most. Results are integer sums, so the grouping cannot change
// them; it only bounds the number of per-task slots.
constexpr std::uint64_t TASKS = 4096;

// Blocks and nodes are indexed by u32 with NONE reserved; a frame that would need more (only
// reachable with `reuse` on pathological block sizes) is an internal limit, not a user error.
void check_index(std::size_t size, const char* what) {
    if (size >= NONE) fatal(what);
}

// The top-level blocks of every pass together, and of the pass with the most.
std::pair<std::uint64_t, std::uint64_t> top_blocks(std::uint64_t n,
                                                   const std::vector<std::uint64_t>& sizes) {
    std::uint64_t all = 0, most = 0;
    for (const std::uint64_t k : sizes) {
        const std::uint64_t b = ceil_div(n, k);
        all += b;
        most = std::max(most, b);
    }
    return {all, most};
}
}  // namespace

Frame::Frame(std::vector<std::uint8_t> e, const std::vector<std::uint64_t>& sizes, bool r,
             Growth g)
    : err(std::move(e)), passes(sizes.size()), reuse(r), growth(g) {
    const std::size_t n = err.size();
    const std::size_t cells = mul_size(n, static_cast<std::size_t>(passes), "cascade top table");
    order.reserve(cells);
    top.reserve(cells);
    head.reserve(n);
    const auto [all, most] = top_blocks(n, sizes);
    blocks.reserve(all);
    heap.reserve(most);
}

void Frame::restart() {
    order.clear();
    top.assign(err.size() * passes, NONE);
    head.assign(err.size(), NONE);
    blocks.clear();
    nodes.clear();
    heap.clear();
    disclosed = 0;
}

std::uint64_t frame_bytes(std::uint64_t n, const std::vector<std::uint64_t>& sizes) {
    const std::uint64_t cells = n * sizes.size();
    const auto [all, most] = top_blocks(n, sizes);
    return n + cells * 2 * sizeof(std::uint32_t) + n * sizeof(std::uint32_t) +
           all * sizeof(Frame::Block) + most * sizeof(Frame::Entry);
}

template <class T>
void Frame::room(Buffer<T>& v) {
    if (v.size() < v.capacity()) return;
    const std::size_t cap = std::max<std::size_t>(2 * v.capacity(), 16);
    // The new buffer is counted before it is mapped, beside the one it replaces (which lives
    // until its entries are moved) and every other frame's growth.
    const auto added = static_cast<std::int64_t>(cap * sizeof(T));
    const std::int64_t total = growth.grown->fetch_add(added) + added;
    try {
        check_memory(growth.limits, growth.name, growth.value, "bits",
                     {{1, static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0))}});
        const std::size_t old = v.capacity() * sizeof(T);
        v.reserve(cap);
        if (old >= UNINIT_MAPPED) growth.grown->fetch_sub(static_cast<std::int64_t>(old));
    } catch (...) {
        growth.grown->fetch_sub(added);
        throw;
    }
}

void Frame::push(std::uint32_t len, std::uint32_t block) {
    room(heap);
    heap.emplace_back(len, block);
    std::push_heap(heap.begin(), heap.end(), std::greater<Entry>{});
}

void Frame::flip(std::uint32_t block) {
    Block& b = blocks[block];
    b.parity ^= 1u;
    if (b.parity == 1) push(b.len, block);
}

void Frame::subblock(std::uint32_t start, std::uint32_t len, std::uint8_t parity) {
    check_index(blocks.size(), "cascade: block index beyond u32");
    const auto k = static_cast<std::uint32_t>(blocks.size());
    room(blocks);
    blocks.push_back(Block{start, len, parity});
    if (parity == 1) push(len, k);
    for (std::uint32_t i = start; i < start + len; ++i) {
        const std::uint32_t b = order[i];
        check_index(nodes.size(), "cascade: node index beyond u32");
        const auto m = static_cast<std::uint32_t>(nodes.size());
        room(nodes);
        nodes.push_back(Node{k, head[b]});
        head[b] = m;
    }
}

// Bisects the odd block k down to one bit, corrects it and flips every known block holding it.
void Frame::correct(std::uint32_t k) {
    std::uint32_t s = blocks[k].start;
    std::uint32_t len = blocks[k].len;
    while (len > 1) {
        const std::uint32_t h = len / 2;
        std::uint8_t q = 0;
        for (std::uint32_t i = s; i < s + h; ++i) q ^= err[order[i]];
        ++disclosed;
        if (reuse) {
            // The second half's parity follows from the odd whole without a disclosure.
            subblock(s, h, q);
            subblock(s + h, len - h, static_cast<std::uint8_t>(q ^ 1u));
        }
        if (q == 0) {
            s += h;
            len -= h;
        } else {
            len = h;
        }
    }
    const std::uint32_t b = order[s];
    err[b] ^= 1u;
    // The current pass's block turns even; earlier passes' blocks holding b turn odd.
    const std::size_t row = static_cast<std::size_t>(passes) * b;
    for (std::uint64_t i = 0; i < passes; ++i) {
        const std::uint32_t t = top[i + row];
        if (t != NONE) flip(t);
    }
    for (std::uint32_t m = head[b]; m != NONE; m = nodes[m].next) flip(nodes[m].block);
}

void Frame::pass(const std::uint32_t* perm, std::uint64_t size, std::uint64_t p) {
    const std::size_t n = err.size();
    const std::size_t base = order.size();
    order.insert(order.end(), perm, perm + n);
    // A raised signal stops a long pass between blocks and between corrections (a frame is a
    // local of its call, so nothing is left half done).
    gil::Pace pace;
    std::uint64_t cut = 0;
    for (std::uint64_t o = 0; o < n;) {
        // Advance by len, not size: a size near 2^64 would wrap o past n.
        const std::uint64_t len = std::min<std::uint64_t>(size, n - o);
        pace.tick(2 * len);
        check_index(blocks.size(), "cascade: block index beyond u32");
        const auto k = static_cast<std::uint32_t>(blocks.size());
        const auto start = static_cast<std::uint32_t>(base + o);
        std::uint8_t parity = 0;
        for (std::uint32_t i = start; i < start + len; ++i) parity ^= err[order[i]];
        room(blocks);
        blocks.push_back(Block{start, static_cast<std::uint32_t>(len), parity});
        if (parity == 1) push(static_cast<std::uint32_t>(len), k);
        for (std::uint32_t i = start; i < start + len; ++i)
            top[p + passes * static_cast<std::uint64_t>(order[i])] = k;
        ++cut;
        o += len;
    }
    // Pass 0 discloses every block's parity; a later pass's last parity follows from the
    // others and the whole frame's parity, already known.
    disclosed += p > 0 ? cut - 1 : cut;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<Entry>{});
        const Entry e = heap.back();
        heap.pop_back();
        if (blocks[e.second].parity == 0) continue;
        pace.tick(blocks[e.second].len + passes);
        correct(e.second);
    }
}

void check_shape(std::uint64_t frame, const std::vector<std::uint64_t>& sizes) {
    if (!(frame >= 1 && frame <= MAX_FRAME))
        throw Invalid(msg("frame must be in 1..={} bits, got {}", MAX_FRAME, frame));
    if (sizes.empty())
        throw Invalid("sizes must hold at least one pass, one block size per pass");
    const std::uint64_t passes = sizes.size();
    // frame <= 2^22 and a vector's length is far below 2^42, so the product cannot wrap.
    const std::uint64_t cells = frame * passes;
    if (cells > MAX_CELLS)
        throw Invalid(msg("{} bits over {} passes is {} block-index cells, above the {} this holds "
                          "in one arena",
                          frame, passes, cells, MAX_CELLS));
    for (const std::uint64_t k : sizes)
        if (k < 1)
            throw Invalid(
                "block sizes must be >= 1: the k_i of Table 1 of J. Martinez-Mateo et al., "
                "Quantum Inf. Comput. 15, 453 (2015)");
}

namespace {
struct Tally {
    std::uint64_t disclosed = 0;
    std::uint64_t residual = 0;
};

// The memory one thread runs frames in: a frame of n bits and the order it shuffles, kept from
// one frame to the next.
struct Slot {
    Frame frame;
    std::vector<std::uint32_t> work;
};

// Frame f of a run, in a slot's frame: errors from stage 40, shuffles from stage 41, then every
// pass.
void run_frame(const Stream& errors, const Stream& shuffle, double qber,
               const std::vector<std::uint64_t>& sizes, std::uint64_t f, Slot& slot,
               Tally& tally) {
    Frame& frame = slot.frame;
    std::vector<std::uint32_t>& work = slot.work;
    const std::uint64_t n = frame.err.size();
    const std::uint64_t P = sizes.size();
    const std::uint64_t B = (n + 3) / 4;
    std::vector<std::uint8_t>& err = frame.err;
    each_block(errors, f * B, B, 0, [&](std::uint64_t c, const threefry::Words& w) {
        const std::uint64_t k0 = (c - f * B) * 4;
        for (std::uint64_t j = 0; j < 4 && k0 + j < n; ++j)
            err[k0 + j] = qber > unif(w[j]) ? 1 : 0;
    });
    for (std::uint64_t i = 0; i < n; ++i) work[i] = static_cast<std::uint32_t>(i);
    frame.restart();
    for (std::uint64_t p = 0; p < P; ++p) {
        if (p >= 1 && n >= 2) {
            // Fisher-Yates over the previous pass's order: step s handles i = n - 1 - s and
            // takes j from the high half of w * (i + 1).
            const std::uint64_t first = (f * P + p) * B;
            const std::uint64_t steps = n - 1;
            each_block(shuffle, first, (steps + 3) / 4, 0,
                       [&](std::uint64_t c, const threefry::Words& w) {
                           const std::uint64_t s0 = (c - first) * 4;
                           for (std::uint64_t j = 0; j < 4 && s0 + j < steps; ++j) {
                               const std::uint64_t i = n - 1 - (s0 + j);
                               const std::uint64_t r = (std::uint64_t{w[j]} * (i + 1)) >> 32;
                               std::swap(work[i], work[r]);
                           }
                       });
        }
        frame.pass(work.data(), sizes[p], p);
    }
    tally.disclosed += frame.disclosed;
    tally.residual += std::any_of(frame.err.begin(), frame.err.end(),
                                  [](std::uint8_t e) { return e != 0; })
                          ? 1
                          : 0;
}
}  // namespace

std::pair<double, std::uint64_t> run(double qber, std::uint64_t frame,
                                     std::vector<std::uint64_t> sizes, bool reuse,
                                     std::uint64_t seed, std::uint64_t frames) {
    check_err("qber", qber);
    check_shape(frame, sizes);
    if (frames < 1) throw Invalid("frames must be >= 1");
    const std::uint64_t tasks = std::min(frames, TASKS);
    // Per thread: every thread of the pool that runs tasks holds one slot, a frame and the order
    // it shuffles, and the task results. Counted here as threads x bytes, for every thread that
    // can take a task.
    const std::uint64_t running = std::min<std::uint64_t>(tasks, pool::threads());
    check_memory("frame", frame, "bits",
                 {{running, frame_bytes(frame, sizes) + 4 * frame}, {tasks, sizeof(Tally)}});

    gil::Released unlocked;
    const Stream errors(seed, stage::errors);
    const Stream shuffle(seed, stage::shuffle);
    // The slots are all reserved before the first frame runs, so that what the errors add (with
    // reuse, or heap entries beyond the room reserved; Frame::room) is checked against the
    // limits as they stand with every slot mapped, all slots' growth counted together.
    std::atomic<std::int64_t> grown{0};
    std::vector<Slot> slots;
    slots.reserve(running);
    for (std::uint64_t i = 0; i < running; ++i)
        slots.push_back(Slot{Frame(std::vector<std::uint8_t>(frame), sizes, reuse,
                                   {"frame", frame, {}, &grown}),
                             std::vector<std::uint32_t>(frame)});
    const MemoryLimits left = memory_limits();
    for (Slot& slot : slots) slot.frame.growth.limits = left;
    // The idle slots: a task takes one for its frames and gives it back; no more tasks run at
    // once than the pool has threads.
    std::vector<Slot*> idle;
    for (Slot& slot : slots) idle.push_back(&slot);
    std::mutex lock;
    std::vector<Tally> parts(static_cast<std::size_t>(tasks));
    pool::for_chunks(static_cast<std::size_t>(tasks), [&](std::size_t t) {
        // Task t runs frames [t*frames/tasks, (t+1)*frames/tasks), split without overflow.
        const std::uint64_t q = frames / tasks, r = frames % tasks;
        const std::uint64_t lo = t * q + std::min<std::uint64_t>(t, r);
        const std::uint64_t hi = lo + q + (t < r ? 1 : 0);
        Slot* slot = nullptr;
        {
            const std::lock_guard<std::mutex> held(lock);
            if (idle.empty()) fatal("cascade: more tasks at once than slots");
            slot = idle.back();
            idle.pop_back();
        }
        struct Return {
            std::mutex& lock;
            std::vector<Slot*>& idle;
            Slot* slot;
            ~Return() {
                const std::lock_guard<std::mutex> held(lock);
                idle.push_back(slot);
            }
        } give_back{lock, idle, slot};
        Tally tally;
        for (std::uint64_t f = lo; f < hi; ++f) {
            pool::checkpoint();  // a task runs many frames: stop between them when asked
            run_frame(errors, shuffle, qber, sizes, f, *slot, tally);
        }
        parts[t] = tally;
    });
    Tally total;
    for (const Tally& t : parts) {
        total.disclosed += t.disclosed;
        total.residual += t.residual;
    }
    return {static_cast<double>(total.disclosed) / static_cast<double>(frames), total.residual};
}

std::pair<std::uint64_t, std::uint64_t> replay(std::vector<std::uint8_t> err,
                                               std::vector<std::uint32_t> order,
                                               std::vector<std::uint64_t> sizes, bool reuse) {
    const std::uint64_t n = err.size();
    const std::uint64_t passes = sizes.size();
    check_shape(n, sizes);
    for (const std::uint8_t e : err)
        if (e > 1) throw Invalid("err is a bit pattern: every entry is 0 or 1");
    if (order.size() != n * passes)
        throw Invalid(msg("order carries {} entries; one permutation of {} per pass over {} "
                          "passes is {}",
                          static_cast<std::uint64_t>(order.size()), n, passes, n * passes));
    // The frame, less the pattern, which moves in; the marks below take less and are gone
    // before it is built.
    check_memory("len(err)", n, "bits", {{frame_bytes(n, sizes) - n, 1}});
    {
        // seen[b] = p + 1 once bit b has appeared in pass p's slice.
        std::vector<std::uint64_t> seen(n, 0);
        for (std::uint64_t p = 0; p < passes; ++p) {
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint32_t b = order[p * n + i];
                if (b >= n || seen[b] == p + 1)
                    throw Invalid(msg("pass {} of order is not a permutation of 0..{}", p, n));
                seen[b] = p + 1;
            }
        }
    }
    std::atomic<std::int64_t> grown{0};
    Frame frame(std::move(err), sizes, reuse, {"len(err)", n, {}, &grown});
    frame.growth.limits = memory_limits();
    frame.restart();
    for (std::uint64_t p = 0; p < passes; ++p) frame.pass(order.data() + p * n, sizes[p], p);
    const auto left = static_cast<std::uint64_t>(
        std::count(frame.err.begin(), frame.err.end(), std::uint8_t{1}));
    return {frame.disclosed, left};
}

}  // namespace cascade
