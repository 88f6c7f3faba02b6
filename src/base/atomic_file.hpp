#pragma once
// Files that hold user data are replaced atomically: the bytes go to a
// temporary sibling, which is flushed to disk and renamed over the target,
// and then the directory itself is flushed so the rename survives a power
// cut. A reader therefore sees the old file or the new one, never a mix.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix {

enum class AtomicStep { create_temp, write, sync_file, rename, sync_dir };

struct AtomicWriteOptions {
  mode_t file_mode = 0600;     // user data is private by default
  bool create_parents = true;  // missing parent folders are made with dir_mode
  mode_t dir_mode = 0700;
  // Test seam: called before each step; returning true makes that step fail
  // as if the system call had failed. `crash` true additionally skips all
  // clean-up, as a process killed at that point would.
  std::function<bool(AtomicStep step, bool& crash)> fault;
};

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options = {});

Result<std::string> read_file(const std::filesystem::path& path);

// Makes `dir` (and its parents) if missing, with `mode` on the folders made.
// An existing folder keeps its mode.
Result<void> ensure_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// Moves a settings file that cannot be read or parsed out of the way, to
// "<name>.corrupt-<ms since the epoch of `now`>" beside it, so that the next
// save cannot destroy what it held and the user can still find it. Answers
// the new path, or why the rename failed (the file then stays where it is).
Result<std::filesystem::path> set_aside_unreadable(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tavix
