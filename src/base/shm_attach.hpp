#pragma once
// Attaching a System V shared memory segment (the X server's MIT-SHM images).
//
// ThreadSanitizer does not intercept shmat: a segment attached where another
// mapping lay before keeps that mapping's shadow, so a byte some other thread
// wrote there then reads as a race with whoever reads the segment now. The
// attach tells it the memory is new.

#include <sys/shm.h>

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateNewMemory(const char* file, int line, const volatile void* mem, std::size_t size);
#endif

namespace tavix {

// shmat(id, nullptr, 0) for a segment of `size` bytes; (void*)-1 on failure.
inline void* attach_shared_memory(int id, std::size_t size) {
  void* at = shmat(id, nullptr, 0);
#if defined(__SANITIZE_THREAD__)
  if (at != reinterpret_cast<void*>(-1)) AnnotateNewMemory(__FILE__, __LINE__, at, size);
#else
  (void)size;
#endif
  return at;
}

}  // namespace tavix
