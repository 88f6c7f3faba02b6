/*
 * Reads two figures about the running process from its proc directory: its private bytes and its
 * open descriptor count. The smaps_rollup text is parsed by a free function, and the probe wraps
 * that parser in a time-limited cache guarded by a mutex. The descriptor count is taken afresh on
 * every call and uses neither the cache nor the mutex.
 */
#include "diagnostics/cockpit/memory.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavix::diagnostics {

std::optional<std::uint64_t> private_bytes_from_smaps_rollup(std::string_view text) {
  std::uint64_t total_kb = 0;
  bool any = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    // Keys must match in full, so "Private_Clean_X" would not count.
    if (key != "Private_Clean" && key != "Private_Dirty" && key != "Private_Hugetlb" && key != "SwapPss") continue;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t kb = 0;
    // from_chars does not skip leading blanks, hence the trimming above; it stops at the first
    // non-digit, so "120 kB" gives 120.
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    if (ec != std::errc{} || ptr == rest.data()) continue;
    total_kb += kb;
    any = true;
  }
  if (!any) return std::nullopt;
  // Private_Clean 100 and Private_Dirty 200 give 300 * 1024 = 307200 bytes.
  return total_kb * 1024;
}

ProcMemoryProbe::ProcMemoryProbe(Clocks& clocks, std::string proc_self, std::chrono::milliseconds cache_for)
    : clocks_(clocks), proc_self_(std::move(proc_self)), cache_for_(cache_for) {}

MemoryInfo ProcMemoryProbe::cached_memory_info() {
  std::lock_guard lock(mutex_);
  MonoTime now = clocks_.mono_now();
  // A failed read is cached too, so a missing file is not reopened until cache_for_ has passed.
  if (read_at_ && now - *read_at_ < cache_for_) return cached_;
  std::ifstream in(proc_self_ + "/smaps_rollup");
  MemoryInfo info;
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    info.private_bytes = private_bytes_from_smaps_rollup(ss.str());
  }
  cached_ = info;
  read_at_ = now;
  return info;
}

std::optional<std::uint64_t> ProcMemoryProbe::open_handle_count() {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_self_ + "/fd", ec);
  if (ec) return std::nullopt;
  std::uint64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  // The directory stream itself holds one descriptor while it is open.
  return n > 0 ? n - 1 : 0;
}

}  // namespace tavix::diagnostics
