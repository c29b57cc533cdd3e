// array.cpp: the memory of the Uninit allocator.
#include "array.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {
constexpr std::size_t HUGE_FROM = std::size_t{4} << 20;
}  // namespace

void* uninit_allocate(std::size_t bytes) {
    void* p = ::operator new(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= HUGE_FROM) {
        // Advice only, on the whole pages inside the block (one this large is a mapping of its
        // own): the kernel backs each 2 MiB-aligned stretch of it with a huge page where the
        // system allows it, and ordinary pages elsewhere. The block itself is not aligned to
        // 2 MiB, which would map up to that much more than it holds, address space that a memory
        // limit counts.
        static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (at + page - 1) / page * page;
        const std::uintptr_t last = (at + bytes) / page * page;
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    return p;
}

void uninit_free(void* p, std::size_t bytes) noexcept { ::operator delete(p, bytes); }
