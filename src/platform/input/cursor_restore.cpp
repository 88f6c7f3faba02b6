#include "platform/input/cursor_restore.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "logging/log.hpp"

namespace tavix::platform::input {
namespace {

constexpr const char* kTarget = "desktop_lib::windows_remote_control";
using Clock = std::chrono::steady_clock;
// How long the pointer may lag behind our own input before a reading off
// its last point is believed.
constexpr auto kSettleWait = std::chrono::milliseconds(1000);
constexpr auto kSettleStep = std::chrono::milliseconds(2);
// The points of one drag kept to recognise a lagging pointer by.
constexpr std::size_t kPathKept = 256;

bool near(Point a, Point b) { return std::abs(a.x - b.x) <= kRestoreSlack && std::abs(a.y - b.y) <= kRestoreSlack; }

}  // namespace

Settled settle(InjectorDisplay& x, const std::vector<Point>& path) {
  if (path.empty()) return Settled::moved;
  const auto deadline = Clock::now() + kSettleWait;
  while (true) {
    auto now = x.pointer();
    if (!now) return Settled::moved;
    if (near(*now, path.back())) return Settled::ours;
    if (std::none_of(path.begin(), path.end(), [&](Point q) { return near(*now, q); })) return Settled::moved;
    if (Clock::now() >= deadline) return Settled::lagging;
    std::this_thread::sleep_for(kSettleStep);
  }
}

void CursorRestores::begin(std::uint32_t window_id) {
  if (auto now = x_.pointer()) entries_[window_id] = Entry{*now, {*now}};
}

void CursorRestores::note(std::uint32_t window_id, Point p) {
  auto it = entries_.find(window_id);
  if (it == entries_.end()) return;
  auto& path = it->second.path;
  if (path.size() >= kPathKept) path.erase(path.begin() + 1);
  path.push_back(p);
}

std::vector<Point> CursorRestores::path(std::uint32_t window_id) const {
  auto it = entries_.find(window_id);
  return it == entries_.end() ? std::vector<Point>{} : it->second.path;
}

void CursorRestores::set_host_moved(std::uint32_t window_id, bool moved) {
  if (auto it = entries_.find(window_id); it != entries_.end()) it->second.host_moved = moved;
}

void CursorRestores::restore(std::uint32_t window_id) {
  auto it = entries_.find(window_id);
  if (it == entries_.end()) return;
  const Entry entry = std::move(it->second);
  entries_.erase(it);
  // A warp ahead of our queued motion would be undone by it: wait for the
  // pointer to arrive first.
  const Settled where = entry.host_moved ? Settled::moved : settle(x_, entry.path);
  if (where == Settled::moved) {
    TAVIX_INFO(kTarget, "windows-remote-control: cursor restore skipped window_id={} reason=host-moved-cursor",
               window_id);
    return;
  }
  if (where == Settled::lagging)
    TAVIX_WARN(kTarget, "windows-remote-control: cursor restore while the pointer is held window_id={}", window_id);
  x_.warp(entry.saved);
}

}  // namespace tavix::platform::input
