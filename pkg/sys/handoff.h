#pragma once

// Hand-offs that ThreadSanitizer cannot see. gRPC comes built without it: when gRPC runs one
// callback of an object after another on threads of its own (a reactor's start, then its
// OnCancel and OnDone), the order it guarantees is made by locks the sanitizer does not know
// of. Marking the object where one thread lets it go (HandOff) and where the next takes it up
// (TakeOver) shows the sanitizer that order. In every other build both are nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace brantix::sys {

inline void HandOff([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void TakeOver([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace brantix::sys
