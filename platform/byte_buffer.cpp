#include "platform/byte_buffer.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#if defined(__linux__) && !defined(TARVEX_PORTABLE_IO)
#include <sys/mman.h>
#define TARVEX_MAPPED_BUFFERS 1
#endif

// Under AddressSanitizer every buffer comes from the ordinary heap, where
// the sanitizer sees a read or write past its end.
#if defined(__SANITIZE_ADDRESS__)
#undef TARVEX_MAPPED_BUFFERS
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef TARVEX_MAPPED_BUFFERS
#endif
#endif

namespace platform {
namespace {

bool Large(size_t n) {
#ifdef TARVEX_MAPPED_BUFFERS
    return n >= kLargeBufferBytes && n <= SIZE_MAX - 2 * kHugePageBytes;
#else
    (void)n;
    return false;
#endif
}

#ifdef TARVEX_MAPPED_BUFFERS
// What a large buffer of n bytes maps: whole huge pages from 2 MiB on,
// whole small pages below.
size_t MappedSize(size_t n) {
    const size_t unit = n >= kHugePageBytes ? kHugePageBytes : 4096;
    return (n + unit - 1) / unit * unit;
}
#endif

}  // namespace

void* AllocateBuffer(size_t n) {
    if (!Large(n)) return ::operator new(n);
#ifdef TARVEX_MAPPED_BUFFERS
    const size_t size = MappedSize(n);
    if (n < kHugePageBytes) {
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        return mapped;
    }
    // One huge page more than needed, and what lies outside the aligned
    // stretch given back, so that every 2 MiB of the buffer can be one huge
    // page; then its pages made present. Both are advice: without them the
    // buffer works as well, page fault by page fault.
    void* mapped = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
    if (aligned > start) ::munmap(mapped, aligned - start);
    const uintptr_t end = start + size + kHugePageBytes;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    auto* buffer = reinterpret_cast<void*>(aligned);
    ::madvise(buffer, size, MADV_HUGEPAGE);
    ::madvise(buffer, size, MADV_POPULATE_WRITE);
    return buffer;
#else
    throw std::bad_alloc();
#endif
}

void FreeBuffer(void* p, size_t n) noexcept {
    if (p == nullptr) return;
    if (!Large(n)) {
        ::operator delete(p);
        return;
    }
#ifdef TARVEX_MAPPED_BUFFERS
    ::munmap(p, MappedSize(n));
#endif
}

int ResizeBuffer(ByteBuffer* buffer, size_t size) {
    try {
        buffer->resize(size);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::length_error&) {
        return ENOMEM;
    }
    return 0;
}

}  // namespace platform
