#include "app/probes.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <charconv>
#include <mutex>

#include "base/atomic_file.hpp"
#include "logging/log.hpp"

namespace tavix::platform::fd {

std::optional<std::uint32_t> count_entries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::uint32_t n = 0;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

std::optional<std::uint32_t> open_handle_count() {
  auto n = count_entries("/proc/self/fd");
  if (!n) {
    TAVIX_WARN("desktop_lib::platform::fd::linux_impl", "platform::fd: /proc/self/fd unreadable");
    return std::nullopt;
  }
  // The directory stream we counted with is not one of the process's own.
  return *n > 0 ? *n - 1 : 0;
}

Limits nofile_limits() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  Limits out;
  if (rl.rlim_cur != RLIM_INFINITY) out.soft = rl.rlim_cur;
  if (rl.rlim_max != RLIM_INFINITY) out.hard = rl.rlim_max;
  return out;
}

std::string soft_limit_line(const Limits& limits, std::optional<std::uint32_t> open) {
  auto num = [](auto v) { return v ? std::to_string(*v) : std::string("unknown"); };
  // We do not raise the limit: the soft limit is also what we run with.
  return "startup: file descriptors soft_limit=" + num(limits.soft) + " -> " + num(limits.soft) +
         " hard_limit=" + num(limits.hard) + " fd_open=" + num(open);
}

void log_soft_limit() {
  TAVIX_INFO("desktop_lib::platform::fd", "{}", soft_limit_line(nofile_limits(), open_handle_count()));
}

}  // namespace tavix::platform::fd

namespace tavix::platform::mem {

namespace {

struct Cache {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::optional<std::uint64_t> value;
};
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::optional<std::uint64_t> parse_private_bytes(std::string_view text) {
  std::uint64_t kib = 0;
  bool found = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    for (std::string_view key : {"Private_Clean:", "Private_Dirty:", "Swap:"}) {
      if (line.substr(0, key.size()) != key) continue;
      auto rest = line.substr(key.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec != std::errc()) return std::nullopt;
      (void)p;
      kib += v;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return kib * 1024;
}

std::optional<std::uint64_t> process_memory_info() {
  auto text = read_file("/proc/self/smaps_rollup");
  std::optional<std::uint64_t> v;
  if (text) v = parse_private_bytes(*text);
  if (!v)
    TAVIX_WARN("desktop_lib::platform::mem::linux_impl", "{}",
               "platform::mem: /proc/self/smaps_rollup unreadable" + (text ? std::string() : ": " + text.error()));
  return v;
}

std::optional<std::uint64_t> sample_memory() {
  auto now = std::chrono::steady_clock::now();
  auto v = process_memory_info();
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.at = now;
  c.value = v;
  return v;
}

std::optional<std::uint64_t> cached_memory_info_at(std::chrono::steady_clock::time_point now,
                                                   std::optional<std::uint64_t> (*query)()) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  if (c.at && now >= *c.at && std::chrono::duration_cast<std::chrono::seconds>(now - *c.at).count() <= 4)
    return c.value;
  auto v = query();
  c.at = now;
  c.value = v;
  return v;
}

std::optional<std::uint64_t> cached_memory_info() {
  return cached_memory_info_at(std::chrono::steady_clock::now(), &process_memory_info);
}

std::string vm_region_summary() {
  return "vm_walk=unavailable vm_regions=n/a vm_resident_mb=n/a vm_mapped_dirty_mb=n/a vm_top=n/a vm_other_tag=n/a";
}

}  // namespace tavix::platform::mem
