/*
 * Holds repeated refusals back and writes them as counts, one line per interval for each sender
 * and reason. admit() decides under the mutex whether the caller logs, the refusal is held, or a
 * due count goes out. flush() writes due counts for pairs that sent nothing more, and it alone
 * writes the overflow counts. An entry's interval runs from its last written line.
 */
#include "remote_control/sessions/refusal_log.hpp"

#include <algorithm>

#include "logging/redact.hpp"
#include "remote_control/protocol/operation.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";

bool interval_passed(MonoTime since, MonoTime now) {
  return remote_control::protocol::elapsed_since(since, now) >= kRefusalLogInterval;
}

long long whole_seconds(MonoTime since, MonoTime now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(remote_control::protocol::elapsed_since(since, now));
  // Rounds down, so 5.9 s prints as 5, and never prints 0.
  return std::max<long long>(1, s.count());
}

}  // namespace

bool RefusalLog::admit(std::string_view sender, std::string_view reason, logging::Level level) {
  std::lock_guard lock(mutex_);
  const auto now = clocks_.mono_now();
  Key key{std::string(sender), std::string(reason)};
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    if (!interval_passed(e.since, now)) {
      ++e.held;
      return false;
    }
    if (e.held > 0) {
      // Still refused: the count stands for this one too.
      ++e.held;
      write_count(it->first, e, now);
      return false;
    }
    e.since = now;
    return true;
  }
  // Old pairs are cleared out only when a new pair meets a full table. If none has passed its
  // interval, the refusal is counted by reason alone.
  if (entries_.size() >= kRefusalLogKeys) forget_quiet(now);
  if (entries_.size() >= kRefusalLogKeys) {
    // try_emplace keeps an existing entry, so the interval and level are those of the first
    // refusal. None of these had a full line: three refusals give a count of 3.
    auto [it, fresh] = overflow_.try_emplace(std::string(reason), Entry{now, 0, level});
    ++it->second.held;
    return false;
  }
  entries_.emplace(std::move(key), Entry{now, 0, level});
  return true;
}

void RefusalLog::write_count(const Key& key, Entry& entry, MonoTime now) {
  TAVIX_LOG(entry.level, kTarget, "remote-control: {} more {} from '{}' in the last {}s", entry.held, key.second,
            logging::neutralize(key.first), whole_seconds(entry.since, now));
  entry.held = 0;
  entry.since = now;
}

void RefusalLog::forget_quiet(MonoTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!interval_passed(it->second.since, now)) {
      ++it;
      continue;
    }
    if (it->second.held > 0) write_count(it->first, it->second, now);
    it = entries_.erase(it);
  }
}

void RefusalLog::flush() {
  std::lock_guard lock(mutex_);
  const auto now = clocks_.mono_now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!interval_passed(e.since, now)) {
      ++it;
    } else if (e.held > 0) {
      write_count(it->first, e, now);
      ++it;
    } else {
      // Nothing was held for a whole interval. A pair whose count was just written stays, so its
      // next refusal is counted, not logged in full.
      it = entries_.erase(it);
    }
  }
  for (auto it = overflow_.begin(); it != overflow_.end();) {
    if (!interval_passed(it->second.since, now)) {
      ++it;
      continue;
    }
    TAVIX_LOG(it->second.level, kTarget, "remote-control: {} {} from other senders in the last {}s", it->second.held,
              it->first, whole_seconds(it->second.since, now));
    it = overflow_.erase(it);
  }
}

std::size_t RefusalLog::keys() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t RefusalLog::held() const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [key, e] : entries_) n += e.held;
  for (const auto& [key, e] : overflow_) n += e.held;
  return n;
}

}  // namespace tavix::remote_control::sessions
