#include "rtc/rtc_engine/ttl_map.hpp"

#include <iterator>

#include "logging/log.hpp"

namespace tavix::rtc_engine {

namespace {
// The session's: the map is what it keeps of what it received.
constexpr const char* kTarget = "livekit::rtc_engine::rtc_session";
}  // namespace

std::optional<uint32_t> TtlMap::get(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  if (it->second.second + ttl_ < clocks_->wall_now()) {
    map_.erase(it);
    return std::nullopt;
  }
  return it->second.first;
}

void TtlMap::set(const std::string& key, std::optional<uint32_t> value) {
  auto now = clocks_->wall_now();
  if (now < last_sweep_) {
    TAVIX_ERROR(kTarget, "System clock anomaly detected");
    return;
  }
  if (now - last_sweep_ > ttl_ / 2) {
    for (auto it = map_.begin(); it != map_.end();)
      it = it->second.second + ttl_ < now ? map_.erase(it) : std::next(it);
    last_sweep_ = now;
  }
  if (value) map_[key] = {*value, now};
  else map_.erase(key);
}

std::vector<std::pair<std::string, uint32_t>> TtlMap::live_entries() {
  auto now = clocks_->wall_now();
  for (auto it = map_.begin(); it != map_.end();) it = it->second.second + ttl_ < now ? map_.erase(it) : std::next(it);
  last_sweep_ = now;
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& [key, entry] : map_) out.emplace_back(key, entry.first);
  return out;
}

}  // namespace tavix::rtc_engine
