#include "share/capture/target_catalog.hpp"

#include <cmath>
#include <limits>

namespace tavix::capture {
namespace {

bool frame_differs(const RegionFrame& a, const RegionFrame& b) {
  // NaN compares unequal to everything, itself included: a NaN side always
  // counts as a change.
  return !(a.x == b.x) || !(a.y == b.y) || !(a.width == b.width) || !(a.height == b.height);
}

void bump(TargetRecord& r) {
  if (r.generation != std::numeric_limits<std::uint64_t>::max()) ++r.generation;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> label_for_selector(std::string_view title) {
  const auto hash = title.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  auto rest = title.substr(hash + 1);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return "region-window-" + std::to_string(n);
}

std::optional<TargetRecord> TargetCatalog::get(std::uint32_t token) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(token);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void TargetCatalog::upsert(const TargetRecord& record) {
  std::lock_guard lock(mutex_);
  if (auto label = label_for_selector(record.title)) {
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->first != record.token && label_for_selector(it->second.title) == label) it = records_.erase(it);
      else ++it;
    }
  }
  auto it = records_.find(record.token);
  if (it == records_.end()) {
    records_.emplace(record.token, record);
    return;
  }
  auto& stored = it->second;
  stored.owner_pid = record.owner_pid;
  stored.title = record.title;
  if (frame_differs(stored.frame, record.frame)) {
    stored.frame = record.frame;
    bump(stored);
  }
}

std::optional<TargetRecord> TargetCatalog::remove(std::uint32_t token) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(token);
  if (it == records_.end()) return std::nullopt;
  TargetRecord out = std::move(it->second);
  records_.erase(it);
  return out;
}

bool TargetCatalog::update_frame(std::uint32_t token, const RegionFrame& frame) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(token);
  if (it == records_.end()) return false;
  if (frame_differs(it->second.frame, frame)) {
    it->second.frame = frame;
    bump(it->second);
  }
  return true;
}

bool TargetCatalog::update_placement(std::uint32_t token, const std::optional<DisplayPlacement>& placement) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(token);
  if (it == records_.end()) return false;
  if (it->second.placement != placement) {
    it->second.placement = placement;
    bump(it->second);
  }
  return true;
}

bool TargetCatalog::set_share_flags(std::uint32_t token, bool shared) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(token);
  if (it == records_.end()) return false;
  it->second.shared = shared;
  return true;
}

std::optional<bool> TargetCatalog::set_off_display(std::uint32_t token, bool off_display) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(token);
  if (it == records_.end() || it->second.off_display == off_display) return std::nullopt;
  it->second.off_display = off_display;
  return off_display;
}

std::pair<bool, std::uint32_t> TargetCatalog::find_by_selector_label(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& [token, record] : records_) {
    if (auto l = label_for_selector(record.title); l && *l == label) return {true, token};
  }
  return {false, 0};
}

bool TargetCatalog::hit_test(double x, double y) const {
  std::lock_guard lock(mutex_);
  for (const auto& [token, r] : records_) {
    const auto& f = r.frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) || !std::isfinite(f.height)) continue;
    if (f.width <= 0 || f.height <= 0) continue;
    if (f.x <= x && x < f.x + f.width && f.y <= y && y < f.y + f.height) return true;
  }
  return false;
}

TargetCatalog& target_catalog() {
  static TargetCatalog catalog;
  return catalog;
}

}  // namespace tavix::capture
