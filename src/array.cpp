// array.cpp: the memory of the Uninit allocator and of large working buffers.
#include "array.hpp"

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {
constexpr std::size_t HUGE_ALIGN = std::size_t{2} << 20;

#if defined(__linux__)
std::size_t page_size() {
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// bytes rounded up to whole pages; 0 where that wraps.
std::size_t mapped_length(std::size_t bytes) {
    const std::size_t page = page_size();
    return bytes > SIZE_MAX - page ? 0 : (bytes + page - 1) / page * page;
}

void* map_anonymous(std::size_t len) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
#endif
}  // namespace

void* map_huge(std::size_t bytes) {
#if defined(__linux__)
    const std::size_t len = mapped_length(bytes);
    if (len == 0 || len > SIZE_MAX - HUGE_ALIGN) throw std::bad_alloc();
    void* p = nullptr;
    if (void* wide = map_anonymous(len + HUGE_ALIGN)) {
        // Keep the aligned len bytes inside; the head and tail (together HUGE_ALIGN) go back.
        const auto start = reinterpret_cast<std::uintptr_t>(wide);
        const std::uintptr_t aligned = (start + HUGE_ALIGN - 1) / HUGE_ALIGN * HUGE_ALIGN;
        const std::size_t head = aligned - start;
        if (head != 0) munmap(wide, head);
        if (head != HUGE_ALIGN) munmap(reinterpret_cast<void*>(aligned + len), HUGE_ALIGN - head);
        p = reinterpret_cast<void*>(aligned);
    } else {
        p = map_anonymous(len);
        if (p == nullptr) throw std::bad_alloc();
    }
#if defined(MADV_HUGEPAGE)
    // Advice only: where huge pages are off or short, the kernel maps ordinary pages.
    madvise(p, len, MADV_HUGEPAGE);
#endif
    return p;
#else
    void* p = ::operator new(bytes, std::align_val_t{HUGE_ALIGN});
    std::memset(p, 0, bytes);
    return p;
#endif
}

void unmap_huge(void* p, std::size_t bytes) noexcept {
#if defined(__linux__)
    munmap(p, mapped_length(bytes));
#else
    ::operator delete(p, std::align_val_t{HUGE_ALIGN});
#endif
}

void* uninit_allocate(std::size_t bytes) {
    if (bytes < UNINIT_MAPPED) return ::operator new(bytes);
    return map_huge(bytes);
}

void uninit_free(void* p, std::size_t bytes) noexcept {
    if (bytes < UNINIT_MAPPED)
        ::operator delete(p, bytes);
    else
        unmap_huge(p, bytes);
}
