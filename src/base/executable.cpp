#include "base/executable.hpp"

#include <system_error>

namespace tavix {

const std::filesystem::path& installed_executable() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
  }();
  return path;
}

namespace {
// Read while the process starts, before anything can have replaced the file.
[[maybe_unused]] const std::filesystem::path& g_read_at_start = installed_executable();
}  // namespace

}  // namespace tavix
