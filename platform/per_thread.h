// One object per thread, made on the thread's first use of it and
// destroyed when the thread ends: what `thread_local T name;` says, spelled
//
//     thread_local platform::PerThread<T> name;   ...   name.Get()
//
// because of the Windows build. Its C++ runtime emulates thread-local
// storage, and at the end of a thread it may free the thread's block before
// the destructors of the objects in that block have run; they then read
// freed memory and free what they find there (a crash, or a damaged heap,
// seen under load). There PerThread holds only a pointer (nothing to
// destroy in the block) to an object on the heap, which a fiber-local slot
// of the system destroys when the thread ends. Elsewhere it is the object
// itself.
#pragma once

namespace platform {

#ifdef _WIN32
// Calls destroy(object) when the calling thread ends (the latest first).
// Objects of a thread that ends the process are left to the system.
void AtThreadEnd(void (*destroy)(void*), void* object);
#endif

template <typename T>
class PerThread {
public:
#ifdef _WIN32
    T& Get() {
        if (object_ == nullptr) {
            object_ = new T();
            AtThreadEnd([](void* object) { delete static_cast<T*>(object); }, object_);
        }
        return *object_;
    }

private:
    T* object_ = nullptr;
#else
    T& Get() { return object_; }

private:
    T object_;
#endif
};

}  // namespace platform
