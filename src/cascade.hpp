// cascade.hpp: simulation of the Cascade error-correction protocol (G. Brassard and L. Salvail,
// "Secret-key reconciliation by public discussion", EUROCRYPT '93, LNCS 765, 410 (1994)).
//
// Alice's and Bob's keys are represented only by their difference, one byte per key bit (1 where
// Bob's bit is wrong). Each pass permutes the positions, cuts them into blocks, discloses every
// block's parity and corrects every odd block by bisection; a correction flips the parity of every
// known block holding the corrected bit, and the blocks that turn odd are corrected in turn. The
// simulation counts the disclosed parities and whether errors remain. Plain C++, no Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "array.hpp"
#include "std.hpp"

namespace cascade {

// Largest frame, and the largest frame x passes product (the `top` table of one frame).
inline constexpr std::uint64_t MAX_FRAME = 4194304;   // 2^22 bits
inline constexpr std::uint64_t MAX_CELLS = 16777216;  // 2^24 u32 entries, 64 MiB
inline constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// The state of one frame.
struct Frame {
    struct Block {
        std::uint32_t start;  // position in `order`, not a bit index
        std::uint32_t len;
        std::uint8_t parity;  // XOR of err over the block, kept current as bits are corrected
    };
    struct Node {
        std::uint32_t block;  // index into `blocks`
        std::uint32_t next;   // next node of the same bit, NONE at the end
    };
    // (len, block): the heap pops the shortest odd block, the earliest created among equals.
    using Entry = std::pair<std::uint32_t, std::uint32_t>;

    // How the growth that the errors decide is checked: the argument the refusal names and its
    // value (in bits), the limits as they stood once every frame's reserved memory was mapped,
    // and the bytes every frame of the call has mapped since (buffers grown, less those given
    // back), which all of them share.
    struct Growth {
        std::string_view name;
        std::uint64_t value;
        MemoryLimits limits;
        std::atomic<std::int64_t>* grown;
    };

    std::vector<std::uint8_t> err;
    std::vector<std::uint32_t> order;  // the permutations of every pass run so far, end to end
    // The buffers that grow with the errors found take their memory from the Uninit allocator:
    // from UNINIT_MAPPED bytes up a buffer they give up goes back to the system.
    Buffer<Block> blocks;
    std::vector<std::uint32_t> top;   // entry p + passes*b: pass p's top-level block holding b
    std::vector<std::uint32_t> head;  // per bit: newest node of the halves holding it
    Buffer<Node> nodes;
    Buffer<Entry> heap;  // min-heap through std::greater
    std::uint64_t passes = 0;
    std::uint64_t disclosed = 0;
    bool reuse = false;
    Growth growth;

    // Takes err and reserves the rest of what frame_bytes counts: every pass's order and
    // top-level block index, the heads, the top-level blocks and heap room for the blocks of the
    // largest pass. The pages are first touched by restart().
    Frame(std::vector<std::uint8_t> err, const std::vector<std::uint64_t>& sizes, bool reuse,
          Growth growth);
    // Readies the frame for a run on the pattern now in err, keeping every buffer's room: no
    // order, no blocks, nodes or heap entries, every index NONE, nothing disclosed.
    void restart();
    // Runs pass p (from 0) on the permutation perm of the n bit indices with block size `size`.
    void pass(const std::uint32_t* perm, std::uint64_t size, std::uint64_t p);
    // Registers a bisection half as a block of known parity.
    void subblock(std::uint32_t start, std::uint32_t len, std::uint8_t parity);

private:
    // Room for one more entry of v: where v is full, its capacity doubled, after a
    // check_memory against growth.limits of what every frame has grown with the new buffer
    // added. With reuse the bisection halves and their nodes grow with the errors found, which no
    // argument fixes in advance: their growth is refused (a ValueError) where it could fail, and
    // the frames together never take more than the limits left, whatever the order in which they
    // grow. A buffer given up goes back to the count only from UNINIT_MAPPED bytes up (a smaller
    // one may stay mapped).
    template <class T>
    void room(Buffer<T>& v);
    void push(std::uint32_t len, std::uint32_t block);
    void flip(std::uint32_t block);
    void correct(std::uint32_t block);
};

// The shape check shared by both entry points: frame bits, one block size per pass.
void check_shape(std::uint64_t frame, const std::vector<std::uint64_t>& sizes);

// The bytes a Frame of n bits over passes of `sizes` holds whatever its errors, its error
// pattern included: what its constructor reserves.
std::uint64_t frame_bytes(std::uint64_t n, const std::vector<std::uint64_t>& sizes);

// Mean disclosed parities per frame and the number of frames left with an error, over `frames`
// frames of random errors at rate qber (stages 40 and 41 of the stream of `seed`). Releases the
// interpreter lock after validation and runs the frames on the process-wide pool.
std::pair<double, std::uint64_t> run(double qber, std::uint64_t frame,
                                     std::vector<std::uint64_t> sizes, bool reuse,
                                     std::uint64_t seed, std::uint64_t frames);

// One frame on a given error pattern and per-pass permutations: (disclosed, residual errors).
std::pair<std::uint64_t, std::uint64_t> replay(std::vector<std::uint8_t> err,
                                               std::vector<std::uint32_t> order,
                                               std::vector<std::uint64_t> sizes, bool reuse);

}  // namespace cascade
