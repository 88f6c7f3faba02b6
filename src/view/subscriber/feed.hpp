#pragma once
// The compositor feed: one task per joined room that keeps the compositor's
// remote windows in step with what the other participants share. A
// subscribed window-share track opens (or re-attaches) its window and
// starts its stream; an unpublish or a metadata update that no longer
// declares a window removes it unless the server still announces it; a
// departing participant's windows go; a disconnect removes every window and
// reports the reason. Every 5 s it logs the frames that reached the
// compositor and retires windows that have stayed silent too long.
//
// One participant opens at most `kMaxWindowsPerParticipant` windows at once,
// and everyone together at most `kMaxRemoteWindows`: each window is a
// surface and two overlay web views, a decoder and a stream, and a
// participant who publishes dozens of window tracks, or a few participants
// who publish eight each, would otherwise take the viewer's memory and cover
// the meeting window. The tracks over a limit are unsubscribed and held
// back, the user is told once, and a held-back track is asked for again
// when a window closes and its owner is under both limits again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "view/compositor/types.hpp"
#include "view/subscriber/publications.hpp"
#include "view/subscriber/window_stream.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::subscriber {

using RoomLossSender = std::shared_ptr<UnboundedChannel<room::DisconnectReason>>;

enum class UnpublishOutcome : std::uint8_t { Stale = 0, Republished = 1, StillCurrent = 2, Removed = 3 };
enum class MetadataWindowPresence : std::uint8_t { Declared = 0, UndeclaredButPublished = 1, Gone = 2 };

// Whether the room announces a window-share publication of the owner's
// window whose sid is not excluded.
bool sfu_holds_window_publication(const room::RoomView& room, std::string_view owner_identity, std::uint32_t window_id,
                                  const std::vector<std::string>& excluded_sids);

// Classifies an unpublished window publication against the table; with
// `consume`, a publication the server does not replace is removed from it.
UnpublishOutcome resolve_window_unpublish(const room::RoomView& room, std::string_view owner_identity,
                                          std::uint32_t window_id, std::string_view sid, bool consume);

// Whether the owner's metadata still declares the window. A document that
// is not JSON, or has no titles object, declares every window.
MetadataWindowPresence metadata_window_presence(std::string_view metadata, std::uint32_t window_id,
                                                const room::RoomView& room, std::string_view owner_identity);

// Twice what one sharer can share at once (four windows, displays and
// regions together), so that even a republish of every share fits.
inline constexpr std::size_t kMaxWindowsPerParticipant = 8;
// Two participants' worth: the room's windows together.
inline constexpr std::size_t kMaxRemoteWindows = 2 * kMaxWindowsPerParticipant;

// The page notice (a "resilience-event") that the feed sends the first time
// it holds back one of a participant's windows, or the first time the
// room's windows together reach their limit.
inline constexpr const char* kWindowLimitNotice = "remoteWindowLimit";

struct FeedInputs {
  shell::Shell* shell = nullptr;  // not owned; outlives the feed
  room::RoomEventReceiver events;
  std::shared_ptr<const room::RoomView> room;
  std::string local_identity;
  Generation generation;
  std::uint64_t join_generation = 0;
  RoomLossSender room_loss_tx;
};

// Starts a window's stream; the real one spawns `run_window_stream`.
using StreamSpawner = std::function<void(WindowStreamInputs)>;

class CompositorFeed {
 public:
  // `clocks` stamps subscriptions and measures silence; `spawn_stream`
  // empty: the real window stream on the running executor.
  explicit CompositorFeed(FeedInputs inputs, Clocks& clocks = system_clocks(), StreamSpawner spawn_stream = {});
  ~CompositorFeed();

  // The main loop: events and the 5 s tick (the first at once) until the
  // events end, the generation goes stale or the room disconnects.
  Task<void> run();

  // One event or one tick, to completion; false when the feed ends.
  Task<bool> handle_event(const room::RoomEvent& event);
  Task<bool> handle_tick();

  const std::unordered_map<WindowKey, MonoTime, compositor::WindowKeyHash>& subscribed_at() const {
    return subscribed_at_;
  }
  const FramesDispatched& frames_dispatched() const { return frames_dispatched_; }
  // The windows of each participant held back by the limit: window id to
  // the publication's sid.
  const std::map<std::string, std::map<std::uint32_t, std::string>>& held_back() const { return held_back_; }

 private:
  bool stale() const;
  Task<void> on_subscribed(const room::room_event::TrackSubscribed& e);
  Task<void> on_participant_gone(const std::string& owner);
  Task<void> on_unpublished(const room::room_event::TrackUnpublished& e);
  Task<void> on_metadata(const std::string& owner, const std::string& metadata);
  Task<void> on_disconnected(room::DisconnectReason reason);
  Task<void> retire(const WindowKey& key);
  // The windows the owner has open or opening.
  std::size_t windows_of(const std::string& owner) const;
  // The windows of everyone, open or opening.
  std::size_t windows_in_all() const;
  // Holds the subscribed track back when the owner, or the room together,
  // is at the limit; true when it did.
  bool hold_back_over_limit(const room::room_event::TrackSubscribed& e, const WindowKey& key);
  // After a window went: asks again for held-back tracks while the room is
  // below its limit, each time of the owner with the fewest windows among
  // those below their own.
  void admit_held_back();
  // Forgets `owner`'s held-back `window_id` (only while it is still the
  // track `sid`, when one is named), and the owner once none is held back.
  void forget_held_back(const std::string& owner, std::uint32_t window_id, std::string_view sid = {});
  // Once, at whichever end: this feed's publications leave the table.
  void finish();

  FeedInputs in_;
  Clocks& clocks_;
  StreamSpawner spawn_stream_;
  FramesDispatched frames_dispatched_;
  std::unordered_map<WindowKey, MonoTime, compositor::WindowKeyHash> subscribed_at_;
  std::map<std::string, std::map<std::uint32_t, std::string>> held_back_;
  // Held-back windows asked for again whose subscription has not come yet;
  // they count against the limit meanwhile.
  std::unordered_map<WindowKey, std::string, compositor::WindowKeyHash> admitted_;  // to the sid
  // The user has been told of the room's limit since nothing was last held
  // back.
  bool told_room_limit_ = false;
  bool finished_ = false;
};

// Called once per join: the feed runs detached on the shell's runtime.
void spawn_compositor_feed(shell::Shell& shell, room::RoomEventReceiver events,
                           std::shared_ptr<const room::RoomView> room, std::string local_identity,
                           Generation generation, std::uint64_t join_generation, RoomLossSender room_loss_tx);

}  // namespace tavix::subscriber
