#pragma once
// The meeting state: one per process, created empty at start-up and kept as
// managed state until the process ends. Commands, per-room tasks and threads
// reach it through the shell.
//
// Rules: the joined room and the pending rejoin are private to SessionState
// and belong to its strand. Whatever thread a caller runs on, every change
// of a field of the joined room or of one of its share entries runs on the
// strand and checks that it does (`TAVIX_CHECK(on_strand())`). A coroutine
// awaits one of the members below (`set_joined`, `take_joined`,
// `take_share`, `take_camera`, `set_camera_if_none`, the rejoin's three,
// and `in_state` for a step that reads and changes several fields at once),
// each of which hops to the strand and back; a thread that cannot wait (a
// capture thread's failure handler, a callback) posts its step with
// `post_change` and goes on. Any thread reads: the lookups and `read_joined`
// copy out under the state mutex and hand out no pointer that can change
// the room, so only the strand's steps get one. A record the room points at
// that keeps a lock or an atomic of its own (the microphone's muted flag, a
// share's remote-control switch, its published-track slot, its screen
// rectangle) guards itself: any thread changes it through `read_joined`.
// The pending rejoin is touched by nothing else, so it has no lock.
// The state mutex stays for the joined room alone: the strand changes it
// under the mutex, so that a reader on another thread (a command on the GUI
// thread, the compositor thread, a capture thread) sees a whole copy. Each
// takes the mutex for its own body only, so nobody holds it across a wait,
// and nothing outside the class can.
// A long operation (a join, a microphone change, a camera start or stop, a
// share start or stop, the share audio, the audio devices) first awaits its
// turn of that kind from the strand's queues (`turn`, see
// operation_turns.hpp) and takes the state mutex only briefly inside it,
// never across the wait for a turn. Order: the join's turn, then one turn of
// any other kind (taken with `Turn::then`, which checks it; the other five
// have no order among themselves), then the state mutex. The policy bytes
// and the flags are read and written without the mutex.
//
// The room generation: every close adds 1 at its start; a join adds 1 after
// the close it runs first, and 1 more when its token request or connection
// then fails; a room loss moves it from its own value by one compare-and-set
// before its close adds 1 again. A per-room task keeps the counter and its
// start value and ends itself once they differ.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/check.hpp"
#include "base/runtime.hpp"
#include "base/task_of.hpp"
#include "rtc/room/room.hpp"
#include "services/presence/presence.hpp"
#include "services/rooms/room_record.hpp"
#include "session/room_connection/room_connection.hpp"
#include "session/share_priority/capture_choices.hpp"
#include "session/state/kept_border_color.hpp"
#include "session/state/operation_turns.hpp"
#include "session/state/remote_control_policy.hpp"
#include "session/state/screen_audio_scopes.hpp"
#include "share/capture/capture_target.hpp"
#include "share/publisher/share_kind.hpp"

namespace tavix::capture {
class CaptureHandle;
class CaptureStatus;
class Desktop;
class LatestFrameSlot;
class SelectorAffinityGuard;
class TargetCatalog;
}  // namespace tavix::capture

namespace tavix::publisher {
struct PublishedVideo;
}  // namespace tavix::publisher

namespace tavix::session {

// Raised by the capture thread after each stored frame; the frame pump
// waits on it. `raise` never blocks.
class FrameSignal {
 public:
  void raise() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      ++count_;
      wake = on_raise_;
    }
    cv_.notify_all();
    if (wake) wake();
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits until the count passes `seen` or `limit` passes; the count then.
  template <class Duration>
  std::uint64_t wait_past(std::uint64_t seen, Duration limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return count_ > seen; });
    return count_;
  }
  // Also called on every raise, on the capture thread (for a waiter on the
  // runtime that cannot block).
  void set_on_raise(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    on_raise_ = std::move(wake);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  std::function<void()> on_raise_;
};

using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;
using room_connection::RoomConnection;

// The published microphone. The audio subsystem derives its record from this
// and keeps its track and publication beside the muted flag.
struct LiveMicrophone {
  virtual ~LiveMicrophone() = default;
  std::atomic<bool> muted{true};
};

// The speaker playout of a joined room; the audio subsystem derives from it.
struct SpeakerPlayout {
  virtual ~SpeakerPlayout() = default;
};

// The audio-device watcher's stop signal: the close sets it and then closes
// it; the watcher ends on either.
struct StopSignal {
  explicit StopSignal(Executor executor) : channel(executor) {}
  std::atomic<bool> stopped{false};
  UnboundedChannel<bool> channel;
  void stop() {
    stopped = true;
    channel.send(true);
    channel.close();
  }
};

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The share's last known screen rectangle; the telepointer replaces it.
struct SharedScreenRect {
  explicit SharedScreenRect(ScreenRect r = {}) : rect(r) {}
  std::mutex mutex;
  ScreenRect rect;
  ScreenRect get() {
    std::lock_guard lock(mutex);
    return rect;
  }
  void set(ScreenRect r) {
    std::lock_guard lock(mutex);
    rect = r;
  }
};

// The publisher's current record of a share's track. The wedged-encoder
// recovery replaces `record` and raises `recovery_generation`; the frame
// pump reads it for every push; the stop unpublishes what it holds then.
// The size and rate are those the track runs at now.
struct PublishedTrackSlot {
  std::mutex mutex;
  std::shared_ptr<publisher::PublishedVideo> record;
  std::uint32_t recovery_generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
};

// What the capture thread shares with the frame pump: the latest-frame slot,
// the new-frame signal and the capture's status (failure text, last size).
struct ShareFrameCells {
  std::shared_ptr<capture::LatestFrameSlot> slot;
  std::shared_ptr<capture::CaptureStatus> status;
  std::shared_ptr<FrameSignal> signal;
};

// One local share. The remote-control switch is flipped by atomic exchange.
// The share start fills every field before the commit; only the share stop
// releases them.
struct ShareEntry {
  std::uint64_t serial = 0;
  std::uint32_t window_id = 0;
  std::string title;
  publisher::ShareKind kind = publisher::ShareKind::window;
  // The share's own "Allow remote control" switch: 0 when the sharer locked
  // it (or the policy was off when it started).
  std::shared_ptr<std::atomic<std::uint8_t>> remote_control_allowed = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::uint8_t full_control = 0;            // 1 fullControl, 0 cursorPreserving
  std::optional<std::string> border_color;  // "#rrggbb" the share started with, none for the default
  std::string share_instance;
  std::optional<std::string> audio_error;
  std::optional<ScreenAudioScope> audio_scope;
  bool audio_enabled = false;
  bool audio_available = false;
  std::shared_ptr<SharedScreenRect> screen_rect = std::make_shared<SharedScreenRect>();
  // A region share's exclusion of its own selector window from capture.
  std::shared_ptr<capture::SelectorAffinityGuard> region_restore;
  std::shared_ptr<capture::CaptureHandle> capture;
  ShareFrameCells cells;
  std::shared_ptr<PublishedTrackSlot> published_track = std::make_shared<PublishedTrackSlot>();
  // Cancelling a token aborts its task; the watchdog keeps no token here.
  std::optional<CancellationToken> frame_pump;
  std::optional<CancellationToken> metadata_task;
};

// A live window or system audio publication; the audio subsystem derives
// its record from this.
struct ScreenAudioPublicationRecord {
  virtual ~ScreenAudioPublicationRecord() = default;
  // Not stopped, and neither its capture nor its delivery failed.
  virtual bool live() const = 0;
};

// The live camera publication of a room (the camera session's record).
struct CameraPublicationRecord {
  virtual ~CameraPublicationRecord() = default;
};

struct JoinedRoom {
  rooms::RoomRecord record;                                // as the join stored it, after the learned display name
  std::string identity;                                    // the local participant identity
  std::vector<ShareEntry> shares;                          // in commit order, at most four
  std::shared_ptr<LiveMicrophone> microphone;              // none until the join's microphone step
  std::shared_ptr<SpeakerPlayout> playout;                 // none until the join's playout step
  std::shared_ptr<RoomConnection> room;                    // the room connection of this join
  std::shared_ptr<room::RoomView> view;                    // the room as the per-room services see it
  std::shared_ptr<presence::PresenceRoster> participants;  // this join's roster
  std::shared_ptr<StopSignal> device_watch_stop;           // stops the audio-device watcher
  // Window and system audio: which scopes the shares want, and the one
  // publication per live scope.
  ScreenAudioScopes screen_audio_scopes;
  std::map<ScreenAudioScope, std::shared_ptr<ScreenAudioPublicationRecord>> screen_audio_publications;
  std::shared_ptr<CameraPublicationRecord> camera;  // none while the camera is not published
};

// A share that a lost connection stopped, with every choice its sharer had
// made for it, so that the rejoin that follows starts it again as it was.
// The stop gave up the target's id; the restart registers the target afresh
// and hands the per-window choices to the new id.
struct LostShare {
  capture::CaptureTarget target;
  publisher::ShareKind kind = publisher::ShareKind::window;
  bool full_control = false;
  bool remote_control_allowed = true;  // false: the sharer had locked it
  std::optional<std::string> border_color;
  std::uint32_t fps = 30;
  bool cursor_in_video = false;
};

// The rejoin that follows a lost connection, as far as the core keeps it: the
// room it is for (by record id) and the shares the loss stopped. It lasts
// from the loss until the rejoin ends: the next successful join of that room
// takes the shares (and starts them again), a successful join of another
// room drops them, and a leave, the meeting page giving up or going away
// forget them. A join that fails leaves it for the next attempt.
struct PendingRejoin {
  std::string room_id;
  std::vector<LostShare> shares;
};

// A local share's target as it stands now: the share instance it was
// resolved for, the capture target, the room generation at the time, the
// part of the screen the shared video shows, and whether the target is a
// display or a region rather than a window.
struct ShareTarget {
  std::string share_instance;
  capture::CaptureTarget target;
  Generation room_generation;
  std::uint64_t generation_value = 0;
  ScreenRect rect;
  std::uint32_t window_id = 0;
  bool non_window = false;
};

// What `visible_share_target` answers, by its code: not shared (0);
// visible, with the rectangle (1); hidden or minimised (2); stale (3).
struct VisibleShareTarget {
  enum class Kind : std::uint8_t { not_shared = 0, visible = 1, hidden = 2, stale = 3 } kind = Kind::not_shared;
  ScreenRect rect;
};

// Where the share-target lookups read the live targets. Null: the
// process's capture-target registry, target catalog and X server.
struct ShareTargetSources {
  capture::CaptureTargetRegistry* registry = nullptr;
  capture::TargetCatalog* catalog = nullptr;
  capture::Desktop* desktop = nullptr;
};

// The target's rectangle on the screen (a display's monitor, a window's
// rectangle), or `fallback` when it has none.
ScreenRect target_screen_rect(const capture::CaptureTarget& target, capture::Desktop& desktop,
                              ScreenRect fallback = {});
// A catalogued coordinate as screen pixels: rounded half away from zero,
// clamped to 32 bits, 0 for a value that is not a number.
std::int32_t round_to_pixel(double value);
// The part of the screen a window share's video shows: `stored` is the
// share's last known rectangle, `live` the window's frame now and
// `frame_size` the capture's last frame size. Without a size (or with a
// zero side) the stored rectangle; otherwise a rectangle of exactly that
// size, centred across the stored rectangle when its top lies below the
// live one (the frame holds decorations above the content), else across
// the live one, and at the live corner when the frame is narrower than the
// content by more than a pixel.
ScreenRect content_rect(ScreenRect stored, ScreenRect live,
                        std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size);
// The share's rectangle on the screen now: a region's catalogue frame, a
// display's monitor, a window's content (above); the stored rectangle
// wherever the live one cannot be read. `target` is the share's target as
// the registry resolves it now, none when it is stale.
ScreenRect live_share_rect(const ShareEntry& share, const std::optional<capture::CaptureTarget>& target,
                           const ShareTargetSources& sources);

// What `current_room` answers.
struct CurrentRoom {
  room::Room room;
  std::shared_ptr<presence::PresenceRoster> participants;
  std::string name;
};

// What `take_share` answers: whether a room was joined, the share it took
// out of the list (none when the window had none) and that room's
// connection.
struct TakenShare {
  bool joined = false;
  std::optional<ShareEntry> entry;
  std::shared_ptr<RoomConnection> room;
};

class SessionState {
 public:
  // The strand and the turns run on `executor` (the process runtime by
  // default).
  SessionState();
  explicit SessionState(Executor executor);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  Generation room_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::atomic<std::uint64_t> share_serial{1};
  std::atomic<std::uint8_t> remote_control_effective_policy{static_cast<std::uint8_t>(RemoteControlPolicy::ask)};
  std::atomic<std::uint8_t> remote_control_chosen_policy{static_cast<std::uint8_t>(RemoteControlPolicy::ask)};
  std::atomic<bool> mic_muted{true};  // the mute preference
  std::atomic<bool> camera_wanted{false};
  std::atomic<bool> camera_self_heal_running{false};

  // The sharer's choices for the next share, each behind its own lock: the
  // per-window frame rate and pointer, and the border colour.
  share_priority::CaptureChoices capture_choices;
  KeptBorderColor border_color;

  // Awaits the turn of `kind`, in arrival order; the caller goes on from its
  // own executor. A cancelled wait throws `operation_aborted` and leaves the
  // queue. Under a join's turn, take the next through `Turn::then`.
  Task<Turn> turn(Operation kind) { return detail::async_turn(turns_, kind, asio::use_awaitable); }
  // The turn of `kind` when nobody holds it now, else an empty one; never
  // waits for the kind (only for the hop to the strand and back).
  Task<Turn> try_turn(Operation kind);

  // Whether the caller runs on the state's strand.
  bool on_strand() const { return strand_.running_in_this_thread(); }
  // The executor the strand and the turns run on.
  Executor executor() const { return strand_.get_inner_executor(); }

  // Runs `f` with the joined room (null without one) on the strand, under
  // the state mutex, and gives what it returns; the caller resumes on its
  // own executor, off the strand. For a step that reads and changes several
  // fields at once; `f` keeps to the rules of `read_joined`. Name the lambda
  // in a declaration of its own before awaiting this: g++ 12 destroys a
  // lambda written inside a co_await expression twice (see base/runtime.hpp).
  template <class F>
  Task<std::invoke_result_t<F&, JoinedRoom*>> in_state(F f) {
    auto step = [this, f = std::move(f)]() mutable { return change_joined(f); };
    co_return co_await strand_step(task_of(std::move(step)));
  }

  // Posts `f` to the strand and returns at once, for a change made where
  // nothing can wait (a capture thread, a callback). It runs there as a step
  // of `in_state` does, after every step posted or awaited before it, and
  // acts on the room there is then: none when the room it was meant for has
  // been taken meanwhile, so `f` checks what it needs (the generation, the
  // connection) again. `then`, when given, gets what `f` returned, on the
  // strand after the mutex is released (to tell the pages). The state
  // outlives every posted step: the process keeps it to its end, and a test
  // awaits one more step before it drops its own.
  template <class F, class Then = std::nullptr_t>
  void post_change(F f, Then then = nullptr) {
    asio::post(strand_, [this, f = std::move(f), then = std::move(then)]() mutable {
      if constexpr (std::is_null_pointer_v<Then>) {
        change_joined(f);
      } else if constexpr (std::is_void_v<std::invoke_result_t<F&, JoinedRoom*>>) {
        change_joined(f);
        then();
      } else {
        auto result = change_joined(f);
        then(std::move(result));
      }
    });
  }

  // Starts the rejoin after a loss in place of any kept before; a loss that
  // stopped no share keeps nothing.
  Task<void> begin_rejoin(PendingRejoin pending);
  // Ends the rejoin on a successful join of room `room_id`: the shares the
  // loss stopped when it was this room, else none.
  Task<std::vector<LostShare>> finish_rejoin(std::string room_id);
  // Ends the rejoin without starting anything; whether one was kept.
  Task<bool> forget_rejoin();

  // The live microphone's muted flag when one is published, else the
  // preference (so: muted while no microphone track exists).
  bool is_mic_muted();
  // The window ids of the local shares in share order; empty without a room.
  std::vector<std::uint32_t> shared_window_ids();
  bool is_window_shared(std::uint32_t window_id);
  std::optional<CurrentRoom> current_room();
  // The joined room's name, or none.
  std::optional<std::string> current_room_name();
  // The room connection and the local identity; every data sender uses it.
  std::optional<std::pair<std::shared_ptr<RoomConnection>, std::string>> room_and_identity();
  // Whether a room is joined.
  bool is_joined();
  // The joined room's record as the join stored it, or none.
  std::optional<rooms::RoomRecord> joined_record();
  // The joined room's local identity, or none.
  std::optional<std::string> joined_identity();
  // The joined room's connection, or null.
  std::shared_ptr<RoomConnection> joined_connection();
  // The room as the per-room services see it, or null.
  std::shared_ptr<room::RoomView> joined_view();
  // The view and the local identity, none without a room or a view.
  std::optional<std::pair<std::shared_ptr<room::RoomView>, std::string>> view_and_identity();
  // The live microphone and speaker playout records, null where missing.
  std::pair<std::shared_ptr<LiveMicrophone>, std::shared_ptr<SpeakerPlayout>> joined_media();
  // Stores the room a join just made, in place of whatever was there.
  Task<void> set_joined(JoinedRoom room);
  // Takes the joined room out, leaving none; the close tears it down after.
  Task<std::optional<JoinedRoom>> take_joined();
  // A copy of the share of `window_id`, none when it has none.
  std::optional<ShareEntry> share_entry(std::uint32_t window_id);
  // Takes the share of `window_id` out of the joined room's list.
  Task<TakenShare> take_share(std::uint32_t window_id);
  // Whether the joined room has a live camera publication.
  bool has_camera();
  // Takes the camera publication out of the joined room, or null.
  Task<std::shared_ptr<CameraPublicationRecord>> take_camera();
  // Stores `camera` in the joined room when it has none yet; false without
  // a room or when another start stored one first.
  Task<bool> set_camera_if_none(std::shared_ptr<CameraPublicationRecord> camera);
  // Runs `f` with the joined room (null without one), read-only, under the
  // state mutex on the calling thread, and returns what it returns. For a
  // read of several fields at once, and for a change made through a record
  // the room points at that guards itself. `f` copies out what it needs; it
  // never waits, calls a member of this class (the mutex is not recursive)
  // or hands the room pointer on beyond its own body.
  template <class F>
  decltype(auto) read_joined(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(joined_ ? &*joined_ : static_cast<const JoinedRoom*>(nullptr));
  }
  // The name to show for a remote participant: trimmed, or "A participant"
  // when empty or shaped like a machine id.
  std::string participant_display_name(std::string_view identity);
  // Whether the joined room is this very connection (by identity, not name).
  bool is_joined_connection(const RoomConnection* connection);
  // The share's title (as it was published) when it is not blank; none
  // otherwise and for a window that is not shared.
  std::optional<std::string> shared_window_title(std::uint32_t window_id);

  // The share targets. Each reads the share list under the state mutex;
  // the ones given only a window id copy the share instance first and
  // resolve without the mutex in between, so a share replaced meanwhile
  // answers none.
  //
  // The share of `window_id` with exactly this share instance, resolved in
  // the registry now: none when there is no such share, the token is
  // stale, or the token turned from a window into a display or back.
  std::optional<ShareTarget> resolve_share_target_entry(std::uint32_t window_id, std::string_view share_instance);
  std::optional<ScreenRect> share_target_for_window(std::uint32_t window_id);
  // Shared and resolved: visible (1) for a display or region, or a window
  // that exists, is mapped and is not minimised; hidden (2) for any other
  // window.
  VisibleShareTarget visible_share_target(std::uint32_t window_id);
  // The share instance of a window share (never a display or region) whose
  // target still resolves.
  std::optional<std::string> share_target_for_replay(std::uint32_t window_id);
  // The owner process of the share's target when it resolves and is known.
  std::optional<std::uint32_t> resolve_share_target(std::uint32_t window_id);

  // Set before any share starts; tests put a registry, catalog and desktop
  // of their own here.
  ShareTargetSources share_target_sources;

 private:
  asio::strand<Executor> strand_;
  std::mutex mutex_;                  // guards `joined_`
  std::optional<JoinedRoom> joined_;  // none: no room joined; changed on the strand alone
  // The rejoin after a lost connection, while it lasts; none otherwise.
  // The strand's alone.
  std::optional<PendingRejoin> rejoin_;
  // Who holds and who awaits each operation's turn; the strand's alone.
  std::shared_ptr<detail::TurnQueues> turns_;

  // Awaits `step` on the strand and goes on from a fresh turn of the
  // caller's executor: the strand hands its answer back by running the
  // caller on inline, still inside the strand's turn, which would hold off
  // every other change until the caller's next wait (and stall for good a
  // caller that blocks there on one).
  template <class T>
  Task<T> strand_step(Task<T> step) {
    auto back = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
      co_await run_on(strand_, std::move(step));
      co_await asio::post(back, asio::use_awaitable);
    } else {
      auto result = co_await run_on(strand_, std::move(step));
      co_await asio::post(back, asio::use_awaitable);
      co_return std::move(result);
    }
  }

  // `f` with the joined room, writable, under the state mutex: the
  // strand's steps alone get here.
  template <class F>
  decltype(auto) change_joined(F& f) {
    TAVIX_CHECK(on_strand());
    std::lock_guard lock(mutex_);
    return f(joined_ ? &*joined_ : static_cast<JoinedRoom*>(nullptr));
  }

  std::optional<std::string> share_instance_of(std::uint32_t window_id);
  // The lookups that need no rectangle ask the desktop nothing.
  std::optional<ShareTarget> resolve_entry(std::uint32_t window_id, std::string_view share_instance, bool with_rect);
};

// "A participant" for an empty name or one shaped like a machine id (an
// 8-4-4-4-12 hexadecimal id, "web-" and such an id, or 32 hexadecimal
// digits); else the name trimmed.
std::string display_name_for(std::string_view name);

struct CaptureFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
};

struct CameraDevicePreferences {
  // Stores `id` under the lock; an empty id clears the preference. The old
  // value is dropped.
  void set_device_id(std::string_view id) {
    std::optional<std::string> old;
    std::lock_guard lock(device_mutex);
    old.swap(device_id);
    if (!id.empty()) device_id = std::string(id);
  }
  // A copy of the preferred id, under the same lock.
  std::optional<std::string> get_device_id() {
    std::lock_guard lock(device_mutex);
    return device_id;
  }

  std::mutex device_mutex;
  std::optional<std::string> device_id;
  std::mutex format_mutex;
  std::optional<CaptureFormat> format;
};

}  // namespace tavix::session
