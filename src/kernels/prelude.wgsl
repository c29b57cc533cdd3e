// prelude.wgsl: compiled ahead of every kernel (the prelude, one line feed, then the kernel).
// WGSL has no 64-bit float or integer, no rotate and no high multiply, so the 64-bit key schedule
// runs on the host (src/threefry.hpp) and reaches the kernels as five 32-bit words per stream:
// k0..k3 and the parity word k4. Threefry-4x32-20 (Salmon, Moraes, Dror and Shaw, Proc. SC11,
// 2011) is built here from 32-bit additions, XORs and shifts and gives the host's words exactly.

const TAU: f32 = 6.2831853071795864769;
// 2^-32, the scale of the full 32-bit word: Box-Muller then reaches about 6.66 standard
// deviations, as on the host.
const SCALE: f32 = 1.0 / 4294967296.0;

// Left rotation; every count used lies in 5..27, so neither shift reaches 32.
fn rot_l(x: u32, r: u32) -> u32 {
    return (x << r) | (x >> (32u - r));
}

// High 32 bits of the 64-bit product a*b, from 16-bit halves; no intermediate exceeds 32 bits.
fn mul_hi(a: u32, b: u32) -> u32 {
    let a0 = a & 0xFFFFu;
    let a1 = a >> 16u;
    let b0 = b & 0xFFFFu;
    let b1 = b >> 16u;
    let p00 = a0 * b0;
    let p01 = a0 * b1;
    let p10 = a1 * b0;
    let mid = (p00 >> 16u) + (p01 & 0xFFFFu) + (p10 & 0xFFFFu);
    return a1 * b1 + (p01 >> 16u) + (p10 >> 16u) + (mid >> 16u);
}

// Four Threefry rounds with rotation counts ra (first pair word) and rb (second), then the key
// injection kj, with the injection number s added to the last word. Additions wrap modulo 2^32.
fn tf_quad(v: vec4<u32>, ra: vec4<u32>, rb: vec4<u32>, kj: vec4<u32>, s: u32) -> vec4<u32> {
    var x = v;
    x.x += x.y; x.y = rot_l(x.y, ra.x) ^ x.x; x.z += x.w; x.w = rot_l(x.w, rb.x) ^ x.z;
    x.x += x.w; x.w = rot_l(x.w, ra.y) ^ x.x; x.z += x.y; x.y = rot_l(x.y, rb.y) ^ x.z;
    x.x += x.y; x.y = rot_l(x.y, ra.z) ^ x.x; x.z += x.w; x.w = rot_l(x.w, rb.z) ^ x.z;
    x.x += x.w; x.w = rot_l(x.w, ra.w) ^ x.x; x.z += x.y; x.y = rot_l(x.y, rb.w) ^ x.z;
    return x + vec4<u32>(kj.x, kj.y, kj.z, kj.w + s);
}

// The Threefry-4x32-20 block at counter (lo, hi, draw, 0) under key k0..k3 and parity k4. The
// rotation schedule has period 8, so the five groups of four rounds alternate between two sets.
fn tf_block(k0: u32, k1: u32, k2: u32, k3: u32, k4: u32, lo: u32, hi: u32, draw: u32) -> vec4<u32> {
    let ra = vec4<u32>(10u, 11u, 13u, 23u);
    let rb = vec4<u32>(26u, 21u, 27u, 5u);
    let rc = vec4<u32>(6u, 17u, 25u, 18u);
    let rd = vec4<u32>(20u, 11u, 10u, 20u);
    var x = vec4<u32>(lo + k0, hi + k1, draw + k2, k3);
    x = tf_quad(x, ra, rb, vec4<u32>(k1, k2, k3, k4), 1u);
    x = tf_quad(x, rc, rd, vec4<u32>(k2, k3, k4, k0), 2u);
    x = tf_quad(x, ra, rb, vec4<u32>(k3, k4, k0, k1), 3u);
    x = tf_quad(x, rc, rd, vec4<u32>(k4, k0, k1, k2), 4u);
    x = tf_quad(x, ra, rb, vec4<u32>(k0, k1, k2, k3), 5u);
    return x;
}

// Uniforms (w | 1) * 2^-32. The conversion to f32 keeps 24 significant bits, the one place where
// the GPU departs from the host's uniforms; a word within 128 of 2^32 may round to exactly 1.0,
// whose logarithm is 0.
fn unif4(x: vec4<u32>) -> vec4<f32> {
    return vec4<f32>(x | vec4<u32>(1u)) * SCALE;
}

// Box-Muller pieces (Box and Muller, Ann. Math. Statist. 29, 610 (1958)), as threefry.hpp forms
// them: the radius sqrt(-2 log u) of an even word's uniform, the angle 2 pi u of an odd word's.
fn radius(u: f32) -> f32 {
    return sqrt(-2.0 * log(u));
}

fn angle(u: f32) -> f32 {
    return TAU * u;
}

// The first normal of a block: radius of word 0 times the cosine of the angle of word 1.
fn first_normal(u: vec4<f32>) -> f32 {
    return radius(u.x) * cos(angle(u.y));
}

// Two Box-Muller pairs with fixed consumption and no rejection, so the value at an index never
// depends on other indices.
fn norm4(u: vec4<f32>) -> vec4<f32> {
    let r0 = radius(u.x);
    let a0 = angle(u.y);
    let r1 = radius(u.z);
    let a1 = angle(u.w);
    return vec4<f32>(r0 * cos(a0), r0 * sin(a0), r1 * cos(a1), r1 * sin(a1));
}

// The four normals of the block at counter idx (high word 0) and draw 0.
fn draw4(k0: u32, k1: u32, k2: u32, k3: u32, k4: u32, idx: u32) -> vec4<f32> {
    return norm4(unif4(tf_block(k0, k1, k2, k3, k4, idx, 0u, 0u)));
}

// x - 2 pi round(x / 2 pi), round taking halves to even; callers keep x small enough that the
// result lies in [-pi, pi].
fn wrapf(x: f32) -> f32 {
    return x - TAU * round(x / TAU);
}

// Phase at symbol k, in units of 2^-32 cycle, of a frequency given as the 64-bit fixed-point
// fraction (hi, lo) of a cycle per symbol: exact modulo 2^32, where an f32 product k * f loses
// the phase by k ~ 1e7.
fn ticks(hi: u32, lo: u32, k: u32) -> u32 {
    return hi * k + mul_hi(lo, k);
}

// The symbol kernels' configuration, 152 bytes: five stream keys of five words (alice, channel,
// detect, walk_tx, walk_lo), the block length and count, the pilot frequency ramp, and the link
// constants rounded to single precision.
struct SymCfg {
    keys: array<u32, 25>,
    bl: u32,
    nb: u32,
    ramp_hi: u32,
    ramp_lo: u32,
    ampl: f32,
    root_t: f32,
    ch_sd: f32,
    gain: f32,
    det_sd: f32,
    pilot_amp: f32,
    pilot_sd: f32,
    sd_tx: f32,
    sd_lo: f32,
}

// ---- pieces shared by the symbol kernels (walk, store, symbols, stats) -------------------------
// They take the configuration as a value: a kernel loads its storage copy once per invocation.

// The four normals of key-table slot s (0 alice, 1 channel, 2 detect, 3 walk_tx, 4 walk_lo) at
// symbol idx.
fn slot_normals(c: SymCfg, s: u32, idx: u32) -> vec4<f32> {
    let o = 5u * s;
    return draw4(c.keys[o], c.keys[o + 1u], c.keys[o + 2u], c.keys[o + 3u], c.keys[o + 4u], idx);
}

// The first normal of key-table slot s at symbol idx.
fn slot_first_normal(c: SymCfg, s: u32, idx: u32) -> f32 {
    let o = 5u * s;
    return first_normal(unif4(tf_block(c.keys[o], c.keys[o + 1u], c.keys[o + 2u], c.keys[o + 3u],
                                       c.keys[o + 4u], idx, 0u, 0u)));
}

// The running laser phase s advanced by symbol k's increment sd_tx*z_tx - sd_lo*z_lo, added term
// by term: (s + sd_tx*z_tx) - sd_lo*z_lo.
fn walk_add(c: SymCfg, s: f32, k: u32) -> f32 {
    return s + c.sd_tx * slot_first_normal(c, 3u, k) - c.sd_lo * slot_first_normal(c, 4u, k);
}

// Block b's unwrapped walk: the running sum of its phase increments from 0.
fn walk_sum(c: SymCfg, b: u32) -> f32 {
    var s = 0.0;
    for (var j = 0u; j < c.bl; j = j + 1u) {
        s = walk_add(c, s, b * c.bl + j);
    }
    return s;
}

// A block's running sums in the second pass: s_aa, s_ai, s_yy and the pilot and adjacent DFT
// bins (real and imaginary parts).
struct BlockAcc {
    s_aa: f32,
    s_ai: f32,
    s_yy: f32,
    p_re: f32,
    p_im: f32,
    n_re: f32,
    n_im: f32,
}

// Adds symbol k, the j-th of its block, at laser phase run: modulation, channel, detection,
// oracle derotation, the pilot tone demodulated by its known carrier and the adjacent empty DFT
// bin.
fn add_symbol(c: SymCfg, acc: BlockAcc, j: u32, k: u32, run: f32) -> BlockAcc {
    var a = acc;
    let ts = sin(run);
    let tc = cos(run);
    let m = slot_normals(c, 0u, k);
    let xa = c.ampl * m.x;
    let pa = c.ampl * m.y;
    let ch = slot_normals(c, 1u, k);
    let sx = c.root_t * (xa * tc - pa * ts) + c.ch_sd * ch.x;
    let sp = c.root_t * (xa * ts + pa * tc) + c.ch_sd * ch.y;
    let d = slot_normals(c, 2u, k);
    let yx = c.gain * sx + c.det_sd * d.x;
    let yp = c.gain * sp + c.det_sd * d.y;
    // Oracle derotation by the true phase.
    let ix = yx * tc + yp * ts;
    let ip = -yx * ts + yp * tc;
    a.s_aa = a.s_aa + (xa * xa + pa * pa);
    a.s_ai = a.s_ai + (xa * ix + pa * ip);
    a.s_yy = a.s_yy + (yx * yx + yp * yp);
    // The pilot carrier from the fixed-point ramp, exact modulo one cycle.
    let car = TAU * (f32(ticks(c.ramp_hi, c.ramp_lo, k)) * SCALE);
    let cs = sin(car);
    let cc = cos(car);
    let px = c.pilot_amp * cos(car + run) + c.pilot_sd * d.z;
    let pp = c.pilot_amp * sin(car + run) + c.pilot_sd * d.w;
    let dx = px * cc + pp * cs;
    let dp = -px * cs + pp * cc;
    a.p_re = a.p_re + dx;
    a.p_im = a.p_im + dp;
    // The adjacent bin holds no tone: it reads the noise floor.
    let ang = TAU * f32(j) / f32(c.bl);
    a.n_re = a.n_re + (dx * cos(ang) + dp * sin(ang));
    a.n_im = a.n_im + (-dx * sin(ang) + dp * cos(ang));
    return a;
}

// The block's five sums: s_aa, s_ai, s_yy, |pilot bin|^2, |adjacent bin|^2.
fn block_sums(a: BlockAcc) -> array<f32, 5> {
    return array<f32, 5>(a.s_aa, a.s_ai, a.s_yy, a.p_re * a.p_re + a.p_im * a.p_im,
                         a.n_re * a.n_re + a.n_im * a.n_im);
}

// Blocks per workgroup of the second pass (one invocation each).
const SUM_WG: u32 = 256u;
// One array serves the five sums in turn: 1 KB of workgroup memory rather than 5.
var<workgroup> red: array<f32, SUM_WG>;

// The workgroup's five totals of its invocations' block sums, by a tree in workgroup memory;
// invocation t passes its own sums. There is no floating-point atomic addition, and one would
// make the sums depend on scheduling. Every invocation of the workgroup must call it (one past
// the last block passes zeros), since every barrier must be reached by the whole workgroup.
fn reduce_sums(t: u32, sums: array<f32, 5>) -> array<f32, 5> {
    var mine = sums;
    var total = array<f32, 5>(0.0, 0.0, 0.0, 0.0, 0.0);
    for (var a = 0u; a < 5u; a = a + 1u) {
        red[t] = mine[a];
        workgroupBarrier();
        for (var step = SUM_WG / 2u; step > 0u; step = step >> 1u) {
            if (t < step) {
                red[t] = red[t] + red[t + step];
            }
            workgroupBarrier();
        }
        total[a] = red[0];
        workgroupBarrier();
    }
    return total;
}
