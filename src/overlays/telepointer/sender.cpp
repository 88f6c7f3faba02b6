/*
 * A detached thread drives Sender::tick against RealWorld, which reads the session, the registries
 * and the X server. A tick takes a session snapshot, brings the committed frames in line with the
 * shares, refreshes them on some ticks, builds the list of surfaces, hit-tests the cursor and
 * publishes a message for each surface that is hovered or was just left. The snapshot has to come
 * first, because it also stores the room that the tick's messages go to. The thread holds the
 * gate's mutex for the whole tick, and stop_worker_thread takes the same mutex to end the work.
 */
#include "overlays/telepointer/sender.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "overlays/registry/registry.hpp"
#include "platform/pointer/pointer_query.hpp"
#include "rtc/room/room.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/target_catalog.hpp"
#include "shell/shell.hpp"
#include "view/compositor/commands.hpp"

namespace tavix::telepointer {
namespace {

constexpr std::string_view kTarget = "desktop_lib::telepointer";
constexpr int kTolerance = 3;

// The right and bottom edges are outside: x 100 and width 50 cover 100 to 149. A width or height
// below 1 counts as 1, and the sum is made in double because it may not fit 32 bits.
bool contains(const Frame& r, double cx, double cy) {
  return cx >= r.x && cy >= r.y && cx < double(r.x) + std::max(r.width, 1) && cy < double(r.y) + std::max(r.height, 1);
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

std::optional<std::size_t> hit_test(const std::vector<PointerSurface>& surfaces,
                                    std::optional<std::pair<std::int32_t, std::int32_t>> cursor,
                                    std::optional<std::uint32_t> top_level) {
  if (!cursor) return std::nullopt;
  const double cx = cursor->first, cy = cursor->second;
  // Needs both the rectangle and the handle, so another program's window lying over a shared one
  // prevents a hit here.
  if (top_level) {
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
      const auto& s = surfaces[i];
      if (!contains(s.rect, cx, cy)) continue;
      if (std::find(s.handles.begin(), s.handles.end(), *top_level) != s.handles.end()) return i;
    }
  }
  // Starts only after the whole first pass, so a handle match wins over an earlier rect-only
  // surface: with a shared display at index 0 and a shared window at index 1, both under the
  // cursor, the window's 1 is returned.
  for (std::size_t i = 0; i < surfaces.size(); ++i)
    if (surfaces[i].rect_only && contains(surfaces[i].rect, cx, cy)) return i;
  return std::nullopt;
}

// Being a key of `visible` is what counts; the mapped value is not read. With surfaces A and B, A
// visible and B hovered, the result is (A, false), (B, true). Once A has left the map and B is
// still hovered, it is (B, true) on each call, which keeps the position flowing.
std::vector<std::pair<SurfaceKey, bool>> surface_updates(const std::vector<PointerSurface>& surfaces,
                                                         const std::optional<SurfaceKey>& hovered,
                                                         const std::map<SurfaceKey, bool>& visible) {
  std::vector<std::pair<SurfaceKey, bool>> out;
  for (const auto& s : surfaces) {
    if (hovered && s.key == *hovered) out.emplace_back(s.key, true);
    else if (visible.count(s.key)) out.emplace_back(s.key, false);
  }
  // A surface that has gone, such as an ended share, is missed by the loop above and would stay
  // shown at the receivers without this hide.
  for (const auto& [key, on] : visible) {
    // An init-capture: clang 14 (the tidy check's parser) cannot capture a
    // structured binding.
    const bool present = std::any_of(surfaces.begin(), surfaces.end(),
                                     [&key = key](const PointerSurface& s) { return s.key == key; });
    if (!present) out.emplace_back(key, false);
  }
  return out;
}

// With x committed at 100, an observed 102 changes nothing. An observed 110 is only remembered,
// and a second 110 is returned for commit. If 115 follows the first 110 instead, it replaces the
// pending frame, so a window still being dragged is not committed until it rests.
std::optional<Frame> refresh_frame(const Frame& committed, std::optional<Frame>& pending, const Frame& observed) {
  if (observed == committed) {
    pending.reset();
    return std::nullopt;
  }
  // Measured against the committed frame, not the last one seen, so slow drift adds up. The
  // differences are taken in 64 bits because two 32-bit values can lie further apart than 32 bits
  // hold.
  const bool within = std::abs(std::int64_t(observed.x) - committed.x) <= kTolerance &&
                      std::abs(std::int64_t(observed.y) - committed.y) <= kTolerance &&
                      std::abs(std::int64_t(observed.width) - committed.width) <= kTolerance &&
                      std::abs(std::int64_t(observed.height) - committed.height) <= kTolerance;
  if (within) return std::nullopt;
  if (pending && *pending == observed) return observed;  // seen on two refreshes in a row
  pending = observed;
  return std::nullopt;
}

void Sender::tick(SenderWorld& world) {
  // Counts ticks without a snapshot too. The first refresh can come on tick 5, and until then
  // there are no remote surfaces.
  ++ticks_;
  const bool refresh = ticks_ % 5 == 0;
  auto snapshot = world.session_snapshot();
  if (!snapshot) return;

  // emplace leaves a known id alone: the snapshot's frame is used only for a new share, and later
  // changes come through the refresh below.
  for (const auto& [id, frame] : snapshot->shares) committed_.emplace(id, frame);
  for (auto it = committed_.begin(); it != committed_.end();) {
    const bool listed = std::any_of(snapshot->shares.begin(), snapshot->shares.end(),
                                    [&](const auto& s) { return s.first == it->first; });
    if (listed) ++it;
    else {
      // Must precede the erase below, which invalidates the iterator that supplies the id.
      pending_.erase(it->first);
      it = committed_.erase(it);
    }
  }

  if (refresh) {
    std::vector<std::pair<std::uint32_t, Frame>> changed;
    for (const auto& [id, frame] : committed_) {
      auto target = world.resolve(id);
      if (!target || target->display) continue;
      auto rect = world.window_rect(target->handle);
      if (!rect || rect->width <= 0 || rect->height <= 0) continue;
      std::optional<Frame> pending;
      if (auto p = pending_.find(id); p != pending_.end()) pending = p->second;
      auto commit = refresh_frame(frame, pending, *rect);
      // Carries the pending frame over to the next refresh, or drops it once the observed frame
      // equals the committed one.
      if (pending) pending_[id] = *pending;
      else pending_.erase(id);
      if (commit) changed.emplace_back(id, *commit);
    }
    if (!changed.empty()) {
      world.record_share_frames(changed);
      for (const auto& [id, frame] : changed) committed_[id] = frame;
    }
    remote_ = world.remote_surfaces();
  }

  if (!snapshot->in_room) {
    visible_.clear();  // a new room starts clean, without hides
    return;
  }
  // Also the owner in the keys of the local surfaces. If it changes, the old keys are no longer
  // listed and surface_updates hides them.
  const std::string identity = snapshot->identity.value_or("unknown");

  std::vector<PointerSurface> surfaces;
  for (const auto& [id, frame] : committed_) {
    auto target = world.resolve(id);
    if (!target) continue;
    PointerSurface s{{identity, id, false}, {}, frame, false};
    if (!target->display) s.handles.push_back(target->handle);
    // The overlay can be the top-level under the cursor; its handle has to count as the share, or
    // it would block the hit.
    if (auto overlay = world.overlay_handle(id)) s.handles.push_back(*overlay);
    s.rect_only = world.catalogued(id) || target->display;
    surfaces.push_back(std::move(s));
  }
  // Remote surfaces are hit through their handles only. They follow the local ones, so a local
  // surface wins when both match in the same pass.
  for (const auto& r : remote_) surfaces.push_back({{r.owner, r.window_id, true}, r.handles, r.rect, false});

  const auto cursor = world.cursor();
  std::optional<std::uint32_t> top;
  if (cursor) top = world.top_level_at(cursor->first, cursor->second);
  std::optional<SurfaceKey> hovered;
  if (auto hit = hit_test(surfaces, cursor, top)) hovered = surfaces[*hit].key;

  for (const auto& [key, visible] : surface_updates(surfaces, hovered, visible_)) {
    // The centre stands in when the surface has gone or the cursor is unknown, as with the hide of
    // an ended share.
    double x = 0.5, y = 0.5;
    // An init-capture: clang 14 (the tidy check's parser) cannot capture a
    // structured binding.
    auto s = std::find_if(surfaces.begin(), surfaces.end(),
                          [&key = key](const PointerSurface& p) { return p.key == key; });
    if (s != surfaces.end() && cursor) {
      // With the surface at x 100 and 200 wide, a cursor at 150 gives 0.25. On leaving, the cursor
      // may lie outside, and 350 is clamped from 1.25 to 1.
      x = clamp01((cursor->first - double(s->rect.x)) / std::max(s->rect.width, 1));
      y = clamp01((cursor->second - double(s->rect.y)) / std::max(s->rect.height, 1));
    }
    const char* kind = key.remote ? "remote-compositor" : "local-share";
    // Logs only on entering and leaving, while the message below goes out for each update. The
    // loop runs over a finished list, so visible_ may change here.
    if (visible) {
      if (visible_.emplace(key, true).second)
        TAVIX_INFO(kTarget, "telepointer: local user '{}' entered {} window {}", logging::neutralize(identity), kind,
                   key.window_id);
    } else if (visible_.erase(key)) {
      TAVIX_INFO(kTarget, "telepointer: local user '{}' left {} window {}", logging::neutralize(identity), kind,
                 key.window_id);
    }
    // The key's owner goes along so that the receiver can find the overlays of a window the sender
    // does not own.
    world.publish(PointerMessage{key.window_id, identity, x, y, visible, std::nullopt, key.owner});
  }
}

std::string publish_payload(const PointerMessage& message) { return serialize(message); }

void publish(Runtime& runtime, std::shared_ptr<room::RoomView> room, const PointerMessage& message) {
  if (!room) return;
  // Room and payload are parameters, not captures: parameters live in the coroutine's frame, while
  // the lambda object is gone once this statement ends.
  runtime.spawn("telepointer publish", [](std::shared_ptr<room::RoomView> r, std::string payload) -> Task<void> {
    room::DataPacket packet{std::move(payload), std::string(kTopic), room::DataPacketKind::Lossy, {}};
    auto sent = co_await r->publish_data(std::move(packet));
    if (!sent) TAVIX_DEBUG(kTarget, "telepointer: publish_data failed: {}", sent.error().display());
  }(std::move(room), publish_payload(message)));
}

namespace {

// The process as the sender sees it. It keeps the session state and the
// runtime, never the shell, which goes before the thread's last tick.
class RealWorld final : public SenderWorld {
 public:
  RealWorld(std::shared_ptr<session::SessionState> session, Runtime& runtime)
      : session_(std::move(session)), runtime_(runtime) {}

  std::optional<SessionSnapshot> session_snapshot() override {
    auto session = session_;
    if (!session) return std::nullopt;
    return session->read_joined([&](const session::JoinedRoom* joined) {
      SessionSnapshot s;
      // Cleared first, so that after leaving a room publish finds none and sends nothing. Without
      // a joined room the snapshot is still returned, with in_room false, which lets tick clear
      // its state.
      room_.reset();
      if (!joined || !joined->view) return s;
      s.in_room = true;
      room_ = joined->view;
      s.identity = joined->identity;
      for (const auto& share : joined->shares)
        s.shares.emplace_back(share.window_id, share_frame(share, session->share_target_sources));
      return s;
    });
  }
  std::optional<ResolvedTarget> resolve(std::uint32_t window_id) override {
    auto t = capture::capture_targets().resolve(window_id);
    if (!t) return std::nullopt;
    const bool display = t->kind == platform::input::TargetKind::display;
    return ResolvedTarget{display, display ? 0u : static_cast<std::uint32_t>(t->key.handle)};
  }
  bool catalogued(std::uint32_t window_id) override { return capture::target_catalog().get(window_id).has_value(); }
  std::optional<std::uint32_t> overlay_handle(std::uint32_t window_id) override {
    return overlays::registry::overlay_hwnd(window_id);
  }
  std::optional<Frame> window_rect(std::uint32_t handle) override {
    if (!x()) return std::nullopt;
    auto r = x_->client_rect(handle);
    if (!r) return std::nullopt;
    return Frame{r->x, r->y, r->width, r->height};
  }
  std::vector<RemoteSurface> remote_surfaces() override {
    std::vector<RemoteSurface> out;
    for (auto& f : compositor::snapshot_content_frames())
      out.push_back({f.owner_identity, f.window_id, {f.x, f.y, f.width, f.height}, f.handles});
    return out;
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override {
    if (!x()) return std::nullopt;
    return x_->cursor();
  }
  std::optional<std::uint32_t> top_level_at(std::int32_t px, std::int32_t py) override {
    if (!x()) return std::nullopt;
    return x_->client_at(px, py);
  }
  void record_share_frames(const std::vector<std::pair<std::uint32_t, Frame>>& frames) override {
    auto session = session_;
    if (!session) return;
    // Each share's rectangle guards itself: the room is only read.
    session->read_joined([&](const session::JoinedRoom* joined) {
      if (!joined) return;
      // A frame whose share has ended since the snapshot finds no match and is dropped.
      for (const auto& [id, f] : frames)
        for (const auto& share : joined->shares)
          if (share.window_id == id) {
            share.screen_rect->set({f.x, f.y, f.width, f.height});
            break;
          }
    });
  }
  void publish(const PointerMessage& message) override {
    // Copies the pointer, because one tick may publish several messages. The qualified name is
    // needed since this method hides the free function.
    if (auto room = room_) telepointer::publish(runtime_, std::move(room), message);
  }

 private:
  // The part of the screen the share shows now: a region's catalogue frame,
  // a display's monitor, a window's content; the stored frame when the
  // target no longer resolves.
  static Frame share_frame(const session::ShareEntry& share, const session::ShareTargetSources& sources) {
    std::optional<capture::CaptureTarget> target;
    if (auto t = capture::capture_targets().resolve(share.window_id)) target = *t;
    const auto r = session::live_share_rect(share, target, sources);
    return Frame{r.x, r.y, r.width, r.height};
  }
  // Replaces a broken connection and retries a failed open on the next call. May return null, so
  // each query tests it before using x_.
  platform::pointer::PointerQuery* x() {
    if (x_ && x_->broken()) x_.reset();
    if (!x_) x_ = platform::pointer::PointerQuery::open();
    return x_.get();
  }

  std::shared_ptr<session::SessionState> session_;
  Runtime& runtime_;
  std::shared_ptr<room::RoomView> room_;
  std::unique_ptr<platform::pointer::PointerQuery> x_;
};

}  // namespace

namespace {
// `stopped` is read and written under the mutex and is not set back, so a stop is final.
struct Gate {
  std::mutex mutex;
  bool stopped = false;
};
Gate& gate() {
  static auto* g = new Gate;  // the detached thread may outlive every static
  return *g;
}
// The stopped worker's world, left as it was (its shell and room are gone
// or going) but still pointed at, so that a leak check at the process's end
// does not take it for one.
void* abandoned_world = nullptr;
}  // namespace

void stop_worker_thread() {
  // Must not be reached from inside a tick: the worker already holds this mutex there, and it is
  // not recursive.
  std::lock_guard lock(gate().mutex);
  gate().stopped = true;
}

void start_worker_thread(shell::Shell& shell) {
  static std::atomic<bool> started{false};
  // exchange returns the old value, so one caller alone sees false, even when several race. The
  // flag stays set after a stop.
  if (started.exchange(true)) return;
  // The runtime is held by reference, so it has to outlive the last tick; stop_worker_thread marks
  // that point.
  std::thread([session = shell.state().get<session::SessionState>(), &runtime = shell.runtime()] {
    auto world = std::make_unique<RealWorld>(session, runtime);
    Sender sender;
    for (;;) {
      // Sleeps outside the lock, so a stop waits for a running tick at most. The tick's own time
      // adds to the 22 ms, which keeps the rate at about 45 a second or below.
      std::this_thread::sleep_for(std::chrono::nanoseconds(22'000'000));
      std::lock_guard lock(gate().mutex);
      if (gate().stopped) {
        // release keeps the world's destructor from running, so its room and X connection are not
        // torn down while the shell is going.
        abandoned_world = world.release();
        return;
      }
      sender.tick(*world);
    }
  }).detach();
}

}  // namespace tavix::telepointer
