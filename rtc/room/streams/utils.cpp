/*
 * Delays an action until its calls go quiet, and keeps a map whose entries expire. A detached task
 * owns the wait and shares a channel with its debouncer, so either may end first. The map has no
 * timer: an expired entry goes when it is read, or in a sweep that a write runs before storing.
 */
#include "rtc/room/streams/utils.hpp"

#include "base/unicode.hpp"
#include "logging/log.hpp"

namespace tavix::room {

namespace {

// Waits for the calls or the delay, whichever comes first; a call restarts
// the full wait, a cancel (or a closed channel) ends it without the action.
Task<void> debounce_task(std::shared_ptr<UnboundedChannel<bool>> calls, std::chrono::milliseconds delay,
                         Debouncer::Action action) {
  for (;;) {
    auto got = co_await with_timeout(calls->receive(), delay);
    if (!got) {
      // Closed before the action starts, or a call made while it runs would queue with nobody left
      // to read it.
      calls->close();  // later calls fail
      co_await action();
      co_return;
    }
    if (!*got || !**got) break;  // cancelled, or the debouncer is gone
  }
  calls->close();
}

}  // namespace

Debouncer::Debouncer(Executor ex, std::chrono::milliseconds delay, Action action)
    : calls_(std::make_shared<UnboundedChannel<bool>>(ex)) {
  asio::co_spawn(ex, debounce_task(calls_, delay, std::move(action)), [](std::exception_ptr e) {
    if (e) report_task_failure("debouncer", e);
  });
}

Debouncer::~Debouncer() {
  // An action already running is not stopped, since the task no longer reads the channel by then.
  calls_->send(false);
  calls_->close();
}

Result<void> Debouncer::call() {
  if (!calls_->send(true)) return fail("debouncer has ended");
  return {};
}

std::unique_ptr<Debouncer> debounce(Executor ex, std::chrono::milliseconds delay, Debouncer::Action action) {
  return std::make_unique<Debouncer>(std::move(ex), delay, std::move(action));
}

TtlMap::TtlMap(std::chrono::milliseconds ttl, Clocks& clocks)
    : ttl_(ttl), clocks_(&clocks), last_cleanup_(clocks.wall_now()) {}

std::optional<uint32_t> TtlMap::get(const std::string& key) {
  if (entries_.empty()) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expires_at < clocks_->wall_now()) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.value;
}

void TtlMap::set(const std::string& key, std::optional<uint32_t> value) {
  const WallTime now = clocks_->wall_now();
  // Removals are skipped too; last_cleanup_ stays put, so writes resume once the clock catches up
  // with it.
  if (now < last_cleanup_) {
    TAVIX_ERROR("livekit::utils::ttl_map", "System clock anomaly detected");
    return;
  }
  // Limits how often a write scans the whole map: with a ttl of 1000 ms, a write 500 ms after the
  // last sweep skips it, one at 501 ms runs it.
  const auto half = std::chrono::duration<double, std::milli>(ttl_) / 2.0;
  if (std::chrono::duration<double, std::milli>(now - last_cleanup_) > half) {
    const WallTime sweep = clocks_->wall_now();
    remove_expired(sweep);
    last_cleanup_ = sweep;
  }
  if (value) entries_[key] = Entry{now + ttl_, *value};
  else entries_.erase(key);
}

void TtlMap::remove_expired(WallTime now) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires_at < now; });
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  return std::string(truncate_bytes(text, max_bytes));
}

}  // namespace tavix::room
