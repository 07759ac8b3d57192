// PerThread's end-of-thread work on Windows: a list per thread behind one
// fiber-local slot, whose callback the system runs as the thread ends,
// after the C++ runtime has let go of the thread's emulated storage.
#ifdef _WIN32

#include <windows.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/per_thread.h"

namespace platform {
namespace {

using Endings = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI RunEndings(void* value) {
    auto* endings = static_cast<Endings*>(value);
    if (endings == nullptr) return;
    for (auto it = endings->rbegin(); it != endings->rend(); ++it) it->first(it->second);
    delete endings;
}

DWORD Slot() {
    // Made once, by the first thread to ask (a static's start is thread-safe).
    static const DWORD slot = FlsAlloc(RunEndings);
    if (slot == FLS_OUT_OF_INDEXES) std::abort();
    return slot;
}

}  // namespace

void AtThreadEnd(void (*destroy)(void*), void* object) {
    const DWORD slot = Slot();
    auto* endings = static_cast<Endings*>(FlsGetValue(slot));
    if (endings == nullptr) {
        endings = new Endings();
        FlsSetValue(slot, endings);
    }
    endings->emplace_back(destroy, object);
}

}  // namespace platform

#endif  // _WIN32
