#pragma once
// Process memory and handle figures on Linux. The private bytes of the
// process are read from /proc/self/smaps_rollup: the private pages in memory
// (clean, dirty and huge pages) plus this process's share of swapped-out
// pages, which together stand for what the process alone costs the system.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "diagnostics/cockpit/host.hpp"

namespace tavix::diagnostics {

// Private bytes from the text of an smaps_rollup file; none when the text
// holds none of the private fields.
std::optional<std::uint64_t> private_bytes_from_smaps_rollup(std::string_view text);

class ProcMemoryProbe final : public MemoryProbe {
 public:
  explicit ProcMemoryProbe(Clocks& clocks = system_clocks(), std::string proc_self = "/proc/self",
                           std::chrono::milliseconds cache_for = std::chrono::seconds(5));
  MemoryInfo cached_memory_info() override;
  std::optional<std::uint64_t> open_handle_count() override;

 private:
  Clocks& clocks_;
  std::string proc_self_;
  std::chrono::milliseconds cache_for_;
  std::mutex mutex_;
  std::optional<MonoTime> read_at_;
  MemoryInfo cached_;
};

}  // namespace tavix::diagnostics
