#pragma once
// The file this program runs from, and handing the process over to it anew.

#include <filesystem>

namespace tavix {

// The path of this process's executable as it was at start-up (read before
// `main`). An installed update renames a new file over that path, after
// which /proc/self/exe names the old, unlinked file; restarting and the next
// update must use this path instead. Empty when it could not be read.
const std::filesystem::path& installed_executable();

// The kernel's close_range(2), or a stand-in for it in tests.
using CloseRangeCall = int (*)(unsigned int first, unsigned int last, int flags);

// Marks every descriptor numbered `first` or higher close-on-exec, so that
// nothing of this process (sockets, the engine's ports, files) leaks into
// the program it execs next. One close_range(CLOSE_RANGE_CLOEXEC) does it
// where the kernel has it (5.11 and later); where that call fails, each
// descriptor listed in /proc/self/fd is marked on its own, or, without
// /proc, each number below the descriptor limit. False when some open
// descriptor could not be marked.
bool mark_descriptors_close_on_exec(int first = 3, CloseRangeCall close_range = nullptr);

}  // namespace tavix
