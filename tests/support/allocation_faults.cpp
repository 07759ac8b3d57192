// The allocation seam of the test binary: its own operator new, and the
// mmap its link wraps (-Wl,--wrap=mmap), pass each allocation of
// kFaultableAllocation bytes or more through FaultCheck(FaultOp::Alloc).
// The tool itself allocates as it always does; only the tests' copy of it
// meets these.
#include <cerrno>
#include <cstdlib>
#include <new>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include "tests/support/fault_env.h"

namespace {

void* Allocate(std::size_t n) {
    if (n >= testing_support::FaultableAllocation() && testing_support::FaultCheck(testing_support::FaultOp::Alloc) != 0) {
        throw std::bad_alloc();
    }
    if (n == 0) n = 1;
    void* p = std::malloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if defined(__linux__)
extern "C" void* __real_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);

// Only the tool's large buffers map anonymous memory through our objects.
extern "C" void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) != 0 && length >= testing_support::FaultableAllocation() &&
        testing_support::FaultCheck(testing_support::FaultOp::Alloc) != 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return __real_mmap(address, length, protection, flags, fd, offset);
}
#endif
