#pragma once
// What the session remembers for a while per key: the last reliable
// sequence heard from each publisher.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace tavix::rtc_engine {

// Keeps a value per key for a fixed time after it was written.
class TtlMap {
 public:
  explicit TtlMap(std::chrono::milliseconds ttl, Clocks& clocks = system_clocks()) : ttl_(ttl), clocks_(&clocks) {}
  std::optional<uint32_t> get(const std::string& key);
  void set(const std::string& key, std::optional<uint32_t> value);
  std::size_t size() const { return map_.size(); }
  // Drops every entry whose time has run out; the rest, oldest key first.
  std::vector<std::pair<std::string, uint32_t>> live_entries();

 private:
  std::chrono::milliseconds ttl_;
  Clocks* clocks_;
  WallTime last_sweep_{};
  std::map<std::string, std::pair<uint32_t, WallTime>> map_;
};

}  // namespace tavix::rtc_engine
