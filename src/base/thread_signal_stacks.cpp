// The executable's thread-start hook: every thread of the process, whoever
// starts it (the WebRTC engine, Qt and its web engine, PulseAudio, libcurl,
// our own std::threads), first gets an alternate signal stack, so that a
// stack overflow on it still runs the crash handler (base/signal_stack.hpp).
//
// The executable defines pthread_create, and the dynamic linker binds every
// library's call to that definition; it wraps the thread's start routine and
// hands the call on to the C library's own pthread_create. Only executables
// link this file, and not in sanitizer builds, whose runtime has its own
// pthread_create hook and its own signal stacks.

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <new>

#include "base/signal_stack.hpp"

namespace {

using CreateCall = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* argument;
};

void* start_with_signal_stack(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  tavix::ensure_thread_signal_stack();
  return start.routine(start.argument);
}

CreateCall libc_pthread_create() {
  static const CreateCall call = reinterpret_cast<CreateCall>(::dlsym(RTLD_NEXT, "pthread_create"));
  return call;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* argument) noexcept {
  const CreateCall create = libc_pthread_create();
  if (create == nullptr) return EAGAIN;
  auto* start = new (std::nothrow) Start{routine, argument};
  if (start == nullptr) return create(thread, attr, routine, argument);
  const int rc = create(thread, attr, start_with_signal_stack, start);
  if (rc != 0) delete start;
  return rc;
}

#endif
