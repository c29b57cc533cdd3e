// array.hpp: native result types that the binding layer hands to Python without copying, and
// the paced copies and fills of caller-sized buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "gil.hpp"

// A large working buffer of its own: a private anonymous mapping of `bytes` rounded up to whole
// pages, zero-filled, aligned to 2 MiB and offered to the kernel as transparent huge pages, which
// cuts the page faults of the first touch by a factor of 512 where the system allows it. The
// address space it keeps is its own length: the alignment comes from a mapping 2 MiB longer whose
// ends are unmapped at once, and where the process's limits leave no room for those 2 MiB, from
// none (the buffer is then not aligned). An aligned allocation from malloc keeps its padding and
// its rounding mapped, up to 4 MiB a buffer, which the up-front memory checks would have to count.
// Throws std::bad_alloc. unmap_huge takes the same byte count back.
void* map_huge(std::size_t bytes);
void unmap_huge(void* p, std::size_t bytes) noexcept;

// Memory for Uninit: blocks of UNINIT_MAPPED bytes or more are map_huge's (as NumPy offers its
// arrays' pages as huge pages), and go back to the system when freed; smaller ones come from
// operator new, and may stay mapped once freed (malloc keeps them for reuse). Throws
// std::bad_alloc.
inline constexpr std::size_t UNINIT_MAPPED = std::size_t{4} << 20;
void* uninit_allocate(std::size_t bytes);
void uninit_free(void* p, std::size_t bytes) noexcept;

// An allocator whose value-initialisation (vector(n), resize(n)) leaves trivial elements
// uninitialised: for buffers whose every element is written afterwards, it saves a pass of
// zeros over memory on the calling thread. Constructions with arguments behave as usual.
template <class T>
struct Uninit : std::allocator<T> {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(uninit_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { uninit_free(p, n * sizeof(T)); }
    template <class U>
    struct rebind {
        using other = Uninit<U>;
    };
    Uninit() = default;
    template <class U>
    Uninit(const Uninit<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A buffer whose elements start uninitialised (see Uninit).
template <class T>
using Buffer = std::vector<T, Uninit<T>>;

// A row-major n-dimensional array. An empty shape means one dimension of data.size().
// The binding layer turns it into a NumPy array that takes ownership of `data`.
template <class T, class Alloc = std::allocator<T>>
struct NdArray {
    using Data = std::vector<T, Alloc>;
    Data data;
    std::vector<std::size_t> shape;
};
using F64Array = NdArray<double>;
// Samples and copies: every element is written by the producer, so the buffer starts
// uninitialised.
using F64Buffer = NdArray<double, Uninit<double>>;
// Raw words: every element is written by the producer, so the buffer starts uninitialised.
using U32Array = NdArray<std::uint32_t, Uninit<std::uint32_t>>;

// A fresh Python byte string.
struct Bytes {
    Buffer<char> data;
};

// A copy of a caller-sized buffer goes a piece of PIECE_BYTES at a time, with a look for a
// raised signal (gil::check) before each piece: about a millisecond of copying between two looks,
// so Ctrl-C stops a copy of gigabytes within milliseconds, where one call of memcpy would run
// for seconds (most of it in first-touch page faults).
inline constexpr std::size_t PIECE_BYTES = std::size_t{1} << 20;

// Copies src to dst (n elements each) in pieces, looking before each.
template <class T>
void paced_copy(const T* src, std::size_t n, T* dst) {
    constexpr std::size_t piece = PIECE_BYTES / sizeof(T);
    for (std::size_t i = 0; i < n; i += piece) {
        gil::check();
        std::copy_n(src + i, std::min(piece, n - i), dst + i);
    }
}

// Appends n elements of src to the vector out in pieces, looking before each. The room for all
// n is reserved first, so no element is moved or written twice (a vector's resize would write
// zeros first).
template <class V>
void paced_append(V& out, const typename V::value_type* src, std::size_t n) {
    constexpr std::size_t piece = PIECE_BYTES / sizeof(typename V::value_type);
    out.reserve(out.size() + n);
    for (std::size_t i = 0; i < n; i += piece) {
        gil::check();
        out.insert(out.end(), src + i, src + i + std::min(piece, n - i));
    }
}

// Enlarges the room of the vector out to `capacity` elements, copying what it holds into the new
// room in pieces, looking before each: a vector's own growth copies them in one go, tenths of a
// second at gigabytes.
template <class V>
void paced_reserve(V& out, std::size_t capacity) {
    if (capacity <= out.capacity()) return;
    V bigger;
    bigger.reserve(capacity);
    paced_append(bigger, out.data(), out.size());
    out.swap(bigger);
}

// Appends n copies of value to the vector out in pieces, looking before each; the room for all
// n is reserved first.
template <class V>
void paced_fill(V& out, std::size_t n, const typename V::value_type& value) {
    constexpr std::size_t piece = PIECE_BYTES / sizeof(typename V::value_type);
    out.reserve(out.size() + n);
    for (std::size_t i = 0; i < n; i += piece) {
        gil::check();
        out.insert(out.end(), std::min(piece, n - i), value);
    }
}

// A fresh vector of type Out (by default an uninitialised Buffer) holding a copy of the
// contiguous container src, copied in pieces.
template <class Out = void, class V>
auto paced_copy(const V& src) {
    using T = typename V::value_type;
    std::conditional_t<std::is_void_v<Out>, Buffer<T>, Out> out;
    paced_append(out, src.data(), src.size());
    return out;
}
