// probe.cpp: a line-based driver for the plain C++ helpers (std.cpp, threefry.hpp, vmath.hpp and
// pipeline.hpp's phase helpers), so the tests can reach them bit for bit without the Python
// extension.
//
// One command per input line, one answer line per command. Doubles travel as the 16 hex digits
// of their bit pattern; 32-bit words as hex; texts as the hex of their bytes; integers in
// decimal (or 0x-prefixed hex). An exception thrown by a helper answers "<Type>: <message>".
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline.hpp"
#include "pool.hpp"
#include "std.hpp"
#include "threefry.hpp"
#include "vmath.hpp"
#include "vmath_lanes8.hpp"

namespace {

struct BadCommand : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::uint64_t parse_u64(const std::string& s, int base = 0) {
    if (s.empty() || s[0] == '-') throw BadCommand("bad unsigned integer " + s);
    std::size_t used = 0;
    const unsigned long long v = std::stoull(s, &used, base);
    if (used != s.size()) throw BadCommand("bad unsigned integer " + s);
    return v;
}

long long parse_i64(const std::string& s) {
    std::size_t used = 0;
    const long long v = std::stoll(s, &used, 0);
    if (used != s.size()) throw BadCommand("bad integer " + s);
    return v;
}

double parse_f64(const std::string& s) {
    if (s.size() != 16) throw BadCommand("a double is 16 hex digits, got " + s);
    return std::bit_cast<double>(parse_u64(s, 16));
}

std::uint32_t parse_u32(const std::string& s) {
    const std::uint64_t v = parse_u64(s, 16);
    if (v > 0xFFFFFFFFu) throw BadCommand("word out of range " + s);
    return static_cast<std::uint32_t>(v);
}

std::string parse_text(const std::string& hex) {
    if (hex == "-") return {};
    if (hex.size() % 2) throw BadCommand("odd hex text " + hex);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex64(double x) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, std::bit_cast<std::uint64_t>(x));
    return buf;
}

std::string hex32(std::uint32_t w) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08" PRIx32, w);
    return buf;
}

template <class Seq, class F>
std::string join(const Seq& seq, F&& each) {
    std::string out;
    for (const auto& v : seq) {
        if (!out.empty()) out += ' ';
        out += each(v);
    }
    return out;
}

void check(const std::string& which, const std::string& name, double x,
           const std::string& reason = {}) {
    if (which == "gate") check_gate(name, x, reason);
    else if (which == "prob") check_prob(name, x, reason);
    else if (which == "unit") check_unit(name, x, reason);
    else if (which == "finite") check_finite(name, x, reason);
    else if (which == "nonneg") check_nonneg(name, x, reason);
    else if (which == "eps") check_eps(name, x, reason);
    else if (which == "err") check_err(name, x, reason);
    else if (which == "fec" && reason.empty()) check_fec(x);
    else if (which == "pos") check_pos(name, x, reason);
    else throw BadCommand("unknown check " + which);
}

std::string answer(const std::vector<std::string>& a) {
    const auto need = [&](std::size_t n) {
        if (a.size() != n + 1)
            throw BadCommand(a[0] + " takes " + std::to_string(n) + " arguments");
    };
    const std::string& cmd = a[0];

    // Formatting.
    if (cmd == "fmt") return need(1), fmt_num(parse_f64(a[1]));
    if (cmd == "fmte") return need(1), fmt_exp(parse_f64(a[1]));
    const auto decimals = [&] { return static_cast<int>(parse_i64(a[2])); };
    if (cmd == "fmtex") return need(2), fmt_exp_fixed(parse_f64(a[1]), decimals());
    if (cmd == "fmtf") return need(2), fmt_fixed(parse_f64(a[1]), decimals());
    if (cmd == "quote") return need(1), fmt_quoted(parse_text(a[1]));
    if (cmd == "fmtint") return need(1), fmt_int(parse_i64(a[1]));
    if (cmd == "fmtuint") return need(1), fmt_uint(parse_u64(a[1]));
    if (cmd == "fmtlist") {
        std::vector<long long> v;
        for (std::size_t i = 1; i < a.size(); ++i) v.push_back(parse_i64(a[i]));
        return fmt_list(v);
    }
    if (cmd == "fill") {  // fill <hex template> <hex arg>...
        if (a.size() < 2) throw BadCommand("fill takes a template");
        std::vector<std::string> args;
        for (std::size_t i = 2; i < a.size(); ++i) args.push_back(parse_text(a[i]));
        return detail::fill(parse_text(a[1]), args);
    }

    // Checks.
    if (cmd == "check") {  // check <which> <name> <hex>
        need(3);
        check(a[1], a[2], parse_f64(a[3]));
        return "ok";
    }
    if (cmd == "checkwhy") {  // checkwhy <which> <name> <hex> <hex reason, "-" for none>
        need(4);
        check(a[1], a[2], parse_f64(a[3]), parse_text(a[4]));
        return "ok";
    }

    // Numeric helpers.
    if (cmd == "lnfact") return need(1), join(ln_fact(parse_u64(a[1])), hex64);
    if (cmd == "bisect") {  // bisect <hex low> <iterations> true|false -> result calls
        need(3);
        const bool value = a[3] == "true";
        if (!value && a[3] != "false") throw BadCommand("predicate is true or false");
        long long calls = 0;
        const double r = bisect(parse_f64(a[1]), static_cast<int>(parse_i64(a[2])),
                                [&](double) { return ++calls, value; });
        return hex64(r) + " " + std::to_string(calls);
    }
    // bracket <hex low> <hex high> <iterations> <hex t>, moving low while mid < t
    //   -> low high mid calls
    if (cmd == "bracket") {
        need(4);
        const double t = parse_f64(a[4]);
        long long calls = 0;
        const Bracket b = bisect_bracket(parse_f64(a[1]), parse_f64(a[2]),
                                         static_cast<int>(parse_i64(a[3])),
                                         [&](double mid) { return ++calls, mid < t; });
        return hex64(b.low) + " " + hex64(b.high) + " " + hex64(b.mid()) + " " +
               std::to_string(calls);
    }
    if (cmd == "ceildiv") {
        need(2);
        return std::to_string(ceil_div(parse_u64(a[1]), parse_u64(a[2])));
    }
    if (cmd == "constants") {  // PI TAU HALF_PI SQRT_TAU
        need(0);
        return join(std::vector<double>{PI, TAU, HALF_PI, SQRT_TAU}, hex64);
    }
    if (cmd == "bisect_chernoff") {
        need(4);
        return hex64(bisect_chernoff(parse_f64(a[1]), parse_f64(a[2]), parse_f64(a[3]),
                                     parse_f64(a[4])));
    }
    if (cmd == "bisect_divergence") {
        need(3);
        return hex64(bisect_divergence(parse_f64(a[1]), parse_f64(a[2]), parse_f64(a[3])));
    }
    if (cmd == "relent") return need(2), hex64(rel_entropy2(parse_f64(a[1]), parse_f64(a[2])));
    if (cmd == "h2") return need(1), hex64(h2(parse_f64(a[1])));
    if (cmd == "sat64") return need(1), std::to_string(sat_u64(parse_f64(a[1])));
    if (cmd == "sat32") return need(1), std::to_string(sat_u32(parse_f64(a[1])));
    if (cmd == "sat_i64") return need(1), std::to_string(sat_i64(parse_f64(a[1])));
    if (cmd == "mulsize") {
        need(3);
        return std::to_string(mul_size(parse_u64(a[1]), parse_u64(a[2]), a[3]));
    }
    // Memory limits: the readers on fixture texts, and the check against given limits.
    if (cmd == "cgfiles") {
        need(1);
        return join(cgroup_limit_files(parse_text(a[1])), [](const std::string& f) { return f; });
    }
    if (cmd == "cgvalue") return need(1), std::to_string(cgroup_limit_value(parse_text(a[1])));
    if (cmd == "statusbytes") return need(2), std::to_string(status_bytes(parse_text(a[1]), a[2]));
    // memcheck <physical> <cgroup> <v1|v2|-> <as limit> <as used> <data limit> <data used> <n>:
    // check_memory of n one-byte blocks against those limits (0 for a limit not set).
    if (cmd == "memcheck") {
        need(8);
        MemoryLimits m;
        m.physical = parse_u64(a[1]);
        m.cgroup = parse_u64(a[2]);
        m.cgroup_file = a[3] == "v1" ? "memory.limit_in_bytes" : a[3] == "v2" ? "memory.max" : "";
        m.as_limit = parse_u64(a[4]);
        m.as_used = parse_u64(a[5]);
        m.data_limit = parse_u64(a[6]);
        m.data_used = parse_u64(a[7]);
        const std::uint64_t n = parse_u64(a[8]);
        check_memory(m, "n", n, "blocks", {{n, 1}});
        return "ok";
    }
    if (cmd == "fatal") return need(1), fatal(parse_text(a[1])), "";
    // pool_fatal <chunks> <bad>: chunk <bad> of a parallel loop raises a fatal error, which must
    // reach this thread as Fatal after the other chunks ran or were cancelled.
    if (cmd == "pool_fatal") {
        need(2);
        const std::uint64_t count = parse_u64(a[1]), bad = parse_u64(a[2]);
        pool::for_chunks(count, [&](std::size_t i) {
            if (i == bad) fatal(msg("chunk {} of {}", i, count));
        });
        return "no error";
    }
    // pool_sum <chunks>: per-chunk slots reduced in index order on this thread.
    if (cmd == "pool_sum") {
        need(1);
        const std::uint64_t count = parse_u64(a[1]);
        std::vector<double> slot(count);
        pool::for_chunks(count, [&](std::size_t i) { slot[i] = 1.0 / static_cast<double>(i + 1); });
        double s = -0.0;
        for (double x : slot) s += x;
        return hex64(s) + " " + std::to_string(pool::threads());
    }

    // Random streams.
    if (cmd == "block") {  // block k0 k1 k2 k3 x0 x1 x2 x3, parity computed as a Stream does
        need(8);
        std::uint32_t key[5];
        for (int i = 0; i < 4; ++i) key[i] = parse_u32(a[1 + i]);
        key[4] = key[0] ^ key[1] ^ key[2] ^ key[3] ^ threefry::PARITY;
        std::array<std::uint32_t, 4> x;
        for (int i = 0; i < 4; ++i) x[i] = parse_u32(a[5 + i]);
        return join(threefry4x32(key, x), hex32);
    }
    if (cmd == "stream") {
        need(2);
        const Stream s(parse_u64(a[1]), static_cast<std::uint32_t>(parse_u64(a[2])));
        return join(s.k, hex32);
    }
    if (cmd == "words") {  // words seed stage base n draw
        need(5);
        const Stream s = Stream::make(parse_u64(a[1]), static_cast<std::uint32_t>(parse_u64(a[2])));
        const std::uint64_t base = parse_u64(a[3]);
        const std::uint64_t n = parse_u64(a[4]);
        const auto draw = static_cast<std::uint32_t>(parse_u64(a[5]));
        std::string out;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i) out += ' ';
            out += join(s.block(base + i, draw), hex32);
        }
        return out;
    }
    if (cmd == "batch") {  // batch seed stage base n draw: the words of "words", via each_block
        need(5);
        const Stream s(parse_u64(a[1]), static_cast<std::uint32_t>(parse_u64(a[2])));
        std::string out;
        each_block(s, parse_u64(a[3]), parse_u64(a[4]), static_cast<std::uint32_t>(parse_u64(a[5])),
                   [&](std::uint64_t, const threefry::Words& w) {
                       if (!out.empty()) out += ' ';
                       out += join(w, hex32);
                   });
        return out;
    }
    // The narrow and wide bodies: "levels" names the levels this machine runs, widest last;
    // "wfill LEVEL seed stage base n draw" gives the words of "words" through threefry::fill,
    // "lanes LEVEL seed stage base n draw" through Stream::blocks_at, sixteen lanes at a time.
    if (cmd == "levels") {
        std::string out = wide::name(wide::Level::sse2);
        if (wide::supported() == wide::Level::avx2) out += std::string(" ") + wide::name(wide::Level::avx2);
        return out;
    }
    // The vector math's bodies: "vlevels" names the levels of its bodies this machine runs,
    // widest last (AVX-512 only for the vector math); "simd" answers the level the other wide
    // kernels use and the one the vector math uses, as OMBREL_SIMD leaves them.
    if (cmd == "vlevels") {
        std::string out = wide::name(wide::Level::sse2);
        for (const wide::Level l : {wide::Level::avx2, wide::Level::avx512})
            if (static_cast<int>(wide::math_supported()) >= static_cast<int>(l))
                out += std::string(" ") + wide::name(l);
        return out;
    }
    if (cmd == "simd") return std::string(wide::name(wide::active())) + " " + wide::name(wide::math_active());
    if (cmd == "wfill" || cmd == "lanes") {
        need(6);
        const wide::Level level = a[1] == "avx2" ? wide::Level::avx2 : wide::Level::sse2;
        const Stream s(parse_u64(a[2]), static_cast<std::uint32_t>(parse_u64(a[3])));
        const std::uint64_t base = parse_u64(a[4]);
        const std::uint64_t n = parse_u64(a[5]);
        const auto draw = static_cast<std::uint32_t>(parse_u64(a[6]));
        std::vector<std::uint32_t> w(4 * n + 64);
        if (cmd == "wfill") {
            threefry::fill(level, s.k, base, draw, n, w.data());
        } else {
            threefry::Lanes<threefry::LANES> b;
            for (std::uint64_t done = 0; done < n; done += threefry::LANES) {
                s.blocks_at(level, base + done, draw, b);
                for (std::size_t i = 0; i < threefry::LANES; ++i)
                    for (int j = 0; j < 4; ++j) w[4 * (done + i) + j] = b.w[j][i];
            }
        }
        std::string out;
        for (std::uint64_t i = 0; i < 4 * n; ++i) {
            if (i) out += ' ';
            out += hex32(w[i]);
        }
        return out;
    }
    // The vector math: "vsincos WAY x..." answers sin and cos of each x, "vlog WAY x..." the
    // logarithms, "vbm WAY wr wa ..." the Box-Muller pair of each word pair, all in one call per
    // command (so the lengths exercise the partial last vector). WAY is a level of "vlevels"
    // ("sse2", "avx2", "avx512"), "lanes8" (the eight-lane kernel built for the baseline),
    // "active" (the dispatching array functions) or "one" (the one-value functions, one by one;
    // for vbm the threefry.hpp helpers).
    if (cmd == "vsincos" || cmd == "vlog" || cmd == "vbm") {
        if (a.size() < 2) throw BadCommand(cmd + " takes a way");
        const std::string& way = a[1];
        const bool at = way == "sse2" || way == "avx2" || way == "avx512";
        const bool lanes8 = way == "lanes8";
        if (way != "one" && way != "active" && !at && !lanes8) throw BadCommand("unknown way " + way);
        const wide::Level level = way == "avx512" ? wide::Level::avx512
                                  : way == "avx2" ? wide::Level::avx2
                                                  : wide::Level::sse2;
        if (at && static_cast<int>(level) > static_cast<int>(wide::math_supported()))
            throw BadCommand("no " + way + " body on this machine");
        std::vector<double> out;
        if (cmd == "vbm") {
            if ((a.size() - 2) % 2) throw BadCommand("vbm takes word pairs");
            std::vector<std::uint32_t> wr, wa;
            for (std::size_t i = 2; i < a.size(); i += 2) {
                wr.push_back(parse_u32(a[i]));
                wa.push_back(parse_u32(a[i + 1]));
            }
            const std::size_t n = wr.size();
            std::vector<double> c(n), sn(n);
            if (way == "one") {
                for (std::size_t i = 0; i < n; ++i) {
                    c[i] = first_normal(wr[i], wa[i]);
                    sn[i] = radius(wr[i]) * vmath::sin(angle(wa[i]));
                }
            } else if (lanes8) {
                vmath_lanes8::box_muller(wr.data(), wa.data(), c.data(), sn.data(), n);
            } else if (at) {
                vmath::box_muller_at(level, wr.data(), wa.data(), c.data(), sn.data(), n);
            } else {
                vmath::box_muller(wr.data(), wa.data(), c.data(), sn.data(), n);
            }
            for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), {c[i], sn[i]});
            return join(out, hex64);
        }
        std::vector<double> x;
        for (std::size_t i = 2; i < a.size(); ++i) x.push_back(parse_f64(a[i]));
        const std::size_t n = x.size();
        if (cmd == "vlog") {
            std::vector<double> y(n);
            if (way == "one") {
                for (std::size_t i = 0; i < n; ++i) y[i] = vmath::log(x[i]);
            } else if (lanes8) {
                vmath_lanes8::log(x.data(), y.data(), n);
            } else if (at) {
                vmath::log_at(level, x.data(), y.data(), n);
            } else {
                vmath::log(x.data(), y.data(), n);
            }
            return join(y, hex64);
        }
        std::vector<double> sn(n), c(n);
        if (way == "one") {
            for (std::size_t i = 0; i < n; ++i) {
                sn[i] = vmath::sin(x[i]);
                c[i] = vmath::cos(x[i]);
            }
        } else if (lanes8) {
            vmath_lanes8::sincos(x.data(), sn.data(), c.data(), n);
        } else if (at) {
            vmath::sincos_at(level, x.data(), sn.data(), c.data(), n);
        } else {
            vmath::sincos(x.data(), sn.data(), c.data(), n);
        }
        for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), {sn[i], c[i]});
        return join(out, hex64);
    }
    // "wrapn x..." and "fracn x...": for each x, the one-value wrap (frac) and the element the
    // array form gives it, the whole list in one call.
    if (cmd == "wrapn" || cmd == "fracn") {
        std::vector<double> x;
        for (std::size_t i = 1; i < a.size(); ++i) x.push_back(parse_f64(a[i]));
        std::vector<double> y(x.size()), out;
        const bool w = cmd == "wrapn";
        if (w)
            pipeline::wrap_n(x.data(), y.data(), x.size());
        else
            pipeline::frac_n(x.data(), y.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            out.insert(out.end(), {w ? pipeline::wrap(x[i]) : pipeline::frac(x[i]), y[i]});
        return join(out, hex64);
    }
    // "pairs seed stage counter draw j": normal_pairs(j) of the sixteen blocks from counter.
    if (cmd == "pairs") {
        need(5);
        const Stream s(parse_u64(a[1]), static_cast<std::uint32_t>(parse_u64(a[2])));
        threefry::Lanes<threefry::LANES> b;
        s.blocks(parse_u64(a[3]), static_cast<std::uint32_t>(parse_u64(a[4])), b);
        double c[threefry::LANES], sn[threefry::LANES];
        normal_pairs(b, static_cast<int>(parse_u64(a[5])), c, sn);
        std::vector<double> out;
        for (std::size_t i = 0; i < threefry::LANES; ++i) out.insert(out.end(), {c[i], sn[i]});
        return join(out, hex64);
    }
    if (cmd == "unif") return need(1), hex64(unif(parse_u32(a[1])));
    if (cmd == "unif4" || cmd == "norm4") {  // unif4|norm4 seed stage counter draw
        need(4);
        const Stream s(parse_u64(a[1]), static_cast<std::uint32_t>(parse_u64(a[2])));
        const auto w = s.block(parse_u64(a[3]), static_cast<std::uint32_t>(parse_u64(a[4])));
        return join(cmd == "unif4" ? unif4(w) : norm4(w), hex64);
    }
    if (cmd == "norm4w") {  // norm4w w0 w1 w2 w3: the normals of given words
        need(4);
        std::array<std::uint32_t, 4> w;
        for (int i = 0; i < 4; ++i) w[i] = parse_u32(a[1 + i]);
        return join(norm4(w), hex64);
    }
    if (cmd == "stages") {
        using namespace stage;
        const std::pair<const char*, std::uint32_t> all[] = {
            {"alice", alice},   {"channel", channel}, {"walk_tx", walk_tx}, {"walk_lo", walk_lo},
            {"detect", detect}, {"keying", keying},   {"slot", slot},       {"coin", coin},
            {"source", source}, {"receiver", receiver}, {"errors", errors}, {"shuffle", shuffle}};
        return join(all, [](const auto& p) {
            return std::string(p.first) + "=" + std::to_string(p.second);
        });
    }
    throw BadCommand("unknown command " + cmd);
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> a;
        for (std::string w; in >> w;) a.push_back(w);
        std::string out;
        if (a.empty()) {
            out = "error: empty command";
        } else {
            try {
                out = answer(a);
            } catch (const Invalid& e) {
                out = std::string("Invalid: ") + e.what();
            } catch (const Fatal& e) {
                out = std::string("Fatal: ") + e.what();
            } catch (const std::exception& e) {
                out = std::string("error: ") + e.what();
            }
        }
        std::cout << out << '\n';
    }
    return 0;
}
