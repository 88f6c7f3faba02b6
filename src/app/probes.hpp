#pragma once
// Small measurements of our own process for log lines: open descriptors and
// private memory (with a short-lived cache). Each answers "unknown" (none)
// rather than failing its caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavix::platform::fd {

std::optional<std::uint32_t> open_handle_count();
// Counts the entries of a /proc/<pid>/fd-like directory (for tests).
std::optional<std::uint32_t> count_entries(const std::filesystem::path& dir);

struct Limits {
  std::optional<std::uint64_t> soft;
  std::optional<std::uint64_t> hard;
};
Limits nofile_limits();
std::string soft_limit_line(const Limits& limits, std::optional<std::uint32_t> open);
void log_soft_limit();

}  // namespace tavix::platform::fd

namespace tavix::platform::mem {

// Private bytes of this process: the private (non-shared) resident and
// swapped pages summed from /proc/self/smaps_rollup.
std::optional<std::uint64_t> process_memory_info();
// The same from a smaps_rollup text (for tests).
std::optional<std::uint64_t> parse_private_bytes(std::string_view smaps_rollup);

std::optional<std::uint64_t> sample_memory();
std::optional<std::uint64_t> cached_memory_info();
// The cache rule with an explicit clock and query (for tests).
std::optional<std::uint64_t> cached_memory_info_at(std::chrono::steady_clock::time_point now,
                                                   std::optional<std::uint64_t> (*query)());

std::string vm_region_summary();

}  // namespace tavix::platform::mem
