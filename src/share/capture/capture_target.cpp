/*
 * Hands out 32-bit tokens for windows and displays and turns them back into targets. Two maps
 * change together under one mutex: `forward_` from token to target and `reverse_` from target key
 * to token, so registering a known key returns the token it already has. Registration and reissue
 * draw their numbers from one allocator, which skips zero and tokens in use. A reissue also leaves
 * a single notice, which must be taken before the next reissue is accepted.
 */
#include "share/capture/capture_target.hpp"

#include <fmt/format.h>

namespace tavix::capture {
namespace {

// The value after n, skipping 0.
std::uint32_t after(std::uint32_t n) { return n == 0xFFFFFFFFu ? 1 : n + 1; }

}  // namespace

std::string CaptureTargetError::text() const {
  switch (kind) {
    case Kind::NullHandle: return "native window handle must not be null";
    case Kind::UnknownOrStale: return fmt::format("capture target token {} is unknown or stale", token);
    case Kind::Exhausted: return "capture target token space is exhausted";
  }
  return {};
}

std::size_t CaptureTargetRegistry::KeyHash::operator()(const CaptureTargetKey& k) const noexcept {
  return std::hash<std::uint64_t>()(k.handle) ^ (std::hash<std::uint32_t>()(k.owner_pid) << 1) ^
         (k.is_display ? 0x9E3779B97F4A7C15ull : 0);
}

// Needs `mutex_` held and stores nothing in the maps, so the caller must enter the token before it
// unlocks. Starting at 5 with 5 and 6 in use, it returns 7 and leaves `next_token_` at 8. Coming
// round to the first candidate again means that every non-zero token is taken.
expected<std::uint32_t, CaptureTargetError> CaptureTargetRegistry::allocate() {
  std::uint32_t c = next_token_ == 0 ? 1 : next_token_;
  next_token_ = after(c);
  if (forward_.empty()) return c;
  const std::uint32_t first = c;
  while (forward_.count(c) != 0) {
    const std::uint32_t next = after(c);
    if (next == first) return unexpected(CaptureTargetError{CaptureTargetError::Kind::Exhausted});
    c = next;
    next_token_ = after(c);
  }
  return c;
}

expected<std::uint32_t, CaptureTargetError> CaptureTargetRegistry::register_window(NativeHandle handle,
                                                                                   std::uint32_t owner_pid) {
  if (handle == 0) return unexpected(CaptureTargetError{CaptureTargetError::Kind::NullHandle});
  std::lock_guard lock(mutex_);
  const CaptureTargetKey key{handle, owner_pid, false};
  // The owner pid is part of the key, so a window id that later belongs to another process counts
  // as a new target.
  if (auto it = reverse_.find(key); it != reverse_.end()) return it->second;
  auto token = allocate();
  if (!token) return token;
  forward_[*token] = CaptureTarget{platform::input::TargetKind::window, 0, key};
  reverse_[key] = *token;
  return token;
}

expected<std::uint32_t, CaptureTargetError> CaptureTargetRegistry::register_display(NativeHandle monitor) {
  if (monitor == 0) return unexpected(CaptureTargetError{CaptureTargetError::Kind::NullHandle});
  std::lock_guard lock(mutex_);
  const CaptureTargetKey key{monitor, 0, true};
  if (auto it = reverse_.find(key); it != reverse_.end()) return it->second;
  auto token = allocate();
  if (!token) return token;
  // Checked before either map is written, so a failure leaves no half-registered display. Release
  // does not give an ordinal back: with 1 and 2 handed out, releasing the first display and
  // registering it again gives it 3.
  if (next_display_ordinal_ == 0) return unexpected(CaptureTargetError{CaptureTargetError::Kind::Exhausted});
  const std::uint32_t ordinal = next_display_ordinal_;
  next_display_ordinal_ = after(ordinal);
  forward_[*token] = CaptureTarget{platform::input::TargetKind::display, ordinal, key};
  reverse_[key] = *token;
  return token;
}

expected<CaptureTarget, CaptureTargetError> CaptureTargetRegistry::resolve(std::uint32_t token) const {
  std::lock_guard lock(mutex_);
  auto it = forward_.find(token);
  if (it == forward_.end()) return unexpected(CaptureTargetError{CaptureTargetError::Kind::UnknownOrStale, token});
  return it->second;
}

bool CaptureTargetRegistry::release(std::uint32_t token) {
  std::lock_guard lock(mutex_);
  auto it = forward_.find(token);
  if (it == forward_.end()) return false;
  reverse_.erase(it->second.key);
  forward_.erase(it);
  return true;
}

std::pair<bool, std::uint32_t> CaptureTargetRegistry::reissue(std::uint32_t token) {
  std::lock_guard lock(mutex_);
  if (notice_pending_) return {false, 0};
  auto it = forward_.find(token);
  if (it == forward_.end() || it->second.kind == platform::input::TargetKind::display) return {false, 0};
  // The old token is still in `forward_` here, so the allocator cannot return it as the fresh one.
  auto fresh = allocate();
  if (!fresh) return {false, 0};
  // Copied before the erase, which destroys the entry `it` points to.
  const CaptureTarget target = it->second;
  forward_.erase(it);
  forward_[*fresh] = target;
  reverse_[target.key] = *fresh;
  notice_pending_ = true;
  notice_old_ = token;
  notice_new_ = *fresh;
  return {true, *fresh};
}

// A call for another token clears the notice too; the number counts only when the flag is true.
std::pair<bool, std::uint32_t> CaptureTargetRegistry::take_reissue_notice(std::uint32_t token) {
  std::lock_guard lock(mutex_);
  const bool pending = notice_pending_;
  notice_pending_ = false;
  return {pending && notice_old_ == token, notice_new_};
}

void CaptureTargetRegistry::set_next_token_for_testing(std::uint32_t next) {
  std::lock_guard lock(mutex_);
  next_token_ = next;
}

void CaptureTargetRegistry::set_next_display_ordinal_for_testing(std::uint32_t next) {
  std::lock_guard lock(mutex_);
  next_display_ordinal_ = next;
}

CaptureTargetRegistry& capture_targets() {
  static CaptureTargetRegistry registry;
  return registry;
}

}  // namespace tavix::capture
