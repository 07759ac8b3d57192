// The byte buffer of the I/O, archive and image layers.
//
// Two things make a large buffer cheap to fill: its new bytes are left as
// the allocator gives them (default-initialised, never zero-filled first,
// since each is about to be overwritten), and, on Linux, one of 1 MiB or
// more is mapped on its own with its pages made present in one call (on
// huge pages from 2 MiB on, where the kernel has them), so that filling it
// takes no page fault per 4 KiB (on a virtual machine each fault is dear).
// Elsewhere, and with TARVEX_PORTABLE_IO, buffers come from the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace platform {

// Buffers from this size on are mapped apart, their pages present.
constexpr size_t kLargeBufferBytes = size_t{1} << 20;
// A huge page, where the kernel has them.
constexpr size_t kHugePageBytes = size_t{2} << 20;

// Memory for a buffer of n bytes; throws std::bad_alloc. Buffers of
// kLargeBufferBytes or more are mapped apart.
void* AllocateBuffer(size_t n);
// Gives back what AllocateBuffer(n) gave, with the same n.
void FreeBuffer(void* p, size_t n) noexcept;

template <typename T>
struct DefaultInitAllocator {
    using value_type = T;
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(AllocateBuffer(count * sizeof(T)));
    }
    void deallocate(T* p, size_t count) noexcept { FreeBuffer(p, count * sizeof(T)); }

    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T, typename U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
    return true;
}
template <typename T, typename U>
bool operator!=(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
    return false;
}

using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Resizes a byte buffer, leaving new bytes unwritten; 0, or ENOMEM when the
// memory cannot be had.
int ResizeBuffer(ByteBuffer* buffer, size_t size);

}  // namespace platform
