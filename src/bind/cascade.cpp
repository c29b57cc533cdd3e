// bind/cascade.cpp: the Python surface of the Cascade error-correction simulation.
#include "../cascade.hpp"
#include "core.hpp"

namespace {

namespace doc {
// Error flips and pass shuffles come from separate stages of the same seed's stream. That
// separation is what lets cascade_replay reproduce a frame from its pattern and permutations
// alone.
constexpr const char* cascade_run =
    "Cascade error correction over random frames: (mean disclosed parities per frame, frames\n"
    "left with an error).\n\n"
    "Each of `frames` frames holds `frame` bits, each wrong independently with probability qber\n"
    "(stage 40 of the stream of `seed`). Pass p shuffles the previous pass's order (stage 41; pass\n"
    "0 keeps the identity), cuts it into blocks of sizes[p] bits, discloses their parities and\n"
    "corrects every odd block by bisection, cascading into the earlier passes' blocks that hold\n"
    "the corrected bit (G. Brassard and L. Salvail, EUROCRYPT '93, LNCS 765, 410 (1994)). With\n"
    "reuse, bisection halves join the known-parity blocks. The first result is the disclosed\n"
    "parities summed over frames divided by frames; the second counts frames, it is not a\n"
    "probability. Runs on the worker pool without the interpreter lock; the result does not\n"
    "depend on the number of threads.";
// Sizing example: 8 bits and 3 passes need an err of 8 entries, sizes of 3 entries and an order of
// 24 entries. The order is three permutations of 0..7 laid end to end.
constexpr const char* cascade_replay =
    "One Cascade frame on a given error pattern and given permutations: (disclosed parities,\n"
    "bits still wrong).\n\n"
    "err holds one 0 or 1 per bit (bytes are taken byte by byte); order holds one permutation of\n"
    "0..len(err)-1 per pass, end to end; sizes one block size per pass; reuse as in cascade_run.\n"
    "With the pattern and the permutations cascade_run draws for a frame, this reproduces that\n"
    "frame exactly.";
}  // namespace doc

// The signature strings are what Python callers see as parameter lists; they must follow the
// argument order of cascade::run and cascade::replay.
const bind::Function functions[] = {
    bind::fn<cascade::run>(
        "cascade_run(qber, frame, sizes, reuse, seed, frames)", doc::cascade_run),
    bind::fn<cascade::replay>("cascade_replay(err, order, sizes, reuse)", doc::cascade_replay),
};
// Registers both Cascade functions with the module at static initialisation.
const bind::Registrar reg{bind::table(functions)};

}  // namespace
