#pragma once
// Small pieces the room and the engine share: a debounced action, a map
// whose entries expire, a one-shot promise, and text cut to a byte limit
// without splitting a character.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"

namespace tavix::room {

// Runs an action once a burst of calls has gone quiet for `delay`. Every
// call restarts the full wait; the action runs at most once, after which
// `call` fails and the owner makes a new debouncer. Destroying it before the
// wait ends cancels the action. `call` and the destructor may come from any
// thread; the wait and the action run on the executor.
class Debouncer {
 public:
  using Action = std::function<Task<void>()>;

  Debouncer(Executor ex, std::chrono::milliseconds delay, Action action);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Fails once the wait has ended (the action ran or was cancelled).
  Result<void> call();

 private:
  // true restarts the wait, false cancels it.
  std::shared_ptr<UnboundedChannel<bool>> calls_;
};

// A debounced action, started by its first call: `debounce(ex, d, action)`.
std::unique_ptr<Debouncer> debounce(Executor ex, std::chrono::milliseconds delay, Debouncer::Action action);

// Text keys to 32-bit values that expire `ttl` after they were set. Expiry
// uses the wall clock (what the engine's duplicate check has always used).
// No lock of its own: the owner keeps it behind one.
class TtlMap {
 public:
  explicit TtlMap(std::chrono::milliseconds ttl, Clocks& clocks = system_clocks());

  // An entry that expired before now is removed and reads as absent; one
  // that expires exactly now is still valid.
  std::optional<uint32_t> get(const std::string& key);
  // No value removes the key. While the wall clock stands behind the last
  // sweep (it was set back) the map is left as it is and the anomaly logged.
  void set(const std::string& key, std::optional<uint32_t> value);
  std::size_t size() const { return entries_.size(); }

 private:
  void remove_expired(WallTime now);

  struct Entry {
    WallTime expires_at;
    uint32_t value = 0;
  };
  std::chrono::milliseconds ttl_;
  Clocks* clocks_;
  WallTime last_cleanup_;
  std::unordered_map<std::string, Entry> entries_;
};

// A one-shot promise of a value: the first `resolve` hands the value to the
// waiter; later ones fail with "promise already used" and drop their value.
// A waiter that has gone away is not an error. Two tasks must not resolve
// one promise at once (the second would find it in use).
template <class T>
class Promise {
 public:
  explicit Promise(Executor ex) : channel_(std::make_shared<BoundedChannel<T>>(ex, 1)) {}
  ~Promise() { channel_->close(); }  // an unresolved promise ends its wait empty
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  Result<void> resolve(T value) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || used_) return fail("promise already used");
    used_ = true;
    channel_->try_send(std::move(value));
    channel_->close();
    return {};
  }

  // The value, or nothing when the promise went unresolved. The wait holds
  // the channel, not the promise, which may go first.
  Task<std::optional<T>> wait() const { return wait_on(channel_); }

 private:
  static Task<std::optional<T>> wait_on(std::shared_ptr<BoundedChannel<T>> channel) {
    co_return co_await channel->receive();
  }

  std::mutex mutex_;
  bool used_ = false;  // guarded by mutex_
  std::shared_ptr<BoundedChannel<T>> channel_;
};

// The longest prefix of whole characters of at most `max_bytes` bytes.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace tavix::room
