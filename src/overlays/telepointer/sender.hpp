#pragma once
// The telepointer sender: every 22 ms it samples the cursor, finds the
// shared surface under it (a window the local user shares, or a remote
// window the compositor shows) and publishes a pointer message for it, and
// one with `visible` false when the pointer leaves a surface. Every 5th tick
// it refreshes the frames of the local shares (a change of more than 3 px,
// seen twice in a row, is committed and written back into the share) and
// the remote surfaces.
//
// `Sender` is the tick's logic over a `SenderWorld`, so it runs on a small
// in-memory world in tests; `start_worker_thread` runs it on the real one.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "overlays/telepointer/pointer_message.hpp"
#include "rtc/room/room.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::telepointer {

struct Frame {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct SurfaceKey {
  std::string owner;
  std::uint32_t window_id = 0;
  bool remote = false;
  friend bool operator==(const SurfaceKey&, const SurfaceKey&) = default;
  friend bool operator<(const SurfaceKey& a, const SurfaceKey& b) {
    return std::tie(a.owner, a.window_id, a.remote) < std::tie(b.owner, b.window_id, b.remote);
  }
};

struct PointerSurface {
  SurfaceKey key;
  std::vector<std::uint32_t> handles;  // top-level windows that count as this surface
  Frame rect;
  bool rect_only = false;  // the rectangle alone may make a hit
};

struct RemoteSurface {
  std::string owner;
  std::uint32_t window_id = 0;
  Frame rect;
  std::vector<std::uint32_t> handles;
};

struct SessionSnapshot {
  std::optional<std::string> identity;
  bool in_room = false;
  std::vector<std::pair<std::uint32_t, Frame>> shares;  // in share order
};

struct ResolvedTarget {
  bool display = false;
  std::uint32_t handle = 0;  // the window (0 for a display)
};

// What one tick reads and does; the real world is the session, the
// registries, the X server and the room.
class SenderWorld {
 public:
  virtual ~SenderWorld() = default;
  // None when the shell holds no session state.
  virtual std::optional<SessionSnapshot> session_snapshot() = 0;
  virtual std::optional<ResolvedTarget> resolve(std::uint32_t window_id) = 0;
  virtual bool catalogued(std::uint32_t window_id) = 0;
  virtual std::optional<std::uint32_t> overlay_handle(std::uint32_t window_id) = 0;
  virtual std::optional<Frame> window_rect(std::uint32_t handle) = 0;
  virtual std::vector<RemoteSurface> remote_surfaces() = 0;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor() = 0;
  // The visible top-level client under the point, none when there is none.
  virtual std::optional<std::uint32_t> top_level_at(std::int32_t x, std::int32_t y) = 0;
  virtual void record_share_frames(const std::vector<std::pair<std::uint32_t, Frame>>& frames) = 0;
  virtual void publish(const PointerMessage& message) = 0;
};

// A hit test: the index of the hovered surface, or none. Pass 1 matches the
// top-level under the cursor against the handles, pass 2 the rect-only
// surfaces by their rectangle alone.
std::optional<std::size_t> hit_test(const std::vector<PointerSurface>& surfaces,
                                    std::optional<std::pair<std::int32_t, std::int32_t>> cursor,
                                    std::optional<std::uint32_t> top_level);

// The surfaces in order, each with `visible` true when hovered or false when
// it was visible; then the vanished visible ones.
std::vector<std::pair<SurfaceKey, bool>> surface_updates(const std::vector<PointerSurface>& surfaces,
                                                         const std::optional<SurfaceKey>& hovered,
                                                         const std::map<SurfaceKey, bool>& visible);

// The refresh rule for one committed frame: none, or the frame to commit.
// `pending` is the change seen on the last refresh, kept here.
std::optional<Frame> refresh_frame(const Frame& committed, std::optional<Frame>& pending, const Frame& observed);

class Sender {
 public:
  void tick(SenderWorld& world);
  std::uint64_t ticks() const { return ticks_; }
  const std::map<std::uint32_t, Frame>& committed() const { return committed_; }

 private:
  std::uint64_t ticks_ = 0;
  std::map<std::uint32_t, Frame> committed_;
  std::map<std::uint32_t, Frame> pending_;
  std::map<SurfaceKey, bool> visible_;
  std::vector<RemoteSurface> remote_;
};

// The thread, once per process; later calls start nothing.
void start_worker_thread(shell::Shell& shell);
// Ends the thread's work for good before the shell goes: waits for a tick
// in progress, and no later tick touches anything.
void stop_worker_thread();

// The publish task's body: the message on the lossy topic to everyone.
std::string publish_payload(const PointerMessage& message);
// Publishes the message into the room as a task of its own; a failure is
// logged at debug level and not retried.
void publish(Runtime& runtime, std::shared_ptr<room::RoomView> room, const PointerMessage& message);

}  // namespace tavix::telepointer
