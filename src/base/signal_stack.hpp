#pragma once
// Alternate signal stacks, one per thread.
//
// A fatal-signal handler installed with SA_ONSTACK runs on the thread's
// alternate signal stack. A thread without one cannot run the handler at all
// when its own stack is what overflowed: the kernel finds no room for the
// signal frame and kills the process silently, and the crash evidence the
// handler would write is lost. Every thread therefore gets a stack of its
// own: ours through NamedThread, everyone else's (the engine's, Qt's, the
// libraries') through the executable's thread-start hook
// (thread_signal_stacks.cpp).

#include <cstddef>

namespace tavix {

// The usable size of each stack: room for the crash handler's own buffers
// and the unwinder it runs.
std::size_t thread_signal_stack_size();

// Gives the calling thread an alternate signal stack, below which lies a
// guard page, unless it has one already (then nothing changes). The stack is
// released when the thread ends. False when none could be made.
bool ensure_thread_signal_stack();

}  // namespace tavix
