#pragma once
// The remote clipboard's bookkeeping that keeps each operation one-shot:
// on the controller, the one copy operation it waits for (10 s, and only
// while the local clipboard is unchanged); on the sharer, the copy and paste
// operation ids already served (each at most once in 10 s, at most 1,024
// remembered per kind); the clipboard access lock, only ever tried; and the
// checks every clipboard text passes before it is sent.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "remote_control/protocol/clipboard_stream.hpp"

namespace tavix::remote_control::sessions {

inline constexpr std::chrono::seconds kClipboardOperationLife{10};
inline constexpr std::size_t kSeenOperationsCap = 1024;
using remote_control::protocol::kClipboardTextLimit;

struct ClipboardGrant {
  std::string operation_id;
  std::string owner_identity;
  std::string grant_token;
  MonoTime expires_at{};
  std::uint32_t clipboard_sequence = 0;
  std::uint32_t window_id = 0;
  bool operator==(const ClipboardGrant&) const = default;
};

class SeenOperationSet {
 public:
  // True when the pair is new and now recorded; false for a repeat within
  // 10 s (its instant is not refreshed).
  bool remember(std::string_view controller, std::string_view operation_id, MonoTime now);
  void prune(MonoTime now);
  void forget_controller(std::string_view controller);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, MonoTime, std::less<>> entries_;
};

class RemoteClipboardState {
 public:
  // Controller side.
  void grant_cache_store(ClipboardGrant grant);
  void grant_cache_clear();
  void grant_cache_remove(std::uint32_t window_id, std::optional<std::string_view> owner = std::nullopt);
  void grant_cache_remove_owner(std::string_view owner);
  void grant_cache_remove_operation(std::string_view operation_id);
  // Both drop a grant that expired by `now`.
  std::optional<ClipboardGrant> grant_cache_get(MonoTime now);
  // The grant, taken, when the response names its operation, owner and
  // window; none otherwise (the grant then stays).
  std::optional<ClipboardGrant> grant_cache_take(std::string_view operation_id, std::string_view owner,
                                                 std::uint32_t window_id, MonoTime now);

  // Sharer side.
  bool remember_copy_operation(std::string_view controller, std::string_view operation_id, MonoTime now);
  bool remember_paste_operation(std::string_view controller, std::string_view operation_id, MonoTime now);
  void prune_seen_operations(MonoTime now);
  void forget_controller_copies(std::string_view controller);
  void forget_controller_pastes(std::string_view controller);
  void clear_seen_copies();
  void clear_seen_pastes();
  std::pair<std::size_t, std::size_t> seen_sizes();

  // Never waits: empty when another holder has it.
  std::optional<std::unique_lock<std::mutex>> try_lock_clipboard();

 private:
  std::mutex mutex_;
  std::optional<ClipboardGrant> grant_;
  SeenOperationSet seen_copies_;
  SeenOperationSet seen_pastes_;
  std::mutex access_;
};

struct ClipboardContent {
  std::optional<std::string> text;  // absent: no plain text on the clipboard
  bool file_transfer = false;
};
// The text to send, or the first failing check's error text.
Result<std::string> check_text(const ClipboardContent& content);
// Exactly 32 characters of 0-9 and a-f.
using remote_control::protocol::is_operation_id;

}  // namespace tavix::remote_control::sessions
