#include "base/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace tavix {
namespace {

// The stack this thread was given here, unmapped when the thread ends.
struct OwnedStack {
  void* mapping = nullptr;
  std::size_t mapped = 0;
  void* stack = nullptr;

  ~OwnedStack() {
    if (mapping == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
      // A handler still running on it keeps it: leaking 64 KiB beats pulling
      // the stack from under a signal frame.
      if (current.ss_flags & SS_ONSTACK) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(mapping, mapped);
  }
};

thread_local OwnedStack t_owned;

}  // namespace

std::size_t thread_signal_stack_size() {
  const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
  return std::max<std::size_t>(64 * 1024, minimum > 0 ? 4 * static_cast<std::size_t>(minimum) : 0);
}

bool ensure_thread_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  const std::size_t size = (thread_signal_stack_size() + page - 1) / page * page;
  void* mapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // The guard page: a handler that overran its stack faults instead of
  // writing over whatever lies below.
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size + page);
    return false;
  }
  t_owned.mapping = mapping;
  t_owned.mapped = size + page;
  t_owned.stack = stack.ss_sp;
  return true;
}

}  // namespace tavix
