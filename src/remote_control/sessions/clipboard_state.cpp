/*
 * Keeps the records that make a clipboard operation count once. RemoteClipboardState holds a
 * single cached grant for the controller side and two SeenOperationSets, one for copies and one
 * for pastes, for the sharer side. SeenOperationSet has no lock of its own, so the calls to it
 * here run under mutex_. The current instant is passed in by the caller, and expiry is applied
 * when a call arrives, not by a timer. The clipboard access lock is a separate mutex, and
 * check_text touches no shared state.
 */
#include "remote_control/sessions/clipboard_state.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace tavix::remote_control::sessions {

// Pruning comes before the lookup, so an id past its life counts as new: recorded at 0 s, it is
// refused again at 10 s and accepted at 10.1 s.
bool SeenOperationSet::remember(std::string_view controller, std::string_view operation_id, MonoTime now) {
  prune(now);
  auto key = std::pair{std::string(controller), std::string(operation_id)};
  if (entries_.contains(key)) return false;
  if (entries_.size() >= kSeenOperationsCap) {
    // At the cap the entry with the earliest instant makes room, so the set stays at 1,024 at
    // most; the evicted id would then be accepted again even inside its 10 s.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    entries_.erase(oldest);
  }
  entries_.emplace(std::move(key), now);
  return true;
}

void SeenOperationSet::prune(MonoTime now) {
  // An entry of exactly 10 s stays.
  std::erase_if(entries_, [&](const auto& e) { return now > e.second && now - e.second > kClipboardOperationLife; });
}

void SeenOperationSet::forget_controller(std::string_view controller) {
  std::erase_if(entries_, [&](const auto& e) { return e.first.first == controller; });
}

void RemoteClipboardState::grant_cache_store(ClipboardGrant grant) {
  std::lock_guard lock(mutex_);
  grant_ = std::move(grant);
}

void RemoteClipboardState::grant_cache_clear() {
  std::lock_guard lock(mutex_);
  grant_.reset();
}

// Without an owner, the window alone decides; with one, a grant of another owner on the same
// window stays.
void RemoteClipboardState::grant_cache_remove(std::uint32_t window_id, std::optional<std::string_view> owner) {
  std::lock_guard lock(mutex_);
  if (grant_ && grant_->window_id == window_id && (!owner || grant_->owner_identity == *owner)) grant_.reset();
}

void RemoteClipboardState::grant_cache_remove_owner(std::string_view owner) {
  std::lock_guard lock(mutex_);
  if (grant_ && grant_->owner_identity == owner) grant_.reset();
}

void RemoteClipboardState::grant_cache_remove_operation(std::string_view operation_id) {
  std::lock_guard lock(mutex_);
  if (grant_ && grant_->operation_id == operation_id) grant_.reset();
}

std::optional<ClipboardGrant> RemoteClipboardState::grant_cache_get(MonoTime now) {
  std::lock_guard lock(mutex_);
  // A grant is gone at the very instant it expires, unlike a seen operation, which still counts at
  // exactly 10 s.
  if (grant_ && grant_->expires_at <= now) grant_.reset();
  return grant_;
}

std::optional<ClipboardGrant> RemoteClipboardState::grant_cache_take(std::string_view operation_id,
                                                                     std::string_view owner, std::uint32_t window_id,
                                                                     MonoTime now) {
  std::lock_guard lock(mutex_);
  if (grant_ && grant_->expires_at <= now) grant_.reset();
  if (!grant_ || grant_->operation_id != operation_id || grant_->owner_identity != owner ||
      grant_->window_id != window_id)
    return std::nullopt;
  auto taken = std::move(grant_);
  // Moving out of an optional leaves it engaged with an emptied value, so the reset is what makes
  // the cache empty and a second take fail.
  grant_.reset();
  return taken;
}

bool RemoteClipboardState::remember_copy_operation(std::string_view controller, std::string_view operation_id,
                                                   MonoTime now) {
  std::lock_guard lock(mutex_);
  return seen_copies_.remember(controller, operation_id, now);
}

bool RemoteClipboardState::remember_paste_operation(std::string_view controller, std::string_view operation_id,
                                                    MonoTime now) {
  std::lock_guard lock(mutex_);
  return seen_pastes_.remember(controller, operation_id, now);
}

// Remembering an id prunes only the set of its own kind; this drops old entries from both, also
// when no new operation arrives.
void RemoteClipboardState::prune_seen_operations(MonoTime now) {
  std::lock_guard lock(mutex_);
  seen_copies_.prune(now);
  seen_pastes_.prune(now);
}

void RemoteClipboardState::forget_controller_copies(std::string_view controller) {
  std::lock_guard lock(mutex_);
  seen_copies_.forget_controller(controller);
}

void RemoteClipboardState::forget_controller_pastes(std::string_view controller) {
  std::lock_guard lock(mutex_);
  seen_pastes_.forget_controller(controller);
}

void RemoteClipboardState::clear_seen_copies() {
  std::lock_guard lock(mutex_);
  seen_copies_.clear();
}

void RemoteClipboardState::clear_seen_pastes() {
  std::lock_guard lock(mutex_);
  seen_pastes_.clear();
}

std::pair<std::size_t, std::size_t> RemoteClipboardState::seen_sizes() {
  std::lock_guard lock(mutex_);
  return {seen_copies_.size(), seen_pastes_.size()};
}

// Takes access_, not mutex_, so the bookkeeping above keeps working while a caller holds the
// clipboard. The returned lock releases it when destroyed.
std::optional<std::unique_lock<std::mutex>> RemoteClipboardState::try_lock_clipboard() {
  std::unique_lock lock(access_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return lock;
}

// The order decides which error is reported: a file transfer is refused even when text lies beside
// it. The limit counts bytes, not characters, and a text of exactly the limit passes.
Result<std::string> check_text(const ClipboardContent& content) {
  if (content.file_transfer) return fail("clipboard contains a file transfer");
  if (!content.text) return fail("clipboard has no plain text");
  const auto& t = *content.text;
  if (t.empty()) return fail("clipboard text is empty");
  if (t.size() > kClipboardTextLimit) return fail("clipboard text exceeds the remote limit");
  if (!is_valid_utf8(t)) return fail("clipboard text is not valid UTF-8");
  if (t.find('\0') != std::string::npos) return fail("clipboard text contains NUL");
  return t;
}

}  // namespace tavix::remote_control::sessions
