#pragma once
// The file this program runs from.

#include <filesystem>

namespace tavix {

// The path of this process's executable as it was at start-up (read before
// `main`). An installed update renames a new file over that path, after
// which /proc/self/exe names the old, unlinked file; restarting and the next
// update must use this path instead. Empty when it could not be read.
const std::filesystem::path& installed_executable();

}  // namespace tavix
